/*
 * Plays the account service for tests. Each overridden call first records its arguments and a
 * snapshot of the next... fields in a Call, waits at that call's gate if hold is set, and then
 * throws the call's error or returns its answer. Because of the snapshot, changing a next... field
 * affects later calls only, so overlapping calls can carry different answers. Tests find a held
 * call by its index in calls, which is the order the calls were made in.
 */
#pragma once

#include "Services/AccountClient.h"

#include <QDateTime>
#include <QStringList>

#include <coroutine>
#include <memory>
#include <optional>

// An account client whose answers the test writes. With `hold` set, each call waits until the
// test releases it, so late and overlapping answers can be arranged.
class ScriptedAccountClient : public AccountClient
{
public:
    // Holds back one coroutine. There is room for a single waiter: a second one would overwrite
    // the first handle, which would then never be resumed.
    struct Gate
    {
        bool open = false;
        std::coroutine_handle<> waiter;
    };
    // Awaits a gate by address (an awaitable may be copied on its way into co_await).
    struct GateAwaiter
    {
        Gate *gate;
        // A gate opened before the coroutine gets here lets it through without suspending.
        bool await_ready() const { return gate->open; }
        void await_suspend(std::coroutine_handle<> h) { gate->waiter = h; }
        void await_resume() const { }
    };
    struct Call
    {
        QString method;
        QStringList args;
        QString token;
        std::optional<Error> error;
        QJsonObject info;
        QString accessToken;
        Gate gate;
    };

    // Read once as each call is made. Clearing it does not free calls already waiting; those need
    // release or releaseAll.
    bool hold = false;
    QString nextToken = QStringLiteral("code-token-1");
    QString nextAccessToken = QStringLiteral("access-1");
    QJsonObject nextInfo;
    // Stays in force for every later call until the test resets it.
    std::optional<Error> nextError;
    // Fixed when the client is built, so the expiry of a session can be compared exactly.
    QDateTime now = QDateTime::currentDateTimeUtc();
    QList<std::shared_ptr<Call>> calls;

    // Answers a held call (optionally with an error instead).
    void release(int index, std::optional<Error> error = std::nullopt)
    {
        // A copy of the shared pointer, not a reference into the list: the resumed task may make
        // further calls, and appending them can move the list's storage.
        auto call = calls.at(index);
        if (error)
            call->error = error;
        // The error and the open flag are set before resuming, as the coroutine runs on inside
        // resume and reads the error at once. The handle is cleared first too, so releasing the
        // same call twice does not resume it again.
        call->gate.open = true;
        if (auto h = call->gate.waiter) {
            call->gate.waiter = {};
            h.resume();
        }
    }
    // Answers every call still held, and any that makes while answering: no task may stay
    // waiting on a client that goes.
    void releaseAll()
    {
        // Calls made by the resumed tasks must not be held in their turn. The loop rereads the
        // size each round and so reaches those as well; they have no waiter, and release merely
        // opens their gate.
        hold = false;
        for (int i = 0; i < calls.size(); ++i) {
            if (!calls.at(i)->gate.open)
                release(i);
        }
    }
    int count(const QString &method) const
    {
        int n = 0;
        for (const auto &c : calls)
            n += c->method == method ? 1 : 0;
        return n;
    }

    QCoro::Task<QString> sendEmailOTP(QString email, QString baseURL) override
    {
        auto call = record(QStringLiteral("sendEmailOTP"), { email, baseURL });
        if (hold)
            co_await GateAwaiter { &call->gate };
        // Checked after the gate, so an error passed to release takes effect on a call that was
        // recorded without one.
        if (call->error)
            throw *call->error;
        co_return call->token;
    }
    QCoro::Task<QString> sendSMSOTP(QString phone, QString baseURL) override
    {
        auto call = record(QStringLiteral("sendSMSOTP"), { phone, baseURL });
        if (hold)
            co_await GateAwaiter { &call->gate };
        if (call->error)
            throw *call->error;
        co_return call->token;
    }
    QCoro::Task<AuthSession> verifyEmailOTP(
        QString email, QString token, QString code, QString baseURL) override
    {
        auto call = record(QStringLiteral("verifyEmailOTP"), { email, token, code, baseURL });
        if (hold)
            co_await GateAwaiter { &call->gate };
        if (call->error)
            throw *call->error;
        // The address serves as both user id and email; verifySMSOTP passes false, which leaves
        // the phone number as the id alone.
        co_return session(call->accessToken, email, true, baseURL);
    }
    QCoro::Task<AuthSession> verifySMSOTP(
        QString phone, QString token, QString code, QString baseURL) override
    {
        auto call = record(QStringLiteral("verifySMSOTP"), { phone, token, code, baseURL });
        if (hold)
            co_await GateAwaiter { &call->gate };
        if (call->error)
            throw *call->error;
        co_return session(call->accessToken, phone, false, baseURL);
    }
    QCoro::Task<QJsonObject> fetchUserInfo(QString accessToken, QString baseURL) override
    {
        auto call = record(QStringLiteral("fetchUserInfo"), { accessToken, baseURL });
        if (hold)
            co_await GateAwaiter { &call->gate };
        if (call->error)
            throw *call->error;
        co_return call->info;
    }

private:
    std::shared_ptr<Call> record(const QString &method, const QStringList &args)
    {
        auto call = std::make_shared<Call>();
        call->method = method;
        call->args = args;
        call->token = nextToken;
        call->error = nextError;
        call->info = nextInfo;
        call->accessToken = nextAccessToken;
        calls.append(call);
        return call;
    }
    AuthSession session(
        const QString &accessToken, const QString &id, bool email, const QString &baseURL) const
    {
        AuthSession s;
        s.accessToken = accessToken;
        // 2592000 seconds are 30 days of 86400.
        s.expiresAt = now.addSecs(2592000);
        s.tokenType = QStringLiteral("bearer");
        s.user.id = id;
        if (email)
            s.user.email = id;
        s.backendBaseURL = baseURL;
        return s;
    }
};
