/*
 * Tests how AuthState takes up a stored session, keeps it, ends it at its expiry and clears it.
 * What a test puts into the fixture's secrets and defaults before start() is what the state finds
 * as its stored record; sessions made later go in through apply(). Restoring and the refresh after
 * a sign-in run on the event loop, so tests call processEvents() before they look for them. Expiry
 * is driven by advancing the fixture's clock, in milliseconds, while session lifetimes are given
 * in seconds.
 */
#include "AccountFixture.h"

#include <QSignalSpy>
#include <QTest>

class tst_AuthState : public QObject
{
    Q_OBJECT
private:
    std::unique_ptr<AccountFixture> f;

private Q_SLOTS:
    // Qt Test calls this pair around each data row as well as each plain test, so no stored
    // record, log line or timer carries over from one row to the next.
    void init() { f = std::make_unique<AccountFixture>(); }
    void cleanup() { f.reset(); }

    // A record dropped at start for its backend's address says why in the log; an expired or
    // undecodable one goes without a word.
    void restores_data()
    {
        QTest::addColumn<QString>("where"); // "keychain" or "defaults"
        QTest::addColumn<QString>("record"); // "valid", "trailing-slash", "no-base", "expired", "garbage"
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("keptInKeychain");
        QTest::addColumn<QString>("logged"); // the state's line; empty: none
        const QString base = AccountFixture::BaseUrl;
        QTest::addRow("valid record") << "keychain"
                                      << "valid" << true << true << QString();
        // The address must match exactly: one extra slash is enough to drop the record and delete
        // it from the keychain.
        QTest::addRow("base URL differs by a trailing slash")
            << "keychain"
            << "trailing-slash" << false << false
            << QStringLiteral("[AuthState] Dropped the stored session: it was made against %1/, and this "
                              "run's backend is %1")
                   .arg(base);
        QTest::addRow("record without base URL")
            << "keychain"
            << "no-base" << false << false
            << QStringLiteral("[AuthState] Dropped the stored session: it does not name the backend it was "
                              "made against, and this run's backend is %1")
                   .arg(base);
        QTest::addRow("expiry exactly now") << "keychain"
                                            << "expired" << false << false << QString();
        // Nobody is signed in, yet the record is kept: a record that cannot be decoded is not
        // deleted, unlike an expired one or one made against another address.
        QTest::addRow("undecodable record stays") << "keychain"
                                                  << "garbage" << false << true << QString();
        QTest::addRow("moved from the settings") << "defaults"
                                                 << "valid" << true << true << QString();
        // The move from the settings does not depend on the content, so even bytes that cannot be
        // decoded end up in the keychain.
        QTest::addRow("undecodable record moved anyway") << "defaults"
                                                         << "garbage" << false << true << QString();
        QTest::addRow("expired record moved, then deleted") << "defaults"
                                                            << "expired" << false << false << QString();
    }
    void restores()
    {
        QFETCH(QString, where);
        QFETCH(QString, record);
        QFETCH(bool, signedIn);
        QFETCH(bool, keptInKeychain);
        QFETCH(QString, logged);
        AuthSession s = f->session();
        if (record == QLatin1String("trailing-slash"))
            s.backendBaseURL = AccountFixture::BaseUrl + QLatin1Char('/');
        if (record == QLatin1String("no-base"))
            s.backendBaseURL.reset();
        // The expiry equals the current wall time, which pins the boundary: a session is over at
        // its expiry second, not after it.
        if (record == QLatin1String("expired"))
            s.expiresAt = f->clock.wall;
        // The garbage is well-formed JSON whose access_token is a number, so it is the decoding of
        // the session that has to refuse it, not the JSON parser.
        const QString bytes = record == QLatin1String("garbage") ? QStringLiteral("{\"access_token\":1}")
                                                                 : QString::fromUtf8(s.encode());
        // An older record lies in the keychain first. In the "defaults" rows it must be
        // overwritten by the moved entry, which the comparison with the stored bytes shows after
        // start().
        f->secrets.write(AuthState::RecordName, QStringLiteral("older"));
        if (where == QLatin1String("defaults"))
            f->defaults.setValue(AuthState::RecordName, bytes);
        else
            f->secrets.write(AuthState::RecordName, bytes);

        f->start();
        // The record is taken up on the event loop, not inside the constructor.
        QVERIFY(!f->auth->isAuthenticated());
        // The move is already complete when start() returns, while judging the record waits for
        // the event loop. So even the rows that later delete the record find its bytes in the
        // keychain here.
        QVERIFY(!f->defaults.contains(AuthState::RecordName));
        QCOMPARE(f->stored(), bytes);
        QCoreApplication::processEvents();
        QCOMPARE(f->auth->isAuthenticated(), signedIn);
        QCOMPARE(f->hasStored(), keptInKeychain);
        // The whole list of matching lines is compared, so a second line fails the test as much as
        // a missing one.
        QCOMPARE(f->log.filter(QStringLiteral("[AuthState] ")),
            logged.isEmpty() ? QStringList() : QStringList { logged });
        if (signedIn) {
            QCOMPARE(*f->auth->session(), s);
            QCOMPARE(f->auth->user()->id, QStringLiteral("a@b.c"));
            QVERIFY(f->auth->hasExpiryTask());
            QCOMPARE(f->client.count(QStringLiteral("fetchUserInfo")), 0); // no refresh on restore
        }
    }

