#include <QTest>

// Not a test of its own: a test program all of whose 77 checks fail, as a test with 77
// functions and rows does when every one of them fails. check-retry-gate.sh runs it; its exit
// status is its number of failures, 77.
class FailingChecks : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void failsEveryRow_data()
    {
        QTest::addColumn<int>("row");
        for (int row = 0; row < 77; ++row)
            QTest::addRow("%d", row) << row;
    }
    void failsEveryRow()
    {
        QFETCH(int, row);
        QVERIFY2(row < 0, "fails on purpose");
    }
};

QTEST_APPLESS_MAIN(FailingChecks)
#include "probe_FailingChecks.moc"
