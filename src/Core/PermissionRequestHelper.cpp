/*
 * Leads the user to the screen recording setting, or explains why this desktop has none.
 * showScreenRecordingRequired() asks first and, on consent, calls requestScreenRecording(), which
 * takes one of three paths: a development run gets its own alert, granted access goes straight to
 * the settings, and otherwise a window list probe is queued and the settings follow it. The paths
 * meet in openScreenCaptureSettings(), which opens the page or falls back to a log entry and, if
 * asked, an alert. m_requesting is the state shared between calls and drops requests that arrive
 * while a probe is pending.
 */
#include "PermissionRequestHelper.h"

#include "Core/SettingsStore.h"
#include "Platform/Alerts.h"
#include "Platform/AppPaths.h"
#include "Platform/Permissions.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"

#include <QCoreApplication>

namespace {
const Logger logPermissions(u"Permissions");
// Passed to both canOpen() and open(), so that the check and the opening concern the same settings
// page.
const QString ScreenCaptureAnchor = QStringLiteral("Privacy_ScreenCapture");
} // namespace

PermissionRequestHelper::PermissionRequestHelper(Alerts &alerts, Permissions &permissions,
    SystemSettingsOpener &opener, SettingsStore &settings, Context context, QObject *parent)
    : QObject(parent)
    , m_alerts(alerts)
    , m_permissions(permissions)
    , m_opener(opener)
    , m_settings(settings)
    , m_context(std::move(context))
{ }

PermissionRequestHelper::Context PermissionRequestHelper::defaultContext()
{
    // The values go in by position and the last three are all strings, so swapping two of them
    // would still compile and only show up as wrong log lines.
    return Context { AppPaths::isDevelopmentRun(), QStringLiteral("dictra"), AppPaths::bundlePath(),
        AppPaths::executablePath() };
}

void PermissionRequestHelper::setShared(PermissionRequestHelper *helper)
{
    InstanceSlot<PermissionRequestHelper>::install(helper);
}

PermissionRequestHelper &PermissionRequestHelper::shared()
{
    return InstanceSlot<PermissionRequestHelper>::current();
}

bool PermissionRequestHelper::chinese() const
{
    // Read from the settings on each call, so a language change takes effect with the next alert.
    // A language other than zh gets the English texts.
    return m_settings.appLanguage() == AppLanguage::zh;
}

void PermissionRequestHelper::showScreenRecordingRequired(const QString &featureName)
{
    const bool zh = chinese();
    const QString title = zh ? QStringLiteral("需要开启屏幕录制权限")
                             : QStringLiteral("Screen Recording Permission Required");
    if (!m_opener.canOpen(ScreenCaptureAnchor)) {
        // No toggle to send the user to: the alert says what does decide it.
        const QString body = featureName
            + (zh ? QStringLiteral(" 需要读取当前聊天窗口内容，但此桌面没有可开启该权限的设置。读取窗口需要 "
                                   "X11 会话（Wayland 不允许应用读取其他窗口）：请在 X11 会话中登录后再试。")
                  : QStringLiteral(
                      " needs to read the current chat window, and no setting on this desktop allows that. "
                      "Reading windows needs an X11 session (Wayland does not let applications read other "
                      "windows): log in to an X11 session, then try again."));
        m_alerts.runModal(
            Alerts::Style::warning, title, body, { zh ? QStringLiteral("好") : QStringLiteral("OK") });
        return;
    }
    // The feature name is the start of the sentence, which is why both texts begin with a space:
    // "Reply" gives "Reply needs to read the current chat window."
    const QString body = featureName
        + (zh ? QStringLiteral(" 需要读取当前聊天窗口内容。请在系统设置中找到 Dictra，并打开右侧开关后再试。")
              : QStringLiteral(" needs to read the current chat window. Find Dictra in System Settings, turn "
                               "on the toggle, then try again."));
    const QStringList buttons = zh
        ? QStringList { QStringLiteral("去开启"), QStringLiteral("取消") }
        : QStringList { QStringLiteral("Open Settings"), QStringLiteral("Cancel") };
    // The result is compared with the position in the button list, so the button that opens the
    // settings has to stay first in both languages. With another result nothing is requested.
    if (m_alerts.runModal(Alerts::Style::warning, title, body, buttons) == 0)
        requestScreenRecording();
}

