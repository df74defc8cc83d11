#pragma once

#include "App/Extension/ChromePluginManager.h"

#include <QColor>
#include <QObject>
#include <QPointer>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;
class SettingsStore;

// What the extension's views read and call: the manager's status and operations, the UI
// language, and the look of the status badge. One C++ call per view action.
class ChromePluginQml : public QObject
{
    Q_OBJECT
    QML_NAMED_ELEMENT(ChromePlugin)
    QML_SINGLETON
    Q_PROPERTY(int status READ status NOTIFY statusChanged)
    Q_PROPERTY(bool chinese READ chinese NOTIFY chineseChanged)
    Q_PROPERTY(QString extensionDirectory READ extensionDirectory CONSTANT)
    // Whether a store listing is configured: the store option is offered only then.
    Q_PROPERTY(bool hasWebStore READ hasWebStore CONSTANT)
    // Whether the guide's "Open Extensions" and "Show Folder" links can do anything here; each
    // showing of the guide and "Check" look again.
    Q_PROPERTY(bool extensionsPageOffered READ extensionsPageOffered NOTIFY openersChanged)
    Q_PROPERTY(bool folderOffered READ folderOffered NOTIFY openersChanged)
    // Whether the extension's folder exists, and where its files are looked for.
    Q_PROPERTY(bool folderFound READ folderFound NOTIFY openersChanged)
    Q_PROPERTY(QStringList extensionSources READ extensionSources CONSTANT)
    // Whether the last try of each failed; cleared by the next try and by each showing.
    Q_PROPERTY(bool extensionsPageFailed READ extensionsPageFailed NOTIFY failuresChanged)
    Q_PROPERTY(bool folderFailed READ folderFailed NOTIFY failuresChanged)

public:
    ChromePluginQml(ChromePluginManager &manager, SettingsStore &settings, QObject *parent = nullptr);

    static ChromePluginQml *create(QQmlEngine *, QJSEngine *);

    int status() const;
    bool chinese() const;
    QString extensionDirectory() const;

    // {title, symbol, color} of the badge for a status in the given language.
    Q_INVOKABLE QVariantMap badge(int status, bool chinese) const;
    // The palette colours the guide uses, by name ("accent", "textPrimary", ..., "systemOrange").
    Q_INVOKABLE QColor color(const QString &name) const;
    // A drawable stand-in for a symbol name ("xmark", "folder", ...).

    // The guide appears, or "Check": prepare the folder, then refresh.
    Q_INVOKABLE void prepareAndRefresh();
    bool hasWebStore() const;
    Q_INVOKABLE void openWebStore();
    Q_INVOKABLE void openExtensionsPage();
    Q_INVOKABLE void showFolder();
    bool extensionsPageOffered() const { return m_extensionsPageOffered; }
    bool folderOffered() const { return m_folderOffered; }
    bool folderFound() const { return m_folderFound; }
    QStringList extensionSources() const { return m_manager.extensionSources(); }
    bool extensionsPageFailed() const { return m_extensionsPageFailed; }
    bool folderFailed() const { return m_folderFailed; }
    // Replaces the clipboard with the text as plain text.
    Q_INVOKABLE void copyText(const QString &text);

Q_SIGNALS:
    void statusChanged();
    void chineseChanged();
    void openersChanged();
    void failuresChanged();

private:
    // Looks for what opens the extensions page and shows the folder; `log`: says in the log
    // what is missing.
    void checkOpeners(bool log);
    void setFailures(bool extensionsPage, bool folder);

    ChromePluginManager &m_manager;
    SettingsStore &m_settings;
    bool m_chinese = false;
    bool m_extensionsPageOffered = true;
    bool m_folderOffered = true;
    bool m_folderFound = true;
    int m_openersLookup = 0; // the lookup whose answer counts
    bool m_extensionsPageFailed = false;
    bool m_folderFailed = false;
};
