/*
 * Checks how cancelling spreads through copies of a token and how its listeners are run. Lambdas
 * are registered with onCancel against a context QObject, the token is cancelled, and the event
 * loop is run until the expected count appears. Because the calls arrive through that loop, a test
 * showing that nothing more happens processes events once more before it compares.
 */
#include "TestSupport.h"

#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QThread>
#include <QtTest>

class tst_CancelToken : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void copiesShareOneFlag()
    {
        CancelToken token;
        const CancelToken copy = token;
        QVERIFY(!copy.isCancelled());
        QVERIFY_THROWS_NO_EXCEPTION(copy.throwIfCancelled());
        token.cancel();
        QVERIFY(copy.isCancelled());
        try {
            copy.throwIfCancelled();
            QFAIL("no error thrown");
        } catch (const Error &error) {
            QVERIFY(error.isCancelled());
        }
        // Separate tokens are independent.
        QVERIFY(!CancelToken().isCancelled());
    }

    void cancelFromAnotherThreadRunsCallbackOnceOnItsThread()
    {
        CancelToken token;
        QObject ctx;
        int calls = 0;
        QThread *ranOn = nullptr;
        token.onCancel(&ctx, [&] {
            ++calls;
            ranOn = QThread::currentThread();
        });
        // The lambda captures its own copy, so the cancel reaches the listener through shared
        // state. The second cancel must not add a call.
        std::unique_ptr<QThread> canceller(QThread::create([token] {
            token.cancel();
            token.cancel();
        }));
        canceller->start();
        // wait() runs no event loop on this thread, so the queued callback gets its turn in the
        // QTRY below.
        QVERIFY(canceller->wait(10000));
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
        QCOMPARE(ranOn, QThread::currentThread());
        token.cancel();
        QCoreApplication::processEvents();
        QCOMPARE(calls, 1);
    }

    void listenerAddedAfterCancelStillRunsOnce()
    {
        CancelToken token;
        token.cancel();
        QObject ctx;
        int calls = 0;
        token.onCancel(&ctx, [&] { ++calls; });
        QCOMPARE(calls, 0); // queued, never inside onCancel
        QTRY_COMPARE_WITH_TIMEOUT(calls, 1, 10000);
        token.cancel();
        QCoreApplication::processEvents();
        QCOMPARE(calls, 1);
    }

    void disconnectedOrDestroyedListenersStayQuiet()
    {
        CancelToken token;
        QObject ctx;
        auto gone = std::make_unique<QObject>();
        int disconnected = 0, destroyed = 0, kept = 0;
        const auto connection = token.onCancel(&ctx, [&] { ++disconnected; });
        token.onCancel(gone.get(), [&] { ++destroyed; });
        token.onCancel(&ctx, [&] { ++kept; });
        QObject::disconnect(connection);
        gone.reset();
        token.cancel();
        // The listener that stays connected marks that delivery has taken place. Without waiting
        // for it, the two zero counts below would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(kept, 1, 10000);
        QCoreApplication::processEvents();
        QCOMPARE(disconnected, 0);
        QCOMPARE(destroyed, 0);
    }
};

QTEST_GUILESS_MAIN(tst_CancelToken)
#include "tst_CancelToken.moc"
