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
    void theFileBoundHoldsThousandsOfContacts();
    void aCopyNotReadIsReadOnlyWhenAnEntryMustGo();
    void mergeNamesWhatIsNew();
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
    const auto kept
        = [&](int n) { return contacts ? record.hasContact(id(n)) : record.hasMessagesOf(id(n)); };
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

// Thousands of contacts deleted, each with its key and time, fit the file's bound; past it the
// oldest go and the encoding stays within the bound.
void tst_DeletionRecord::theFileBoundHoldsThousandsOfContacts()
{
    DeletionRecord record;
    const QDateTime at(QDate(2025, 3, 1), QTime(9, 0), Qt::UTC);
    constexpr int count = 5000;
    for (int n = 1; n <= count; ++n)
        record.addContact(id(n), DeletionRecord::digest(QString::number(n)), at);
    const auto exists = [](const QString &) { return true; };
    QCOMPARE(record.trim({}, exists), QStringList());
    QCOMPARE(record.size(), count);
    QVERIFY(record.encode().size() <= DeletionRecord::Bounds().fileBytes);

    DeletionRecord::Bounds small;
    small.fileBytes = 64 * 1024;
    record.trim(small, exists);
    QVERIFY(record.size() < count);
    QVERIFY(record.size() > 0);
    QVERIFY(record.encode().size() <= small.fileBytes);
    QVERIFY(!record.hasContact(id(1)));
    QVERIFY(record.hasContact(id(count)));
    QCOMPARE(record.deletedUnder(DeletionRecord::digest(QString::number(count)))->at, at);
    QVERIFY(!record.deletedUnder(DeletionRecord::digest(QStringLiteral("1"))));
}

// A file noted as maybe holding a deleted message is asked about only when the entry would go,
// and one that does not hold it does not keep the entry.
void tst_DeletionRecord::aCopyNotReadIsReadOnlyWhenAnEntryMustGo()
{
    DeletionRecord record;
    const QByteArray digest = DeletionRecord::digest(QStringLiteral("k"));
    record.addMessage(id(1), digest);
    record.addMessage(id(2), digest);
    record.noteMaybeMessageCopy(id(1), digest, QStringLiteral("copy.json"));
    QStringList asked;
    const auto holds = [&](const QString &file, const QUuid &, const QByteArray &) {
        asked.append(file);
        return false;
    };
    const auto exists = [](const QString &) { return true; };
    QCOMPARE(record.trim({}, exists, holds), QStringList());
    QVERIFY(asked.isEmpty());
    QCOMPARE(record.trim({ 1, 1 }, exists, holds), QStringList());
    QCOMPARE(asked, QStringList { QStringLiteral("copy.json") });
    QVERIFY(!record.hasMessagesOf(id(1)));
    QVERIFY(record.hasMessagesOf(id(2)));
}

// Another writer's record taken in gives the entries it added, and only those.
void tst_DeletionRecord::mergeNamesWhatIsNew()
{
    DeletionRecord record;
    const QByteArray digest = DeletionRecord::digest(QStringLiteral("k"));
    record.addContact(id(1));
    record.addMessage(id(3), digest);
    DeletionRecord other;
    other.addContact(id(1));
    other.addContact(id(2));
    other.addMessage(id(3), digest);
    other.addMessage(id(4), digest);
    QList<QUuid> contacts;
    QList<std::pair<QUuid, QByteArray>> messages;
    QVERIFY(record.merge(QJsonDocument::fromJson(other.encode()), &contacts, &messages));
    QCOMPARE(contacts, QList<QUuid> { id(2) });
    QCOMPARE(messages, (QList<std::pair<QUuid, QByteArray>> { { id(4), digest } }));
}

QTEST_GUILESS_MAIN(tst_DeletionRecord)
#include "tst_DeletionRecord.moc"