    // With the keychain refusing writes, the settings entry is the only stored copy. It must not
    // be removed, or the next start would find no session.
    void settingsEntryStaysWhenTheKeychainFails()
    {
        f->defaults.setValue(AuthState::RecordName, QString::fromUtf8(f->session().encode()));
        f->secrets.setFailing(true);
        f->start();
        QCoreApplication::processEvents();
        QVERIFY(f->defaults.contains(AuthState::RecordName));
        QVERIFY(f->auth->isAuthenticated()); // usable for this run
    }

    void applyStampsPersistsAndRefreshes()
    {
        f->start();
        QSignalSpy spy(f->auth.get(), &AuthState::isAuthenticatedChanged);
        AuthSession s = f->session();
        // The session names another backend on purpose: apply() replaces the address with that of
        // this run, both in memory and in the stored record. Without the stamp, the next start
        // would drop the record as made elsewhere.
        s.backendBaseURL = QStringLiteral("https://elsewhere.test");
        f->auth->apply(s);
        QVERIFY(f->auth->isAuthenticated());
        QCOMPARE(spy.count(), 1);
        QCOMPARE(f->auth->session()->backendBaseURL, std::optional<QString>(AccountFixture::BaseUrl));
        QCOMPARE(AuthSession::decode(f->stored().toUtf8())->backendBaseURL,
            std::optional<QString>(AccountFixture::BaseUrl));
        QCOMPARE(f->auth->accessToken(), QStringLiteral("at-1"));
        // The refresh is queued by apply() and not called from it, so the count is 0 until the
        // event loop runs and 1 afterwards.
        QCOMPARE(f->client.count(QStringLiteral("fetchUserInfo")), 0);
        QCoreApplication::processEvents();
        QCOMPARE(f->client.count(QStringLiteral("fetchUserInfo")), 1);
        // Signing in again replaces the session without a second "changed".
        f->auth->apply(f->session(QStringLiteral("at-2")));
        // The signal reports a change between signed in and signed out, not a new token, so the
        // count stays at 1 while the token becomes "at-2".
        QCOMPARE(spy.count(), 1);
        QCOMPARE(f->auth->accessToken(), QStringLiteral("at-2"));
    }

    // A failed write costs only the stored copy; the sign-in itself holds.
    void applyKeepsTheSessionWhenTheKeychainFails()
    {
        f->start();
        f->secrets.setFailing(true);
        f->auth->apply(f->session());
        QVERIFY(f->auth->isAuthenticated());
    }

    void applyWithAPastExpiryEndsAtOnce()
    {
        f->start();
        // The expiry lies 60 seconds in the past. The session is still applied and stored first,
        // and the expiry then ends it as a task that is already due, which advance(0) runs without
        // moving the time.
        f->auth->apply(f->session(QStringLiteral("at-1"), -60));
        QVERIFY(f->auth->isAuthenticated());
        QVERIFY(f->hasStored());
        f->clock.advance(0);
        QVERIFY(!f->auth->isAuthenticated());
        QVERIFY(!f->hasStored());
        QVERIFY(f->logged(QStringLiteral("[AuthState] Session expired, clearing")));
    }

