#pragma once

#include "Auth/AuthTypes.h"
#include "Contacts/ContactsTabState.h"
#include "Main/HomeViewModel.h"
#include "Main/ProviderCardModel.h"
#include "Main/ShortcutSettingsModel.h"
#include "Tutorial/TutorialModel.h"

#include <QObject>
#include <QtQml/qqmlregistration.h>

class AccountClient;
class AppState;
class AuthState;
class ChatAppTemplateStore;
class ChatStore;
class ChromePluginManager;
class Clipboard;
class Clock;
class PermissionRequestHelper;
class Permissions;
class QJSEngine;
class QQmlEngine;
class QuotaState;
class Reachability;
class ReplySessionStore;
class SettingsStore;
class SystemSettingsOpener;
class UserDefaults;

// What the main window's views are given: each view asks it for its model, which it builds over
// the application's own objects, so a view can start no work the application did not give it.
// The application builds it and sets it; the views reach it as the singleton MainWindowModels.
class MainWindowModels : public QObject
{
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON

public:
    struct Parts
    {
        AppState &appState;
        SettingsStore &settings;
        AuthState &auth;
        QuotaState &quota;
        AccountClient &account;
        ChatStore &chats;
        ReplySessionStore &replySessions;
        ChatAppTemplateStore &templates;
        UserDefaults &defaults;
        Permissions &permissions;
        SystemSettingsOpener &settingsOpener;
        Reachability &reachability;
        Clipboard &clipboard;
        ChromePluginManager &extension;
        PermissionRequestHelper &permissionRequests;
        Clock &clock;
    };

    explicit MainWindowModels(const Parts &parts, QObject *parent = nullptr);

    // The program's, as the application set it (view tests set their own).
    static MainWindowModels &shared();
    static void setShared(MainWindowModels *models);
    static MainWindowModels *create(QQmlEngine *, QJSEngine *);

    // Each model is new and belongs to `view`: it goes with the view.
    Q_INVOKABLE HomeViewModel *home(QObject *view) const;
    Q_INVOKABLE ProviderCardModel *providerCard(QObject *view) const;
    Q_INVOKABLE SignInFlowQml *signInFlow(QObject *view) const;
    Q_INVOKABLE TutorialModel *tutorial(QObject *view) const;
    Q_INVOKABLE ContactsTabState *contactsTab(QObject *view) const;
    Q_INVOKABLE ShortcutSettingsModel *shortcutSettings(QObject *view) const;

private:
    Parts m_parts;
};
