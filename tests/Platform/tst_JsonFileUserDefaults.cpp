#include "Platform/UserDefaults.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
ino_t inode(const QString &path)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}
} // namespace

class TestJsonFileUserDefaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typedValuesSurviveARestart()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/config/Dictra/defaults.json");
        {
            JsonFileUserDefaults defaults(path);
            defaults.setValue(QStringLiteral("text"), QStringLiteral("中文 text"));
            defaults.setValue(QStringLiteral("flag"), false);
            defaults.setValue(QStringLiteral("number"), 2.5);
            defaults.setValue(QStringLiteral("list"), QJsonArray { 1, QStringLiteral("a") });
            defaults.setValue(QStringLiteral("gone"), 1);
            defaults.remove(QStringLiteral("gone"));
        }
        JsonFileUserDefaults again(path);
        QCOMPARE(again.string(QStringLiteral("text")), std::optional<QString>(QStringLiteral("中文 text")));
        QCOMPARE(again.boolean(QStringLiteral("flag")), std::optional<bool>(false));
        QCOMPARE(again.value(QStringLiteral("number")).toDouble(), 2.5);
        QCOMPARE(again.value(QStringLiteral("list")).toArray(), (QJsonArray { 1, QStringLiteral("a") }));
        QVERIFY(!again.contains(QStringLiteral("gone")));
        // A flag is not text and text is not a flag.
        QCOMPARE(again.string(QStringLiteral("flag")), std::nullopt);
        QCOMPARE(again.boolean(QStringLiteral("text")), std::nullopt);
    }

    // Every write replaces the file as a whole (a new file renamed over the old one), so a
    // crash mid-write leaves the previous settings, and no temporary file stays behind.
    void writesReplaceTheFileAtomically()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        JsonFileUserDefaults defaults(path);
        defaults.setValue(QStringLiteral("a"), 1);
        const ino_t first = inode(path);
        defaults.setValue(QStringLiteral("b"), 2);
        QVERIFY(first != 0);
        QVERIFY(inode(path) != first);
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
            QStringList { QStringLiteral("defaults.json") });
        QCOMPARE(QJsonDocument::fromJson(readFile(path)).object(),
            (QJsonObject { { QStringLiteral("a"), 1 }, { QStringLiteral("b"), 2 } }));
    }

    // Setters persist equal values again (every start re-assigns every setting): the file is
    // only replaced when what it holds changes.
    void equalContentIsNotRewritten()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        {
            JsonFileUserDefaults defaults(path);
            defaults.setValue(QStringLiteral("provider"), QStringLiteral("bailian"));
            defaults.setValue(QStringLiteral("bluetoothKeepAlive"), true);
        }
        const ino_t written = inode(path);
        JsonFileUserDefaults again(path);
        again.setValue(QStringLiteral("provider"), QStringLiteral("bailian"));
        again.setValue(QStringLiteral("bluetoothKeepAlive"), true);
        again.remove(QStringLiteral("absent"));
        QCOMPARE(inode(path), written);
        again.setValue(QStringLiteral("bluetoothKeepAlive"), false);
        QVERIFY(inode(path) != written);
    }

    // Inside a batch the file keeps what it held until the outermost batch closes; then it is
    // replaced once with every change. A batch that changes nothing leaves it alone.
    void aBatchIsStoredOnceWhenItCloses()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        writeFile(path, R"({"a": 1, "b": 2})");
        const QByteArray before = readFile(path);
        const ino_t original = inode(path);
        JsonFileUserDefaults defaults(path);
        {
            const UserDefaults::Batch outer(defaults);
            {
                const UserDefaults::Batch inner(defaults);
                defaults.setValue(QStringLiteral("c"), 3);
                defaults.remove(QStringLiteral("a"));
            }
            defaults.setValue(QStringLiteral("b"), 4);
            QCOMPARE(defaults.value(QStringLiteral("b")).toInt(), 4);
            QCOMPARE(inode(path), original);
            QCOMPARE(readFile(path), before);
        }
        QVERIFY(inode(path) != original);
        QCOMPARE(QJsonDocument::fromJson(readFile(path)).object(),
            (QJsonObject { { QStringLiteral("b"), 4 }, { QStringLiteral("c"), 3 } }));

        const ino_t stored = inode(path);
        {
            const UserDefaults::Batch unchanged(defaults);
            defaults.setValue(QStringLiteral("b"), 4);
        }
        QCOMPARE(inode(path), stored);
        // After the batch, every change is stored at once again.
        defaults.setValue(QStringLiteral("d"), 5);
        QVERIFY(inode(path) != stored);
        QCOMPARE(JsonFileUserDefaults(path).value(QStringLiteral("d")).toInt(), 5);
    }

    // The settings and the folders created for them are the user's only, whatever the umask.
    void fileAndFoldersAreTheUsersOnly()
    {
        QTemporaryDir dir;
        const QString folder = dir.path() + QStringLiteral("/config/Dictra");
        const QString path = folder + QStringLiteral("/defaults.json");
        const mode_t oldMask = ::umask(0);
        {
            JsonFileUserDefaults defaults(path);
            defaults.setValue(QStringLiteral("provider"), QStringLiteral("dictra"));
        }
        ::umask(oldMask);
        const auto mode = [](const QString &p) {
            struct stat info{};
            return ::stat(QFile::encodeName(p).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(07777);
        };
        QCOMPARE(mode(path), mode_t(0600));
        QCOMPARE(mode(folder), mode_t(0700));
        QCOMPARE(mode(dir.path() + QStringLiteral("/config")), mode_t(0700));
    }

    void undecodableFileIsMovedAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addRow("broken JSON") << QByteArray("{\"provider\": \"bailian\",");
        QTest::addRow("not an object") << QByteArray("[\"provider\"]");
        QTest::addRow("binary junk") << QByteArray("\x00\xff\x10 garbage", 12);
    }
    void undecodableFileIsMovedAside()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        writeFile(path, content);
        writeFile(path + QStringLiteral(".corrupt"), "an earlier one");

        JsonFileUserDefaults defaults(path);
        QVERIFY(defaults.snapshot().isEmpty());
        QVERIFY(!QFile::exists(path));
        defaults.setValue(QStringLiteral("provider"), QStringLiteral("dictra"));

        // Both unreadable files are still there, untouched; the new settings have their own file.
        QCOMPARE(readFile(path + QStringLiteral(".corrupt")), QByteArray("an earlier one"));
        QCOMPARE(readFile(path + QStringLiteral(".corrupt.2")), content);
        QCOMPARE(JsonFileUserDefaults(path).string(QStringLiteral("provider")),
            std::optional<QString>(QStringLiteral("dictra")));
    }

    // Something that cannot be read is never replaced; the run keeps its settings in memory.
    void unreadablePathIsNeverWritten()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        QVERIFY(QDir().mkpath(path + QStringLiteral("/keep")));
        JsonFileUserDefaults defaults(path);
        defaults.setValue(QStringLiteral("provider"), QStringLiteral("dictra"));
        QCOMPARE(
            defaults.string(QStringLiteral("provider")), std::optional<QString>(QStringLiteral("dictra")));
        QVERIFY(QFileInfo(path + QStringLiteral("/keep")).isDir());
    }
};

QTEST_GUILESS_MAIN(TestJsonFileUserDefaults)
#include "tst_JsonFileUserDefaults.moc"
