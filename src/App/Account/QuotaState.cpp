/*
 * Holds the usage figures, credit balance and key that the backend reports for the signed-in user.
 * A session change resets them, and a sign-in queues a refresh, a coroutine that fetches the
 * user's data and applies it only if nothing has overtaken it. m_refreshGeneration decides that:
 * resets and newer refreshes raise it, which makes older replies stale. A token the backend
 * rejects leads back to AuthState::clearSession(), whose signal resets this object in turn.
 */
#include "QuotaState.h"

#include "App/Account/AuthState.h"
#include "Core/SettingsStore.h"
#include "Services/AccountClient.h"
#include "Services/AuthModels.h"
#include "Utils/InstanceSlot.h"
#include "Utils/Log.h"

#include <QJsonValue>
#include <QPointer>
#include <QRegularExpression>

#include <cmath>

namespace {
const Logger logger(u"QuotaState");

// An integer figure: a JSON number without a fractional part, else 0.
qint64 integerOrZero(const QJsonValue &value)
{
    if (!value.isDouble())
        return 0;
    const double d = value.toDouble();
    // A fraction is not rounded: 42.0 gives 42, but 42.5 gives 0.
    if (!std::isfinite(d) || std::trunc(d) != d)
        return 0;
    // toInteger() returns its default when the number does not fit, so asking with two defaults
    // exposes that case: 1e300 gives 0 and then 1, which differ, and the result is 0. A real 0 or
    // 1 comes back the same both times.
    const qint64 a = value.toInteger(0);
    return a == value.toInteger(1) ? a : 0;
}
} // namespace

QuotaState::QuotaState(AccountClient &client, SettingsStore &settings, AuthState &auth, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_settings(settings)
    , m_auth(auth)
{
    // Reset before anyone hears of the new session (its signal comes first); the refresh after
    // a sign-in is posted, so the sign-in completes first.
    connect(&m_auth, &AuthState::sessionChanged, this, &QuotaState::reset);
    connect(&m_auth, &AuthState::signedIn, this, &QuotaState::refreshUsageSoon);
}

void QuotaState::setShared(QuotaState *state)
{
    InstanceSlot<QuotaState>::install(state);
}

QuotaState &QuotaState::shared()
{
    return InstanceSlot<QuotaState>::current();
}

double QuotaState::parseCredits(const QJsonValue &value)
{
    // Only a string is read; a JSON number such as 12.5 counts as 0.
    const QString text = value.isString() ? value.toString() : QStringLiteral("0");
    static const QRegularExpression number(
        QStringLiteral("^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"));
    // The pattern comes first to keep out words like "inf" and "nan" that the conversion would
    // take. "12.5", ".5" and "1e3" pass; "1,000" and an empty string give 0.
    if (!number.match(text).hasMatch())
        return 0;
    bool ok = false;
    const double d = QLocale::c().toDouble(text, &ok);
    // Text can match the pattern and still be too large for a double, as "1e999" is.
    return ok && std::isfinite(d) ? d : 0;
}

void QuotaState::reset()
{
    // Makes a refresh still in flight stale. Such a refresh no longer touches the loading flag, so
    // it has to be lowered here.
    ++m_refreshGeneration;
    setLoading(false);
    setAsrKey(QString());
    setUsage(0, 0, 0, 0, 0);
}

bool QuotaState::isCurrentSession(const QString &accessToken, const QString &userId) const
{
    const AuthState &state = m_auth;
    return state.isAuthenticated() && state.session() && state.session()->accessToken == accessToken
        && state.session()->user.id == userId;
}

void QuotaState::startRefresh()
{
    // Runs to its end on its own; the generation check inside drops it when superseded.
    auto task = refresh();
    Q_UNUSED(task);
}

void QuotaState::refreshUsageSoon()
{
    QPointer<QuotaState> self(this);
    QMetaObject::invokeMethod(
        this,
        [self] {
            if (self)
                self->startRefresh();
        },
        Qt::QueuedConnection);
}

QCoro::Task<> QuotaState::refresh()
{
    AuthState &state = m_auth;
    if (!state.isAuthenticated() || !state.session())
        co_return;
    const quint64 generation = ++m_refreshGeneration;
    // Copied before the wait, since the session may be replaced or gone when the reply arrives.
    const QString token = state.session()->accessToken;
    const QString userId = state.session()->user.id;
    const QString baseURL = m_settings.nimbarosaBaseURL();
    setLoading(true);

    QPointer<QuotaState> self(this);
    std::optional<QJsonObject> data;
    std::optional<Error> failure;
    try {
        data = co_await m_client.fetchUserInfo(token, baseURL);
    } catch (const Error &error) {
        failure = error;
    }
    // This object may have been destroyed during the wait, so no member may be touched before this
    // check.
    if (!self)
        co_return;
    if (generation == m_refreshGeneration && isCurrentSession(token, userId)) {
        if (data)
            applyData(*data);
        else if (failure)
            handleFailure(*failure);
    }
    // If refresh 1 is overtaken by refresh 2, the first leaves the flag to the second. After a
    // rejected token, reset() has already raised the generation and lowered the flag.
    if (generation == m_refreshGeneration)
        setLoading(false);
}

void QuotaState::applyData(const QJsonObject &data)
{
    const QJsonValue key = data.value(QStringLiteral("asr_key"));
    // A missing or empty key keeps the one already held.
    if (key.isString() && !key.toString().isEmpty())
        setAsrKey(key.toString());
    const QJsonValue usage = data.value(QStringLiteral("usage"));
    // Without a usage object the old figures stay, but a field missing inside one becomes 0.
    if (usage.isObject()) {
        const QJsonObject u = usage.toObject();
        setUsage(integerOrZero(u.value(QStringLiteral("session_pct"))),
            integerOrZero(u.value(QStringLiteral("session_resets_in"))),
            integerOrZero(u.value(QStringLiteral("weekly_pct"))),
            integerOrZero(u.value(QStringLiteral("weekly_resets_in"))),
            parseCredits(u.value(QStringLiteral("credits_balance"))));
    }
}

void QuotaState::handleFailure(const Error &error)
{
    // Only a token the backend rejected ends the session; any other refusal may be passing
    // (a server fault, a maintenance message) and must not sign the user out.
    if (AuthError::kind(error) == AuthError::Kind::tokenExpired) {
        logger(QStringLiteral("token expired — signing out"));
        // Runs reset() before returning, through sessionChanged().
        m_auth.clearSession();
        return;
    }
    logger(QStringLiteral("refresh failed: ") + error.description());
}

void QuotaState::setLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    Q_EMIT isLoadingChanged();
}

void QuotaState::setAsrKey(const QString &key)
{
    if (m_asrKey == key)
        return;
    m_asrKey = key;
    Q_EMIT asrKeyChanged();
}

void QuotaState::setUsage(
    qint64 sessionPct, qint64 sessionResetsIn, qint64 weeklyPct, qint64 weeklyResetsIn, double credits)
{
    // The five figures change together under one signal, so a slot never reads a mix of old and
    // new.
    if (m_sessionPct == sessionPct && m_sessionResetsIn == sessionResetsIn && m_weeklyPct == weeklyPct
        && m_weeklyResetsIn == weeklyResetsIn && m_creditsBalance == credits)
        return;
    m_sessionPct = sessionPct;
    m_sessionResetsIn = sessionResetsIn;
    m_weeklyPct = weeklyPct;
    m_weeklyResetsIn = weeklyResetsIn;
    m_creditsBalance = credits;
    Q_EMIT usageChanged();
}
