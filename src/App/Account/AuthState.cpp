/*
 * Keeps one sign-in session in memory, mirrors it in the secret store and ends it when its time
 * runs out. Construction reads the stored record and queues its check on the event loop. A usable
 * record then goes through applyLocally(), the same path a new sign-in takes through apply(),
 * which also writes the record. That path sets a deadline in boot time, watched by a chain of
 * short timer waits. clearSession() is the way out for sign-out and expiry alike: it empties the
 * fields, deletes the stored record and stops the timer.
 */
#include "AuthState.h"

#include "Core/SettingsStore.h"
#include "Platform/BootClock.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"
#include "Utils/PeerLog.h"

#include <QJsonDocument>
#include <QMetaObject>
#include <QPointer>

namespace {
const Logger logger(u"AuthState");

// An entry left in the user defaults by an older version: the record's bytes.
std::optional<QByteArray> legacyRecord(const QJsonValue &value)
{
    // No value at all means there is nothing to move, and restoreSession() then turns to the
    // secret store; the empty array returned at the end counts as an entry.
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (value.isString())
        return value.toString().toUtf8();
    if (value.isObject())
        return QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact);
    return QByteArray(); // present but unusable: moved as is, then fails to decode
}
} // namespace

namespace {
// Boot time from a function, waits on an ordinary clock.
class FunctionBootClock : public BootClock
{
public:
    FunctionBootClock(Clock &clock, std::function<qint64()> elapsed)
        : m_clock(clock)
        , m_elapsed(std::move(elapsed))
    { }
    qint64 elapsedMs() const override { return m_elapsed(); }
    TimerHandle schedule(qint64 ms, QObject *ctx, std::function<void()> fn) override
    {
        return m_clock.schedule(ms, ctx, std::move(fn));
    }

private:
    Clock &m_clock;
    std::function<qint64()> m_elapsed;
};
} // namespace

AuthState::AuthState(SecretStore &secrets, UserDefaults &defaults, SettingsStore &settings, Clock &clock,
    BootClock &bootClock, QObject *parent)
    : QObject(parent)
    , m_secrets(secrets)
    , m_defaults(defaults)
    , m_settings(settings)
    , m_clock(clock)
    , m_bootClock(bootClock)
{
    restoreSession();
}

// An empty function selects the system boot clock. The reference m_bootClock is bound from
// m_ownBootClock, so the owning pointer must stay declared before it in the class.
AuthState::AuthState(SecretStore &secrets, UserDefaults &defaults, SettingsStore &settings, Clock &clock,
    BootClockFn bootClock, QObject *parent)
    : QObject(parent)
    , m_secrets(secrets)
    , m_defaults(defaults)
    , m_settings(settings)
    , m_clock(clock)
    , m_ownBootClock(bootClock ? std::make_unique<FunctionBootClock>(clock, std::move(bootClock)) : nullptr)
    , m_bootClock(m_ownBootClock ? *m_ownBootClock : BootClock::system())
{
    restoreSession();
}

AuthState::~AuthState()
{
    m_expiryTimer.cancel();
}

void AuthState::setShared(AuthState *state)
{
    InstanceSlot<AuthState>::install(state);
}

AuthState &AuthState::shared()
{
    return InstanceSlot<AuthState>::current();
}

QString AuthState::userId() const
{
    return m_user ? m_user->id : QString();
}

QString AuthState::userEmail() const
{
    return m_user ? m_user->email.value_or(QString()) : QString();
}

QString AuthState::accessToken() const
{
    // setSessionFields() replaces the string under the same lock, so a caller on another thread
    // gets a whole old or new token.
    QMutexLocker lock(&m_tokenMutex);
    return m_accessToken;
}

void AuthState::restoreSession()
{
    QByteArray record;
    if (const auto legacy = legacyRecord(m_defaults.value(RecordName))) {
        record = *legacy;
        // The settings entry goes only once the keychain holds the record; otherwise it stays
        // for the next start rather than being lost.
        if (m_secrets.write(RecordName, QString::fromUtf8(record)))
            m_defaults.remove(RecordName);
    } else {
        const auto stored = m_secrets.read(RecordName);
        if (stored.status != SecretStore::Status::Ok)
            return;
        record = stored.value.toUtf8();
    }
    const auto session = AuthSession::decode(record);
    if (!session)
        return;
    m_foundStoredSession = true;

    QPointer<AuthState> self(this);
    const AuthSession restored = *session;
    QMetaObject::invokeMethod(
        this,
        [self, restored] {
            if (!self)
                return;
            // Time and backend are compared when the queued call runs, not at construction, and
            // owners have had the chance to connect to the signals by then. A session that expires
            // exactly now counts as expired.
            const bool fresh = restored.expiresAt > self->m_clock.now();
            const QString backend = self->m_settings.nimbarosaBaseURL();
            const bool sameBackend = restored.backendBaseURL && *restored.backendBaseURL == backend;
            if (fresh && sameBackend) {
                self->applyLocally(restored);
                return;
            }
            // An expired session simply ended; one dropped for its backend's address (after that
            // address changed, say) is signed out for a reason the user could not see.
            if (!restored.backendBaseURL)
                logger(QStringLiteral("Dropped the stored session: it does not name the backend it was made "
                                      "against, and this run's backend is %1")
                           .arg(backend));
            else if (!sameBackend)
                logger(QStringLiteral("Dropped the stored session: it was made against %1, and this run's "
                                      "backend is %2")
                           .arg(Log::peerField(*restored.backendBaseURL), backend));
            self->deletePersisted();
        },
        Qt::QueuedConnection);
}

