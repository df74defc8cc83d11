// The chat store's record of deletions on its own: what it keeps across an encoding, and what it
// forgets first when it must forget.
#include "Services/WeChat/DeletionRecord.h"

#include <QJsonDocument>
#include <QTest>

namespace {

QUuid id(int n)
{
    return QUuid(QStringLiteral("{00000000-0000-0000-0000-%1}").arg(n, 12, 10, QLatin1Char('0')));
}

} // namespace

class tst_DeletionRecord : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void encodingKeepsEveryEntry();
    void notARecordTakesNothing_data();
    void notARecordTakesNothing();
    void trimForgetsWhatNoFileHoldsFirst_data();
    void trimForgetsWhatNoFileHoldsFirst();
};

// A record written and read back holds the same contacts and messages; a contact deleted
// carries its messages' entries away with it.
void tst_DeletionRecord::encodingKeepsEveryEntry()
{
    DeletionRecord record;
    QVERIFY(record.addMessage(id(1), DeletionRecord::digest(QStringLiteral("1|a"))));
    QVERIFY(record.addMessage(id(2), DeletionRecord::digest(QStringLiteral("2|b"))));
    QVERIFY(record.addContact(id(2)));
    QVERIFY(!record.addContact(id(2)));
    QVERIFY(!record.hasMessagesOf(id(2)));

    DeletionRecord read;
    QVERIFY(read.merge(QJsonDocument::fromJson(record.encode())));
    QVERIFY(read.hasContact(id(2)));
    QVERIFY(!read.hasContact(id(1)));
    QCOMPARE(read.messagesOf(id(1)), QSet<QByteArray> { DeletionRecord::digest(QStringLiteral("1|a")) });
    QCOMPARE(read.size(), 2);
    QCOMPARE(read.encode(), record.encode());
}

void tst_DeletionRecord::notARecordTakesNothing_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addRow("not an object") << QByteArray("[]");
    QTest::addRow("no messages") << QByteArray(R"({"contacts":[]})");
    QTest::addRow("an id that is not one")
        << QByteArray(R"({"contacts":["{00000000-0000-0000-0000-000000000001}","x"],"messages":[]})");
    QTest::addRow("a digest of another size")
        << QByteArray(R"({"contacts":["{00000000-0000-0000-0000-000000000001}"],)"
                      R"("messages":[{"contact":"{00000000-0000-0000-0000-000000000002}","key":"YWJj"}]})");
}

// What is not a record is refused whole: not even its valid first entries are taken in.
void tst_DeletionRecord::notARecordTakesNothing()
{
    QFETCH(QByteArray, content);
    DeletionRecord record;
    QVERIFY(!record.merge(QJsonDocument::fromJson(content)));
    QCOMPARE(record.size(), 0);
    QVERIFY(!record.hasContact(id(1)));
}

void tst_DeletionRecord::trimForgetsWhatNoFileHoldsFirst_data()
{
    QTest::addColumn<bool>("contacts");
    QTest::addRow("contacts") << true;
    QTest::addRow("messages") << false;
}

// Three entries over a bound of two, the oldest with a copy on disk: the one without a copy goes,
// silently; once every entry left has a copy, the oldest goes and the line names its copy.
void tst_DeletionRecord::trimForgetsWhatNoFileHoldsFirst()
{
    QFETCH(bool, contacts);
    DeletionRecord record;
    const QByteArray digest = DeletionRecord::digest(QStringLiteral("k"));
    for (int n = 1; n <= 3; ++n) {
        if (contacts)
            record.addContact(id(n));
        else
            record.addMessage(id(n), digest);
    }
    const auto note = [&](int n, const QString &file) {
        if (contacts)
            record.noteCopy(id(n), file);
        else
            record.noteMessageCopy(id(n), digest, file);
    };
    const auto kept = [&](int n) { return contacts ? record.hasContact(id(n)) : record.hasMessagesOf(id(n)); };
    note(1, QStringLiteral("one.json"));
    note(3, QStringLiteral("three.json"));
    const auto exists = [](const QString &) { return true; };

    QCOMPARE(record.trim({ 2, 2 }, exists), QStringList());
    QVERIFY(kept(1));
    QVERIFY(!kept(2));
    QVERIFY(kept(3));

    const QStringList lines = record.trim({ 1, 1 }, exists);
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().endsWith(QStringLiteral("from 'one.json'")), qPrintable(lines.first()));
    QVERIFY(!kept(1));
    QVERIFY(kept(3));
}

QTEST_GUILESS_MAIN(tst_DeletionRecord)
#include "tst_DeletionRecord.moc"
