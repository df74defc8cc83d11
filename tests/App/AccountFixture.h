/*
 * Builds the account objects that the tests work on: settings, sign-in state and quota over
 * in-memory storage, a scripted client and a hand-moved clock. The constructor makes only the
 * settings; auth and quota stay null until start(), which can be called again to act as a restart
 * over the same stored data. The log sink is shared by the whole process: the constructor points
 * it at this fixture's list, and the destructor clears it.
 */
#pragma once

#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "Core/SettingsStore.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "ScriptedAccountClient.h"
#include "SuspendableClock.h"
#include "Utils/Log.h"

#include <memory>

// The account objects over in-memory storage, a scripted backend client and a manual clock.
struct AccountFixture
{
    static inline const QString BaseUrl = QStringLiteral("https://api.nimbarosa.test");
    const QString baseUrl;

    // Declared before the pointers, whose objects are built over these members and so have to go
    // first.
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    SuspendableClock clock;
    ScriptedAccountClient client;
    std::unique_ptr<SettingsStore> settings;
    std::unique_ptr<AuthState> auth;
    std::unique_ptr<QuotaState> quota;
    QStringList log;

    explicit AccountFixture(QString backendBaseUrl = BaseUrl)
        : baseUrl(std::move(backendBaseUrl))
    {
        Log::setSink([this](const QString &line) { log.append(line); });
        settings = std::make_unique<SettingsStore>(
            defaults, secrets, SettingsStore::Environment { baseUrl, { QStringLiteral("en") }, {} });
        client.now = clock.wall;
    }
    ~AccountFixture()
    {
        // Held answers are let go while auth and quota still exist.
        client.releaseAll();
        quota.reset();
        auth.reset();
        Log::setSink({});
    }

    // Builds the state as a start of the program would (restoring any record).
    void start()
    {
        // quota is built over the old auth, which the next line destroys.
        quota.reset();
        auth = std::make_unique<AuthState>(secrets, defaults, *settings, clock, clock);
        quota = std::make_unique<QuotaState>(client, *settings, *auth);
    }

    AuthSession session(const QString &token = QStringLiteral("at-1"), qint64 validSecs = 3600,
        const QString &id = QStringLiteral("a@b.c")) const
    {
        AuthSession s;
        s.accessToken = token;
        // Counted from the fixture's wall time, so a negative validSecs gives an expired session.
        s.expiresAt = clock.wall.addSecs(validSecs);
        s.tokenType = QStringLiteral("bearer");
        s.user.id = id;
        s.user.email = id;
        s.backendBaseURL = baseUrl;
        return s;
    }

    QString stored() const { return secrets.items().value(AuthState::RecordName); }
    bool hasStored() const { return secrets.items().contains(AuthState::RecordName); }
    bool logged(const QString &line) const { return log.contains(line); }
};
