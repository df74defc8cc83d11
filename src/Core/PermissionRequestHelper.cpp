#include "PermissionRequestHelper.h"

#include "Core/SettingsStore.h"
#include "Platform/Alerts.h"
#include "Platform/AppPaths.h"
#include "Platform/Permissions.h"
#include "Utils/Log.h"

#include <QCoreApplication>

namespace {
const Logger logPermissions(u"Permissions");
const QString ScreenCaptureAnchor = QStringLiteral("Privacy_ScreenCapture");
} // namespace

PermissionRequestHelper::PermissionRequestHelper(Alerts &alerts, Permissions &permissions, SystemSettingsOpener &opener,
                                                 SettingsStore &settings, Context context, QObject *parent)
    : QObject(parent)
    , m_alerts(alerts)
    , m_permissions(permissions)
    , m_opener(opener)
    , m_settings(settings)
    , m_context(std::move(context))
{
}

PermissionRequestHelper &PermissionRequestHelper::shared()
{
    static PermissionRequestHelper instance(Alerts::current(), Permissions::current(), SystemSettingsOpener::current(),
                                            SettingsStore::shared(),
                                            Context{AppPaths::isDevelopmentRun(), QStringLiteral("dictra"),
                                                    AppPaths::bundlePath(), AppPaths::executablePath()});
    return instance;
}

bool PermissionRequestHelper::chinese() const
{
    return m_settings.appLanguage() == AppLanguage::zh;
}

void PermissionRequestHelper::showScreenRecordingRequired(const QString &featureName)
{
    const bool zh = chinese();
    const QString title = zh ? QStringLiteral("需要开启屏幕录制权限") : QStringLiteral("Screen Recording Permission Required");
    const QString body = featureName
        + (zh ? QStringLiteral(" 需要读取当前聊天窗口内容。请在系统设置中找到 Dictra，并打开右侧开关后再试。")
              : QStringLiteral(" needs to read the current chat window. Find Dictra in System Settings, turn on the toggle, then try again."));
    const QStringList buttons = zh ? QStringList{QStringLiteral("去开启"), QStringLiteral("取消")}
                                   : QStringList{QStringLiteral("Open Settings"), QStringLiteral("Cancel")};
    if (m_alerts.runModal(Alerts::Style::warning, title, body, buttons) == 0)
        requestScreenRecording();
}

void PermissionRequestHelper::requestScreenRecording()
{
    if (m_requesting)
        return;
    m_requesting = true;
    if (m_context.developmentRun) {
        m_requesting = false;
        showDevelopmentLaunchAlert();
        openSystemSettings(ScreenCaptureAnchor);
        return;
    }
    logScreenRecordingRequestContext();
    if (m_permissions.screenRecordingGranted()) {
        m_requesting = false;
        openSystemSettings(ScreenCaptureAnchor);
        return;
    }
    // Nothing on this desktop grants window reading on request (it is a compositor's
    // decision); the settings open all the same, after the rest of this turn of the loop.
    QMetaObject::invokeMethod(this, [this] {
        logPermissions(QStringLiteral("CGRequestScreenCaptureAccess returned false"));
        m_requesting = false;
        openSystemSettings(ScreenCaptureAnchor);
    }, Qt::QueuedConnection);
}

void PermissionRequestHelper::openSystemSettings(const QString &anchor)
{
    if (anchor.isEmpty())
        return;
    m_opener.open(anchor);
}

void PermissionRequestHelper::logScreenRecordingRequestContext()
{
    auto orNil = [](const QString &s) { return s.isEmpty() ? QStringLiteral("<nil>") : s; };
    logPermissions(QStringLiteral("Requesting screen recording access"));
    logPermissions(QStringLiteral("Bundle ID: ") + orNil(m_context.bundleId));
    logPermissions(QStringLiteral("Bundle path: ") + orNil(m_context.bundlePath));
    logPermissions(QStringLiteral("Executable path: ") + orNil(m_context.executablePath));
}

void PermissionRequestHelper::showDevelopmentLaunchAlert()
{
    const bool zh = chinese();
    const QString title = zh ? QStringLiteral("当前不是从安装的 Dictra 启动") : QStringLiteral("Dictra is not running from an installed copy");
    const QString body = zh
        ? QStringLiteral("Dictra 正从构建目录运行。在 X11 桌面上读取窗口无需单独授权；Wayland 桌面不允许读取其他应用的窗口，请改用 X11 会话。安装后（bash scripts/run.sh 或 cmake --install）从菜单启动即可。")
        : QStringLiteral("Dictra is running from its build folder. On an X11 desktop no separate permission is needed to read windows; Wayland desktops do not let applications read other windows, so use an X11 session. Installed copies (cmake --install) are started from the application menu.");
    m_alerts.runModal(Alerts::Style::informational, title, body, {QStringLiteral("OK")});
}
