/*
 * Tests how QuotaState fills its key and usage figures from the user information the client
 * returns, and what it does when a refresh fails or is overtaken. A sign-in on the fixture's
 * AuthState triggers the first refresh; later ones are awaited through refresh() or left running
 * through startRefresh(). Replies are set in the client's nextInfo or nextError before the call.
 * With hold set, calls stay open in the client's list until release() answers one by its index, so
 * a test chooses the order of the answers.
 */
#include "AccountFixture.h"
#include "AwaitTask.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>

class tst_QuotaState : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<AccountFixture> f;

    // Signing in already uses up one fetch, so a reply meant for it must be set before this call,
    // and a hold or an error meant for a later refresh after it.
    void signIn(const QString &token = QStringLiteral("at-1"), const QString &id = QStringLiteral("a@b.c"))
    {
        f->auth->apply(f->session(token, 3600, id));
        QCoreApplication::processEvents(); // the refresh that follows a sign-in
    }

private Q_SLOTS:
    void init()
    {
        f = std::make_unique<AccountFixture>();
        f->start();
    }
    void cleanup() { f.reset(); }

    // A refresh without a session ends before it reaches the client or the loading flag, so not
    // even a brief change of the flag is signalled.
    void refreshWhileSignedOutDoesNothing()
    {
        QSignalSpy loading(f->quota.get(), &QuotaState::isLoadingChanged);
        TestSupport::awaitTask(f->quota->refresh());
        QCOMPARE(f->client.calls.size(), 0);
        QCOMPARE(loading.count(), 0);
    }

    void readsTheUserInformation_data()
    {
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QString>("asrKey");
        QTest::addColumn<QList<qint64>>("figures");
        QTest::addColumn<double>("credits");
        // These are the figures the sign-in's reply leaves behind, together with the key "k1" and
        // a balance of 5; rows that expect them show that the reply changed nothing there.
        const QList<qint64> before { 1, 2, 3, 4 };
        QTest::addRow("all fields") << QByteArray(
            R"({"asr_key":"k2","usage":{"session_pct":80,"session_resets_in":60,"weekly_pct":30,"weekly_resets_in":600,"credits_balance":"12.5"}})")
                                    << "k2" << QList<qint64> { 80, 60, 30, 600 } << 12.5;
        // An empty usage object is not the same as none: each field missing inside it becomes 0,
        // while a reply without usage leaves the earlier figures alone.
        QTest::addRow("no key keeps the key")
            << QByteArray(R"({"usage":{}})") << "k1" << QList<qint64> { 0, 0, 0, 0 } << 0.0;
        QTest::addRow("empty key keeps the key") << QByteArray(R"({"asr_key":""})") << "k1" << before << 5.0;
        QTest::addRow("no usage keeps the figures")
            << QByteArray(R"({"asr_key":"k3"})") << "k3" << before << 5.0;
        // The percentages and reset times must be whole JSON numbers: 42.0 gives 42, but the text
        // "80" and the fraction 42.5 both give 0. The balance is the other way round: it must be
        // text, so the bare number 12.5 gives 0.
        QTest::addRow("integral double, text and fraction") << QByteArray(
            R"({"usage":{"session_pct":42.0,"session_resets_in":"80","weekly_pct":42.5,"credits_balance":12.5}})")
                                                            << "k1" << QList<qint64> { 42, 0, 0, 0 } << 0.0;
        // The balance text is not trimmed, so a leading blank makes it unreadable and the result
        // is 0, not 12.5.
        QTest::addRow("credits with a blank") << QByteArray(R"({"usage":{"credits_balance":" 12.5"}})")
                                              << "k1" << QList<qint64> { 0, 0, 0, 0 } << 0.0;
        QTest::addRow("credits with an exponent") << QByteArray(R"({"usage":{"credits_balance":"-1.5e2"}})")
                                                  << "k1" << QList<qint64> { 0, 0, 0, 0 } << -150.0;
        // A usage of the wrong type counts as absent and keeps the figures; it does not reset
        // them.
        QTest::addRow("usage not an object") << QByteArray(R"({"usage":[1]})") << "k1" << before << 5.0;
    }
    void readsTheUserInformation()
    {
        QFETCH(QByteArray, data);
        QFETCH(QString, asrKey);
        QFETCH(QList<qint64>, figures);
        QFETCH(double, credits);
        // The first reply gives every field a value of its own, so a field that is kept, zeroed or
        // mixed up with another shows in the comparison.
        f->client.nextInfo = QJsonDocument::fromJson(
            R"({"asr_key":"k1","usage":{"session_pct":1,"session_resets_in":2,"weekly_pct":3,"weekly_resets_in":4,"credits_balance":"5"}})")
                                 .object();
        signIn();
        QCOMPARE(f->quota->asrKey(), QStringLiteral("k1"));
        f->client.nextInfo = QJsonDocument::fromJson(data).object();
        TestSupport::awaitTask(f->quota->refresh());
        QCOMPARE(f->quota->asrKey(), asrKey);
        QCOMPARE((QList<qint64> { f->quota->sessionPct(), f->quota->sessionResetsIn(), f->quota->weeklyPct(),
                     f->quota->weeklyResetsIn() }),
            figures);
        QCOMPARE(f->quota->creditsBalance(), credits);
        QVERIFY(!f->quota->isLoading());
        // The last call is the explicit refresh; it must carry the session's token and backend
        // address, in that order.
        const QStringList args = f->client.calls.last()->args;
        QCOMPARE(args, (QStringList { QStringLiteral("at-1"), AccountFixture::BaseUrl }));
    }

    void failures_data()
    {
        QTest::addColumn<int>("kind"); // 0 token expired, 1 refused, 2 invalid response, 3 time-out
        QTest::addColumn<bool>("signedOut");
        QTest::addColumn<QString>("line");
        QTest::addRow("rejected token")
            << 0 << true << QStringLiteral("[QuotaState] token expired — signing out");
        QTest::addRow("other refusal keeps the session")
            << 1 << false << QStringLiteral("[QuotaState] refresh failed: maintenance");
        QTest::addRow("unusable reply")
            << 2 << false << QStringLiteral("[QuotaState] refresh failed: 服务器返回无效响应");
        QTest::addRow("time-out") << 3 << false
                                  << QStringLiteral("[QuotaState] refresh failed: ")
                + Error::transportDescription(TransportCode::TimedOut);
    }
    void failures()
    {
        QFETCH(int, kind);
        QFETCH(bool, signedOut);
        QFETCH(QString, line);
        f->client.nextInfo = QJsonObject { { QStringLiteral("asr_key"), QStringLiteral("k1") } };
        signIn();
        // The kind column is an index into this array, so its order must follow the numbering of
        // the data rows.
        const Error errors[]
            = { AuthError::tokenExpired(), AuthError::authFailed(QStringLiteral("maintenance")),
                  AuthError::invalidResponse(), Error::transport(TransportCode::TimedOut) };
        // Set only after the sign-in, whose own refresh must succeed and store "k1". The test then
        // shows that a rejected token signs out and empties the key, while the other failures keep
        // both.
        f->client.nextError = errors[kind];
        TestSupport::awaitTask(f->quota->refresh());
        QVERIFY(f->logged(line));
        QCOMPARE(!f->auth->isAuthenticated(), signedOut);
        QCOMPARE(f->quota->asrKey(), signedOut ? QString() : QStringLiteral("k1"));
        QVERIFY(!f->quota->isLoading());
    }

    void onlyTheLatestRefreshWrites()
    {
        signIn();
        f->client.hold = true;
        // Dropping the sign-in's call makes the two held refreshes number 0 and 1.
        f->client.calls.clear();
        f->quota->startRefresh();
        f->quota->startRefresh();
        QCOMPARE(f->client.calls.size(), 2);
        f->client.calls[0]->info = QJsonObject { { QStringLiteral("asr_key"), QStringLiteral("old") } };
        f->client.release(0);
        // The older answer comes first and must be ignored: the key stays empty, and loading stays
        // on because the newer refresh is still open.
        QCOMPARE(f->quota->asrKey(), QString());
        QVERIFY(f->quota->isLoading());
        f->client.calls[1]->info = QJsonObject { { QStringLiteral("asr_key"), QStringLiteral("new") } };
        f->client.release(1);
        QCOMPARE(f->quota->asrKey(), QStringLiteral("new"));
        QVERIFY(!f->quota->isLoading());

        // A superseded failure is dropped too: no log line, no sign-out.
        f->quota->startRefresh();
        f->quota->startRefresh();
        // The list was not cleared again, so the new calls are number 2 and 3. If the superseded
        // one were heeded, its expired token would end a valid session.
        f->client.release(2, AuthError::tokenExpired());
        QVERIFY(f->auth->isAuthenticated());
        QVERIFY(!f->logged(QStringLiteral("[QuotaState] token expired — signing out")));
        f->client.release(3);
    }

    void signOutMidFlightDropsTheAnswer()
    {
        signIn();
        f->client.hold = true;
        f->quota->startRefresh();
        f->auth->clearSession();
        // Signing out ends the loading state at once, without waiting for the open call.
        QVERIFY(!f->quota->isLoading());
        // The sign-in's own call is still in the list, so the held one is taken as the last. Its
        // late failure must leave no log line.
        f->client.release(int(f->client.calls.size()) - 1, AuthError::authFailed(QStringLiteral("late")));
        QVERIFY(!f->logged(QStringLiteral("[QuotaState] refresh failed: late")));
        QVERIFY(!f->quota->isLoading());
    }

    void anotherUsersSessionIsNotFilled()
    {
        signIn();
        f->client.hold = true;
        f->quota->startRefresh();
        // The index is taken before the second sign-in, whose own refresh may add a call to the
        // list.
        const int old = int(f->client.calls.size()) - 1;
        f->auth->apply(f->session(QStringLiteral("at-2"), 3600, QStringLiteral("other@b.c")));
        f->client.calls[old]->info = QJsonObject { { QStringLiteral("asr_key"), QStringLiteral("stale") } };
        // The answer was asked for with the first user's token, so its key must not show up under
        // the second user's session.
        f->client.release(old);
        QCOMPARE(f->quota->asrKey(), QString());
    }
};

QTEST_GUILESS_MAIN(tst_QuotaState)
#include "tst_QuotaState.moc"