    void expiresAfterThirtyDays()
    {
        f->start();
        f->auth->apply(f->session(QStringLiteral("at-1"), 2592000));
        // Checked at most hourly: no single timer spans the 30 days.
        f->clock.advance(2592000LL * 1000 - 1000);
        QVERIFY(f->auth->isAuthenticated());
        QVERIFY(!f->logged(QStringLiteral("[AuthState] Session expired, clearing")));
        f->clock.advance(1000);
        QVERIFY(!f->auth->isAuthenticated());
        QVERIFY(!f->auth->hasExpiryTask());
    }

    void restoredRecordEndsOneSecondLater()
    {
        // The record is written before start(), so this covers the expiry task set up by a
        // restore, where the other expiry tests go through apply(). The session holds at 999 ms
        // and ends at 1000 ms.
        f->secrets.write(
            AuthState::RecordName, QString::fromUtf8(f->session(QStringLiteral("at-1"), 1).encode()));
        f->start();
        QCoreApplication::processEvents();
        QVERIFY(f->auth->isAuthenticated());
        f->clock.advance(999);
        QVERIFY(f->auth->isAuthenticated());
        f->clock.advance(1);
        QVERIFY(!f->auth->isAuthenticated());
        QVERIFY(f->logged(QStringLiteral("[AuthState] Session expired, clearing")));
    }

    void expiryCountsThroughSuspend()
    {
        f->start();
        f->auth->apply(f->session(QStringLiteral("at-1"), 2 * 3600));
        f->clock.advance(60 * 1000);
        // One minute awake and three hours suspended exceed the two-hour lifetime, though the
        // monotonic clock has counted only the minute. A deadline kept on that clock alone would
        // leave the session alive.
        f->clock.suspend(3 * 3600 * 1000); // the monotonic clock stood still
        f->auth->checkExpiry(); // as on resume
        f->clock.advance(0);
        QVERIFY(!f->auth->isAuthenticated());
    }

    void bootTimeFromAFunction()
    {
        SuspendableClock &clock = f->clock;
        // A second state is built on the fixture's parts, with its boot time read through a
        // function. The lambda holds the clock by reference, which is sound because the fixture
        // outlives this local object.
        AuthState auth(f->secrets, f->defaults, *f->settings, clock,
            AuthState::BootClockFn([&clock] { return clock.mono; }));
        auth.apply(f->session(QStringLiteral("at-1"), 1));
        clock.advance(999);
        QVERIFY(auth.isAuthenticated());
        clock.advance(1);
        QVERIFY(!auth.isAuthenticated());
    }

    void replacedSessionIsNotEndedByTheOldDeadline()
    {
        f->start();
        f->auth->apply(f->session(QStringLiteral("short"), 1));
        f->auth->apply(f->session(QStringLiteral("long"), 3600));
        // Two seconds pass the first session's deadline of one second but not the second's of
        // 3600. The first expiry task must therefore not touch the session that replaced it.
        f->clock.advance(2000);
        QVERIFY(f->auth->isAuthenticated());
        QCOMPARE(f->auth->accessToken(), QStringLiteral("long"));
    }

    void clearWhileSignedOut()
    {
        f->start();
        // Both records are written after start(), so the state holds no session. Clearing must
        // still empty both stores, and it emits nothing because the signed-in state does not
        // change.
        f->defaults.setValue(AuthState::RecordName, QStringLiteral("x"));
        f->secrets.write(AuthState::RecordName, QStringLiteral("x"));
        QSignalSpy spy(f->auth.get(), &AuthState::isAuthenticatedChanged);
        f->auth->clearSession();
        QCOMPARE(spy.count(), 0);
        QVERIFY(!f->hasStored());
        QVERIFY(!f->defaults.contains(AuthState::RecordName));
    }

    void signOutClearsEverything()
    {
        f->start();
        f->auth->apply(f->session());
        f->auth->clearSession();
        QVERIFY(!f->auth->isAuthenticated());
        QVERIFY(!f->auth->session());
        QVERIFY(!f->auth->user());
        QCOMPARE(f->auth->accessToken(), QString());
        QVERIFY(!f->auth->hasExpiryTask());
        QVERIFY(!f->hasStored());
        // No timer may be left on the clock, where it could fire into a later session.
        QCOMPARE(f->clock.pendingCount(), 0);
    }
};

// The guiless main creates a QCoreApplication, which gives the tests an event loop without needing
// a display.
QTEST_GUILESS_MAIN(tst_AuthState)
#include "tst_AuthState.moc"
