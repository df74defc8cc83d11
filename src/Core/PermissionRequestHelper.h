#pragma once

#include <QObject>
#include <QString>

#include <functional>

class Alerts;
class Permissions;
class SettingsStore;
class SystemSettingsOpener;

// The one place that asks for the screen-reading permission the chat replies need: an alert
// that names the feature, then the desktop's privacy settings.
class PermissionRequestHelper : public QObject
{
    Q_OBJECT
public:
    struct Context
    {
        bool developmentRun = false;
        QString bundleId;
        QString bundlePath;
        QString executablePath;
    };

    PermissionRequestHelper(Alerts &alerts, Permissions &permissions, SystemSettingsOpener &opener,
        SettingsStore &settings, Context context, QObject *parent = nullptr);
    // This run's: development or installed, and where the program lies.
    static Context defaultContext();
    // The program's, as the application set it.
    static PermissionRequestHelper &shared();
    static void setShared(PermissionRequestHelper *helper);

    void showScreenRecordingRequired(const QString &featureName);
    void requestScreenRecording();
    void openSystemSettings(const QString &anchor);

    bool isRequestingScreenRecording() const { return m_requesting; }

private:
    void logScreenRecordingRequestContext();
    // The desktop's page for screen capture; where it has none, says so in the log and, when
    // `explain`, in an alert.
    void openScreenCaptureSettings(bool explain);
    void showDevelopmentLaunchAlert();
    bool chinese() const;

    Alerts &m_alerts;
    Permissions &m_permissions;
    SystemSettingsOpener &m_opener;
    SettingsStore &m_settings;
    Context m_context;
    bool m_requesting = false;
};
