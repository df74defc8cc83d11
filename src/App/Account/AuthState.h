#pragma once

#include "Platform/BootClock.h"
#include "Platform/Clock.h"
#include "Services/AuthModels.h"
#include "Services/LLM/ProxyAccount.h"

#include <QMutex>
#include <QObject>

#include <functional>
#include <memory>
#include <optional>

class SecretStore;
class SettingsStore;
class UserDefaults;

// Whether a user is signed in, with the active session. The session lives in the keychain item
// "dictra.authSession" and ends on the client when it expires (30 days after sign-in), on
// sign-out, or when the backend rejects its token. Main thread only, except accessToken().
class AuthState : public QObject, public ProxyTokenSource
{
    Q_OBJECT
    Q_PROPERTY(bool isAuthenticated READ isAuthenticated NOTIFY isAuthenticatedChanged)
    Q_PROPERTY(QString userId READ userId NOTIFY userChanged)
    Q_PROPERTY(QString userEmail READ userEmail NOTIFY userChanged)

public:
    static inline const QString RecordName = QStringLiteral("dictra.authSession");
    // The longest single wait of the expiry check: one timer cannot span 30 days, and the
    // deadline is re-read at each check.
    static constexpr qint64 ExpiryCheckMaxMs = 3600 * 1000;

    // Restores the persisted session: a usable record becomes active shortly after (on the
    // event loop), not inside the constructor. `clock` gives the wall time; the expiry deadline
    // is kept on `bootClock`, which counts through suspend.
    AuthState(SecretStore &secrets, UserDefaults &defaults, SettingsStore &settings, Clock &clock,
        BootClock &bootClock, QObject *parent = nullptr);
    // The same with the boot time read from a function and the waits scheduled on `clock`
    // (tests that do not care about suspend).
    using BootClockFn = std::function<qint64()>;
    AuthState(SecretStore &secrets, UserDefaults &defaults, SettingsStore &settings, Clock &clock,
        BootClockFn bootClock, QObject *parent = nullptr);
    ~AuthState() override;

    // The process's state, as the application set it before anything asks.
    static AuthState &shared();
    static void setShared(AuthState *state);

    bool isAuthenticated() const { return m_isAuthenticated; }
    const std::optional<AuthSession> &session() const { return m_session; }
    const std::optional<AuthUser> &user() const { return m_user; }
    QString userId() const;
    QString userEmail() const;
    // The active session's access token, or empty; safe from any thread (model clients).
    QString accessToken() const override;

    // Sign in with a new session: stamped with the current backend base URL, persisted, and
    // announced by signedIn().
    void apply(AuthSession session);
    // Sign out locally: no request goes to the backend.
    Q_INVOKABLE void clearSession();

    // Re-reads the expiry deadline now. (A deadline that passes during a suspend already ends
    // the session at resume: the wait runs on the boot clock.)
    void checkExpiry();
    bool hasExpiryTask() const { return m_expiryDeadline.has_value(); }
    // A session record was read at start; it applies once the event loop runs, unless it has
    // expired or names another backend by then.
    bool foundStoredSession() const { return m_foundStoredSession; }

Q_SIGNALS:
    void isAuthenticatedChanged();
    // At a sign-in, a restored session and the end of a session, before userChanged() and
    // isAuthenticatedChanged().
    void sessionChanged();
    void userChanged();
    // A sign-in applied a new session, now persisted (a restored session is no sign-in).
    void signedIn();

private:
    void restoreSession();
    void applyLocally(const AuthSession &session);
    void scheduleExpiry(const QDateTime &expiresAt);
    void armExpiryCheck();
    void onExpiryCheck();
    void cancelExpiry();
    void deletePersisted();
    void setSessionFields(const std::optional<AuthSession> &session);

    SecretStore &m_secrets;
    UserDefaults &m_defaults;
    SettingsStore &m_settings;
    Clock &m_clock;
    std::unique_ptr<BootClock> m_ownBootClock;
    BootClock &m_bootClock;

    bool m_isAuthenticated = false;
    bool m_foundStoredSession = false;
    std::optional<AuthSession> m_session;
    std::optional<AuthUser> m_user;
    mutable QMutex m_tokenMutex;
    QString m_accessToken;

    std::optional<qint64> m_expiryDeadline; // on the boot clock
    TimerHandle m_expiryTimer;
};
