#include <QTest>

// Not a test of its own: a test program whose functions skip, for check-retry-gate.sh, which
// runs one function at a time by name.
class Skips : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void skipsForAListedReason() { QSKIP("the machine lacks the listed thing"); }
    void skipsForAnotherReason() { QSKIP("needs an X server"); }
    void skipsOneRow_data()
    {
        QTest::addColumn<bool>("skip");
        QTest::addRow("kept") << false;
        QTest::addRow("left out (for now)") << true;
    }
    void skipsOneRow()
    {
        QFETCH(bool, skip);
        if (skip)
            QSKIP("the machine lacks the listed thing");
        QVERIFY(!skip);
    }
    void passes()
    {
        qInfo("this line of a test that passed stays in the run's log");
        QVERIFY(true);
    }
};

QTEST_APPLESS_MAIN(Skips)
#include "probe_Skips.moc"