void AuthState::setSessionFields(const std::optional<AuthSession> &session)
{
    // Session, user and token are all replaced before either signal, so slots see them agree. The
    // lock is released first, since a slot may call accessToken() and the mutex is not recursive.
    // m_isAuthenticated still has its former value during these signals.
    m_session = session;
    m_user = session ? std::optional<AuthUser>(session->user) : std::nullopt;
    {
        QMutexLocker lock(&m_tokenMutex);
        m_accessToken = session ? session->accessToken : QString();
    }
    Q_EMIT sessionChanged();
    Q_EMIT userChanged();
}

void AuthState::applyLocally(const AuthSession &session)
{
    setSessionFields(session);
    // Replacing one session with another emits no isAuthenticatedChanged(), only the session and
    // user signals.
    if (!m_isAuthenticated) {
        m_isAuthenticated = true;
        Q_EMIT isAuthenticatedChanged();
    }
    scheduleExpiry(session.expiresAt);
}

void AuthState::apply(AuthSession session)
{
    // Stamped before encoding, because restoreSession() drops a record that has no backend address
    // or a different one.
    session.backendBaseURL = m_settings.nimbarosaBaseURL();
    applyLocally(session);
    // A keychain failure keeps the session for this run only.
    m_secrets.write(RecordName, QString::fromUtf8(session.encode()));
    Q_EMIT signedIn();
}

void AuthState::clearSession()
{
    // Signals go out only if there was something to end, but the stored record and the timer are
    // cleared in either case, so repeated calls are harmless.
    const bool hadSession = m_session.has_value();
    if (hadSession)
        setSessionFields(std::nullopt);
    if (m_isAuthenticated) {
        m_isAuthenticated = false;
        Q_EMIT isAuthenticatedChanged();
    }
    deletePersisted();
    cancelExpiry();
}

void AuthState::deletePersisted()
{
    m_secrets.remove(RecordName);
    // An entry still here after a failed move to the keychain would be read first at the next
    // start and bring the ended session back.
    if (m_defaults.contains(RecordName))
        m_defaults.remove(RecordName);
}

void AuthState::scheduleExpiry(const QDateTime &expiresAt)
{
    cancelExpiry();
    // The wall clock is read only here, so later changes to it do not move the deadline. With 30
    // days left and a boot time of 5,000 ms, the deadline is 2,592,005,000. An expiry already past
    // gives a wait of 0.
    const qint64 delayMs = std::max<qint64>(0, m_clock.now().msecsTo(expiresAt));
    m_expiryDeadline = m_bootClock.elapsedMs() + delayMs;
    armExpiryCheck();
}

void AuthState::armExpiryCheck()
{
    m_expiryTimer.cancel();
    if (!m_expiryDeadline)
        return;
    // With 2.5 hours left the waits are 3,600,000 ms twice, then 1,800,000 ms.
    const qint64 remaining = std::max<qint64>(0, *m_expiryDeadline - m_bootClock.elapsedMs());
    m_expiryTimer
        = m_bootClock.schedule(std::min(remaining, ExpiryCheckMaxMs), this, [this] { onExpiryCheck(); });
}

void AuthState::onExpiryCheck()
{
    if (!m_expiryDeadline)
        return;
    // Waking before the deadline is normal, as each wait is capped; only a deadline that has been
    // reached ends the session.
    if (*m_expiryDeadline - m_bootClock.elapsedMs() > 0) {
        armExpiryCheck();
        return;
    }
    logger(QStringLiteral("Session expired, clearing"));
    clearSession();
}

void AuthState::checkExpiry()
{
    // Does not end the session itself: a passed deadline gives a wait of 0 ms and onExpiryCheck()
    // then clears it. Without a deadline nothing is scheduled.
    armExpiryCheck();
}

void AuthState::cancelExpiry()
{
    m_expiryTimer.cancel();
    m_expiryTimer = TimerHandle();
    // hasExpiryTask() and both expiry checks take an empty deadline to mean that no session is
    // being timed.
    m_expiryDeadline.reset();
}
