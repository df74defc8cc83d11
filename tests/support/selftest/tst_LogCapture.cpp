/*
 * Checks that a LogCapture gathers lines from its creation to its destruction, those of another
 * thread included, and that a later capture starts empty. Both functions compare the whole list of
 * lines, so a stray line would fail them.
 */
#include "TestSupport.h"

#include "Utils/Log.h"

#include <QThread>
#include <QtTest>

class tst_LogCapture : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void collectsTaggedLinesFromAnyThread()
    {
        static const Logger log(u"AppState");
        LogCapture capture;
        log(QStringLiteral("Showing overlay"));
        Log::writeLine(QStringLiteral("=== header ==="));
        std::unique_ptr<QThread> other(QThread::create([] {
            static const Logger bridge(u"Bridge");
            bridge(QStringLiteral("client connected"));
        }));
        other->start();
        // Waiting here fixes the order the comparison needs: the other thread's line comes last.
        QVERIFY(other->wait(10000));

        // A Logger puts its tag in brackets before the text; writeLine() adds none.
        const QStringList expected { QStringLiteral("[AppState] Showing overlay"),
            QStringLiteral("=== header ==="), QStringLiteral("[Bridge] client connected") };
        QCOMPARE(capture.lines(), expected);
        QVERIFY(capture.contains(QStringLiteral("overlay")));
        QVERIFY(!capture.contains(QStringLiteral("[Recorder]")));
        capture.clear();
        QVERIFY(capture.lines().isEmpty());
    }

    void endsWithItsScope()
    {
        auto first = std::make_unique<LogCapture>();
        Log::writeLine(QStringLiteral("one"));
        first.reset();
        Log::writeLine(QStringLiteral("after")); // no sink any more: must not crash
        // Created after the line "after", which therefore must not appear in it.
        LogCapture second;
        Log::writeLine(QStringLiteral("two"));
        QCOMPARE(second.lines(), QStringList { QStringLiteral("two") });
    }
};

QTEST_GUILESS_MAIN(tst_LogCapture)
#include "tst_LogCapture.moc"
