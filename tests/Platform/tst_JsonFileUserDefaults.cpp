/*
 * Tests the JSON settings store on real files in temporary folders. The tests prepare, edit or
 * link a settings file, change values through JsonFileUserDefaults and then judge the result from
 * outside: they read the file back, open a second store on the same path, or compare inode
 * numbers, which differ once a file was replaced and stay the same while it is left alone. For
 * merges and links, captured log lines show that the store also reported what it did.
 */
#include "FaultyStoreFiles.h"
#include "Platform/Clock.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {
// A file that cannot be opened reads as empty, the same as an empty file. aLinkedSettingsFile()
// relies on this for a dangling link and a folder, where the contents before and after are both
// empty.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
// The file is closed, and so flushed, when it leaves scope, so the bytes are there for a store
// opened next. A failing QVERIFY returns from this helper only: the test is marked as failed, but
// its remaining steps still run.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}
// Identifies the file behind a path, following links. 0 means that stat() failed, so a test that
// expects a different number should also rule out 0.
ino_t inode(const QString &path)
{
    struct stat info
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}
// A missing file, broken JSON and a document that is not an object all come out as an empty
// object.
QJsonObject objectIn(const QString &path)
{
    return QJsonDocument::fromJson(readFile(path)).object();
}
} // namespace