void PermissionRequestHelper::requestScreenRecording()
{
    // The flag matters mainly between queueing the probe and its run: a second request in that gap
    // would queue a second probe and open the settings twice. Each path has to clear it, or later
    // requests would be ignored for as long as this object lives.
    if (m_requesting)
        return;
    m_requesting = true;
    // Checked before the request is logged and the permission is read, so a development run does
    // neither. It passes false because its own alert has already covered how windows are read.
    if (m_context.developmentRun) {
        m_requesting = false;
        showDevelopmentLaunchAlert();
        openScreenCaptureSettings(false);
        return;
    }
    logScreenRecordingRequestContext();
    // Granted access still opens the settings page, but needs no probe. If the desktop has no such
    // page, the user gets the explaining alert instead.
    if (m_permissions.screenRecordingGranted()) {
        m_requesting = false;
        openScreenCaptureSettings(true);
        return;
    }
    // No desktop grants window reading on request (the session decides it), so nothing is asked
    // for; the probe asks the window system for its windows as a capture would, after the rest
    // of this turn of the loop, and says how that went. The settings come after it.
    QMetaObject::invokeMethod(
        this,
        [this] {
            QString error;
            // The outcome is only logged; the settings open whether the probe succeeds or fails.
            // As the call is queued on this object, it is dropped if the helper is destroyed
            // first, and it runs only once control is back in the event loop.
            if (m_permissions.probeWindowList(&error))
                logPermissions(QStringLiteral("ScreenCaptureKit shareable content probe completed"));
            else
                logPermissions(QStringLiteral("ScreenCaptureKit shareable content probe failed: ") + error);
            m_requesting = false;
            openScreenCaptureSettings(true);
        },
        Qt::QueuedConnection);
}

void PermissionRequestHelper::openSystemSettings(const QString &anchor)
{
    if (anchor.isEmpty())
        return;
    // A failure is only logged and not reported to the caller, so the user sees no alert when a
    // page that canOpen() accepted then fails to open.
    if (!m_opener.open(anchor))
        logPermissions(QStringLiteral("No settings page for ") + anchor
            + QStringLiteral(" could be opened on this desktop"));
}

void PermissionRequestHelper::openScreenCaptureSettings(bool explain)
{
    // Checked here again because requestScreenRecording() does not check it, and its development
    // and granted paths arrive without knowing whether a page exists.
    if (m_opener.canOpen(ScreenCaptureAnchor)) {
        openSystemSettings(ScreenCaptureAnchor);
        return;
    }
    logPermissions(QStringLiteral("No settings page governs screen capture on this desktop; nothing opened"));
    if (!explain)
        return; // the alert just shown said how reading windows works here
    const bool zh = chinese();
    m_alerts.runModal(Alerts::Style::informational,
        zh ? QStringLiteral("没有屏幕录制设置") : QStringLiteral("No Screen Recording Setting"),
        zh ? QStringLiteral("此桌面没有可开启屏幕录制的设置。在 X11 会话中，Dictra "
                            "无需单独授权即可读取窗口；Wayland 不允许应用读取其他窗口，请改用 X11 会话。")
           : QStringLiteral("This desktop has no setting that turns screen recording on. In an X11 session "
                            "Dictra reads windows without a separate permission; Wayland does not let "
                            "applications read other windows, so use an X11 session."),
        { zh ? QStringLiteral("好") : QStringLiteral("OK") });
}

void PermissionRequestHelper::logScreenRecordingRequestContext()
{
    // Empty values are written as "<nil>", so that a missing path stands out in the log instead of
    // leaving a line that ends after the colon.
    auto orNil = [](const QString &s) { return s.isEmpty() ? QStringLiteral("<nil>") : s; };
    logPermissions(QStringLiteral("Requesting screen recording access"));
    logPermissions(QStringLiteral("Bundle ID: ") + orNil(m_context.bundleId));
    logPermissions(QStringLiteral("Bundle path: ") + orNil(m_context.bundlePath));
    logPermissions(QStringLiteral("Executable path: ") + orNil(m_context.executablePath));
}

void PermissionRequestHelper::showDevelopmentLaunchAlert()
{
    const bool zh = chinese();
    const QString title = zh ? QStringLiteral("当前不是从安装的 Dictra 启动")
                             : QStringLiteral("Dictra is not running from an installed copy");
    const QString body = zh
        ? QStringLiteral("Dictra 正从构建目录运行。在 X11 桌面上读取窗口无需单独授权；Wayland "
                         "桌面不允许读取其他应用的窗口，请改用 X11 会话。安装后（bash scripts/run.sh 或 "
                         "cmake --install）从菜单启动即可。")
        : QStringLiteral(
            "Dictra is running from its build folder. On an X11 desktop no separate permission is needed to "
            "read windows; Wayland desktops do not let applications read other windows, so use an X11 "
            "session. Installed copies (cmake --install) are started from the application menu.");
    // With a single button there is nothing to choose, so the result is ignored and the caller
    // goes on to the settings however the alert was closed.
    m_alerts.runModal(Alerts::Style::informational, title, body, { QStringLiteral("OK") });
}
