/*
 * Checks the settings stores through their common UserDefaults interface: typed reads must give
 * back exactly what was stored and must not convert between types. One data-driven test runs the
 * same writes against the memory store and the JSON file store, the latter read back through a
 * second instance. A separate test covers the write record and the snapshot that the memory store
 * offers to other tests.
 */
#include "TestSupport.h"

#include "Platform/UserDefaults.h"

#include <QJsonArray>
#include <QTemporaryDir>
#include <QtTest>

// The typed accessors give a value only when it is stored with that type, in memory and after a
// round trip through the settings file.
class tst_UserDefaults : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;

    // The same name gives the same file in m_dir, which is how a second call reopens what the
    // first one wrote. The memory store ignores the name and starts empty each time.
    std::unique_ptr<UserDefaults> make(bool onDisk, const QString &name)
    {
        if (onDisk)
            return std::make_unique<JsonFileUserDefaults>(m_dir.filePath(name + QStringLiteral(".json")));
        return std::make_unique<MemoryUserDefaults>();
    }

private Q_SLOTS:
    void typedValues_data()
    {
        QTest::addColumn<bool>("onDisk");
        QTest::addRow("memory") << false;
        QTest::addRow("file") << true;
    }
    void typedValues()
    {
        QFETCH(bool, onDisk);
        // The row's tag serves as the file name, so the "file" row uses file.json.
        const QString name = QString::fromLatin1(QTest::currentDataTag());
        auto writer = make(onDisk, name);
        writer->setValue(QStringLiteral("text"), QStringLiteral("hello"));
        writer->setValue(QStringLiteral("emptyText"), QString());
        writer->setValue(QStringLiteral("flag"), false);
        writer->setValue(QStringLiteral("flagAsText"), QStringLiteral("true"));
        writer->setValue(QStringLiteral("number"), 1);
        writer->setValue(QStringLiteral("list"), QJsonArray { QStringLiteral("a") });
        writer->setValue(QStringLiteral("gone"), QStringLiteral("x"));
        writer->remove(QStringLiteral("gone"));

        // The file store is read back by a new instance, as at the next start.
        std::unique_ptr<UserDefaults> reopened;
        // A new memory store would be empty, so that row reads from the writer itself.
        UserDefaults *defaults = writer.get();
        if (onDisk) {
            reopened = make(onDisk, name);
            defaults = reopened.get();
        }
        QCOMPARE(defaults->string(QStringLiteral("text")), std::optional<QString>(QStringLiteral("hello")));
        // An empty text counts as stored: the optional holds a value, unlike the one for "missing"
        // below.
        QCOMPARE(defaults->string(QStringLiteral("emptyText")), std::optional<QString>(QString()));
        QCOMPARE(defaults->boolean(QStringLiteral("flag")), std::optional<bool>(false));
        QCOMPARE(defaults->boolean(QStringLiteral("flagAsText")), std::nullopt);
        QCOMPARE(defaults->string(QStringLiteral("flag")), std::nullopt);
        // The number 1 is not taken for true, just as the text "true" is not.
        QCOMPARE(defaults->boolean(QStringLiteral("number")), std::nullopt);
        QCOMPARE(defaults->string(QStringLiteral("number")), std::nullopt);
        QCOMPARE(defaults->value(QStringLiteral("list")), QJsonValue(QJsonArray { QStringLiteral("a") }));
        QVERIFY(!defaults->contains(QStringLiteral("gone")));
        QCOMPARE(defaults->string(QStringLiteral("missing")), std::nullopt);
        QCOMPARE(defaults->boolean(QStringLiteral("missing")), std::nullopt);
    }

    void memoryStoreRecordsWritesAndRemovals()
    {
        MemoryUserDefaults defaults(QJsonObject { { QStringLiteral("kept"), true } });
        QCOMPARE(defaults.boolean(QStringLiteral("kept")), std::optional<bool>(true));
        defaults.setValue(QStringLiteral("a"), QStringLiteral("1"));
        defaults.remove(QStringLiteral("kept"));
        // Writes are listed in call order, with a removal shown as an Undefined value. The content
        // given to the constructor is not among them.
        const QList<QPair<QString, QJsonValue>> expected { { QStringLiteral("a"),
                                                               QJsonValue(QStringLiteral("1")) },
            { QStringLiteral("kept"), QJsonValue(QJsonValue::Undefined) } };
        QCOMPARE(defaults.writes(), expected);
        QCOMPARE(defaults.snapshot(), (QJsonObject { { QStringLiteral("a"), QStringLiteral("1") } }));
    }
};

QTEST_GUILESS_MAIN(tst_UserDefaults)
#include "tst_UserDefaults.moc"
