/*
 * Posts notifications through a Notifier and checks that its signal carries the name and the info
 * unchanged, from another thread and from the same one, and that two names keep their exact text.
 * The two posting tests share one Notifier, so each counts only what its own observer or spy
 * received.
 */
#include "TestSupport.h"

#include "Utils/Notifier.h"

#include <QSignalSpy>
#include <QThread>
#include <QtTest>

class tst_Notifier : public QObject
{
    Q_OBJECT

private:
    Notifier m_notifier;

private Q_SLOTS:
    void namesAreTheAgreedOnes()
    {
        QCOMPARE(Notifications::PasteTargetPromptWillShow, QStringLiteral("PasteTargetPromptWillShow"));
        QCOMPARE(Notifications::ChromeBridgeClientStatusChanged,
            QStringLiteral("dictra.chromeBridgeClientStatusChanged"));
    }

    void postFromAnotherThreadReachesObserverOnItsThread()
    {
        QObject observer;
        QList<std::tuple<QString, QVariantMap, QThread *>> received;
        // With the observer as context, the lambda runs on the observer's thread, so the list
        // needs no lock.
        connect(&m_notifier, &Notifier::posted, &observer, [&](const QString &name, const QVariantMap &info) {
            received.append({ name, info, QThread::currentThread() });
        });
        std::unique_ptr<QThread> poster(QThread::create([this] {
            m_notifier.post(
                Notifications::ChromeBridgeClientStatusChanged, { { QStringLiteral("connected"), true } });
        }));
        poster->start();
        QVERIFY(poster->wait(10000));
        // The poster has finished by now, but a queued delivery still needs this thread's event
        // loop, which the macro runs between its tries.
        QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
        const auto &[name, info, thread] = received.first();
        QCOMPARE(name, Notifications::ChromeBridgeClientStatusChanged);
        QCOMPARE(info.value(QStringLiteral("connected")), QVariant(true));
        QCOMPARE(thread, QThread::currentThread());
    }

    void postOnTheSameThreadIsDeliveredAtOnce()
    {
        QSignalSpy spy(&m_notifier, &Notifier::posted);
        m_notifier.post(Notifications::PasteTargetPromptWillShow);
        // No event loop runs after the post, so a queued delivery would leave 0 here.
        QCOMPARE(spy.size(), 1);
        QCOMPARE(spy.first().at(0).toString(), Notifications::PasteTargetPromptWillShow);
        QVERIFY(spy.first().at(1).toMap().isEmpty());
    }
};

QTEST_GUILESS_MAIN(tst_Notifier)
#include "tst_Notifier.moc"