class TestJsonFileUserDefaults : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void typedValuesSurviveARestart()
    {
        QTemporaryDir dir;
        // Neither folder above the file exists yet; the store has to create both.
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
        // The first store is already destroyed, so what this one returns can only come from the
        // disk.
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
        // The old file still exists while its replacement is written, so the two cannot share an
        // inode, whereas writing in place would keep the number. Compare across a single write
        // only: after two replacements the first number is free again and may be reused.
        QVERIFY(inode(path) != first);
        // Hidden files are listed as well, so a leftover temporary file with a leading dot would
        // show up.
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
        // This store set nothing itself, so the comparison has to be with the content loaded from
        // disk. Removing an absent key counts as no change too.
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
            // Batches close by leaving their scope. At the checks on the file below, inner has
            // already closed with c added and a removed, yet the bytes and the inode are the old
            // ones, while value() returns the new 4 from memory.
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
        // From a = 1 and b = 2, the batch added c = 3, removed a and set b to 4.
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
        // With a umask of 0 the system takes no permission bits away, so the modes 0600 and 0700
        // must come from the store itself. The umask belongs to the whole process, so it is put
        // back right after the write.
        const mode_t oldMask = ::umask(0);
        {
            JsonFileUserDefaults defaults(path);
            defaults.setValue(QStringLiteral("provider"), QStringLiteral("dictra"));
        }
        ::umask(oldMask);
        // The mask drops the file type bits. A failing stat() gives 07777, which equals none of
        // the expected modes, so a missing file or folder fails the checks.
        const auto mode = [](const QString &p) {
            struct stat info
            {
            };
            return ::stat(QFile::encodeName(p).constData(), &info) == 0 ? info.st_mode & 07777
                                                                        : mode_t(07777);
        };
        QCOMPARE(mode(path), mode_t(0600));
        QCOMPARE(mode(folder), mode_t(0700));
        QCOMPARE(mode(dir.path() + QStringLiteral("/config")), mode_t(0700));
    }

    // Rows hold the file as the user leaves it after this run stored language en and provider
    // dictra; the run then sets the language to zh. That key ends as zh whatever the disk says,
    // and the others follow the disk: openRouter replaces dictra, while fr gives way to zh.
    void keysChangedOnDiskAreTakenIn_data()
    {
        QTest::addColumn<QByteArray>("edited");
        QTest::addColumn<QJsonObject>("expected");
        const QString language = QStringLiteral("appLanguage");
        const QString provider = QStringLiteral("provider");
        QTest::addRow("a key added on disk")
            << QByteArray(R"({"appLanguage": "en", "provider": "dictra", "linuxFnKey": "F13"})")
            << QJsonObject { { language, QStringLiteral("zh") }, { provider, QStringLiteral("dictra") },
                   { QStringLiteral("linuxFnKey"), QStringLiteral("F13") } };
        QTest::addRow("a key changed on disk")
            << QByteArray(R"({"appLanguage": "en", "provider": "openRouter"})")
            << QJsonObject { { language, QStringLiteral("zh") }, { provider, QStringLiteral("openRouter") } };
        // A missing key counts as an edit as well: this run stored provider earlier but has not
        // changed it since, so the removal stands.
        QTest::addRow("a key removed on disk")
            << QByteArray(R"({"appLanguage": "en"})") << QJsonObject { { language, QStringLiteral("zh") } };
        QTest::addRow("the key this run changes, changed on disk too")
            << QByteArray(R"({"appLanguage": "fr", "provider": "dictra"})")
            << QJsonObject { { language, QStringLiteral("zh") }, { provider, QStringLiteral("dictra") } };
    }
    // The user edits the file while the program runs: the next change keeps the edit, except
    // where the program changed the same key, and says it merged.
    void keysChangedOnDiskAreTakenIn()
    {
        QFETCH(QByteArray, edited);
        QFETCH(QJsonObject, expected);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        LogCapture log;
        JsonFileUserDefaults defaults(path);
        defaults.setValue(QStringLiteral("appLanguage"), QStringLiteral("en"));
        defaults.setValue(QStringLiteral("provider"), QStringLiteral("dictra"));

        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(edited);
        // Closing flushes the edit, which must be on disk before the next setter makes the store
        // look at the file again.
        file.close();
        defaults.setValue(QStringLiteral("appLanguage"), QStringLiteral("zh"));

        QCOMPARE(objectIn(path), expected);
        // Memory has to take in the merge too, or the store would go on with values that differ
        // from its file.
        QCOMPARE(defaults.snapshot(), expected);
        QVERIFY2(log.contains(QStringLiteral(
                     "[UserDefaults] Merged the changes made to 'defaults.json' on disk since it was read")),
            qPrintable(log.lines().join(u'\n')));
    }

    // The test body matches the target strings by name: any it does not know gets a plain file of
    // the user, linked directly. writtenThrough says whether changes reach the linked file or stay
    // in memory.
    void aLinkedSettingsFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("writtenThrough");
        QTest::addRow("a file of the user elsewhere") << QStringLiteral("file") << true;
        QTest::addRow("a link to a link to a file of the user") << QStringLiteral("link to file") << true;
        QTest::addRow("a dangling link") << QStringLiteral("nothing") << false;
        QTest::addRow("a folder") << QStringLiteral("folder") << false;
        // Only the superuser can give a file to somebody else.
        if (::geteuid() == 0)
            QTest::addRow("a file of another user") << QStringLiteral("foreign file") << false;
    }
    // A dotfile manager links the settings file to its own copy: changes reach that copy and the
    // link stays. Any other link is left as it is, and the settings stay in memory.
    void aLinkedSettingsFile()
    {
        QFETCH(QString, target);
        QFETCH(bool, writtenThrough);
        QTemporaryDir dir;
        QTemporaryDir elsewhere;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        const QString real = elsewhere.path() + QStringLiteral("/dictra.json");
        if (target == QLatin1String("folder")) {
            QVERIFY(QDir().mkpath(real));
        } else if (target != QLatin1String("nothing")) {
            writeFile(real, R"({"provider": "bailian"})");
            // The superuser can read and write this file whoever owns it, so a refusal here has to
            // rest on the owner and not on a failed open.
            if (target == QLatin1String("foreign file"))
                QCOMPARE(::chown(QFile::encodeName(real).constData(), 65534, 65534), 0);
        }
        // Two hops: defaults.json points to middle.json and that to dictra.json. The change must
        // arrive in the last one, while the first link must go on naming middle.json.
        if (target == QLatin1String("link to file")) {
            QVERIFY(QFile::link(real, elsewhere.path() + QStringLiteral("/middle.json")));
            QVERIFY(QFile::link(elsewhere.path() + QStringLiteral("/middle.json"), path));
        } else {
            QVERIFY(QFile::link(real, path));
        }
        const QString linkTarget = QFile::symLinkTarget(path);
        const QByteArray before = readFile(real);

        LogCapture log;
        JsonFileUserDefaults defaults(path);
        defaults.setValue(QStringLiteral("appLanguage"), QStringLiteral("zh"));
        defaults.setValue(QStringLiteral("bluetoothKeepAlive"), true);
        QCOMPARE(
            defaults.string(QStringLiteral("appLanguage")), std::optional<QString>(QStringLiteral("zh")));

        QVERIFY(QFileInfo(path).isSymLink());
        QCOMPARE(QFile::symLinkTarget(path), linkTarget);
        if (writtenThrough) {
            QCOMPARE(objectIn(real),
                (QJsonObject { { QStringLiteral("provider"), QStringLiteral("bailian") },
                    { QStringLiteral("appLanguage"), QStringLiteral("zh") },
                    { QStringLiteral("bluetoothKeepAlive"), true } }));
            // Two changes were made, but the notice may appear only once. It names the canonical
            // path, so with a link to a link it shows the final file.
            QCOMPARE(log.lines()
                         .filter(QStringLiteral("[UserDefaults] The settings file ") + path
                             + QStringLiteral(" is a link; changes are written to the file it points to, ")
                             + QFileInfo(real).canonicalFilePath())
                         .size(),
                1);
        } else {
            QCOMPARE(readFile(real), before);
            // The foreign file does hold a provider, so its absence here shows that a refused
            // target is not even loaded.
            QVERIFY(!defaults.contains(QStringLiteral("provider")));
            QVERIFY2(
                log.contains(QStringLiteral("[UserDefaults] Ignored unreadable settings file: a link to ")),
                qPrintable(log.lines().join(u'\n')));
        }
        // Nothing else was written beside the link.
        QCOMPARE(
            QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
            QStringList { QStringLiteral("defaults.json") });
    }

    void undecodableFileIsMovedAside_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addRow("broken JSON") << QByteArray("{\"provider\": \"bailian\",");
        QTest::addRow("not an object") << QByteArray("[\"provider\"]");
        // The explicit size is needed because the content starts with a zero byte, where a length
        // taken from the string itself would stop.
        QTest::addRow("binary junk") << QByteArray("\x00\xff\x10 garbage", 12);
    }
    void undecodableFileIsMovedAside()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        writeFile(path, content);
        // Occupies the first backup name, so the store has to go on to .corrupt.1 instead of
        // overwriting the earlier backup.
        writeFile(path + QStringLiteral(".corrupt"), "an earlier one");

        JsonFileUserDefaults defaults(path);
        QVERIFY(defaults.snapshot().isEmpty());
        // Left as it is until the first write, which moves it aside first.
        QCOMPARE(readFile(path), content);
        defaults.setValue(QStringLiteral("provider"), QStringLiteral("dictra"));

        // Both unreadable files are still there, untouched; the new settings have their own file.
        QCOMPARE(readFile(path + QStringLiteral(".corrupt")), QByteArray("an earlier one"));
        QCOMPARE(readFile(path + QStringLiteral(".corrupt.1")), content);
        QCOMPARE(JsonFileUserDefaults(path).string(QStringLiteral("provider")),
            std::optional<QString>(QStringLiteral("dictra")));
    }

    // Something that cannot be read is never replaced; the run keeps its settings in memory.
    void unreadablePathIsNeverWritten()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/defaults.json");
        // Makes the settings path itself a folder with a child. It cannot be opened as a file, and
        // moving it aside or replacing it would make keep vanish from this path.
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
