// Atomic writes on a filesystem that runs full: the old file must survive. A small tmpfs is
// mounted for it; where this user may not mount one, only the cases that need it are skipped.
#include "Platform/StoreFiles.h"
#include "Platform/UserDefaults.h"
#include "TestSupport.h"
#include "Utils/AtomicFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// A 64 KiB tmpfs under a temporary folder, unmounted when it goes.
class SmallFilesystem
{
public:
    SmallFilesystem()
    {
        m_mounted
            = ::mount("tmpfs", QFile::encodeName(m_dir.path()).constData(), "tmpfs", 0, "size=64k,mode=0700")
            == 0;
        if (!m_mounted) {
            m_notAllowed = errno == EPERM || errno == EACCES;
            m_error = QString::fromLocal8Bit(std::strerror(errno));
        }
    }
    ~SmallFilesystem()
    {
        if (m_mounted)
            ::umount2(QFile::encodeName(m_dir.path()).constData(), MNT_DETACH);
    }
    bool isMounted() const { return m_mounted; }
    // The mount failed for want of the right to mount (a user, a container without it).
    bool notAllowed() const { return m_notAllowed; }
    QString error() const { return m_error; }
    QString path() const { return m_dir.path(); }

    // Takes every free byte left.
    void fill() const
    {
        QFile filler(path() + QStringLiteral("/filler"));
        if (!filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered))
            return;
        const QByteArray block(512, 'x');
        while (filler.write(block) == block.size()) { }
        while (filler.write("x", 1) == 1) { }
    }

private:
    QTemporaryDir m_dir;
    bool m_mounted = false;
    bool m_notAllowed = false;
    QString m_error;
};

// Ends the case unless the small filesystem is mounted: a skip where mounting is not allowed,
// a failure for any other reason.
#define NEEDS_MOUNTED(fs)                                                                                    \
    do {                                                                                                     \
        if (!(fs).isMounted()) {                                                                             \
            QVERIFY2((fs).notAllowed(), qPrintable((fs).error()));                                           \
            QSKIP(                                                                                           \
                qPrintable(QStringLiteral("mounting a small tmpfs is not allowed here: ") + (fs).error()));  \
        }                                                                                                    \
    } while (false)

QByteArray bigText()
{
    return QByteArray(20000, 'y');
}

// A store's writer that stops with its new content complete in the temporary file, just
// before it would take the file's place, and says so.
class StoppingStoreFiles : public StoreFiles
{
protected:
    bool shouldCommit(const QString &) override
    {
        std::puts("ready");
        std::fflush(stdout);
        ::sleep(30); // killed long before
        return false;
    }
};

// A writer that stops for good once its temporary file is complete.
int writeAndStop(const char *path)
{
    StoppingStoreFiles files;
    files.writeAtomically(QFile::decodeName(path), bigText());
    return 0;
}
} // namespace

class TestAtomicFile : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fullDiskKeepsTheOldFile()
    {
        SmallFilesystem fs;
        NEEDS_MOUNTED(fs);
        const QString path = fs.path() + QStringLiteral("/file.json");
        QString error;
        QVERIFY2(writeFileAtomically(path, "old content", &error), qPrintable(error));
        fs.fill();

        QVERIFY(!writeFileAtomically(path, bigText(), &error));
        QVERIFY(!error.isEmpty());
        QCOMPARE(readFile(path), QByteArray("old content"));
        // Small enough for the write buffer: the failure only shows when it is flushed.
        QVERIFY(!writeFileAtomically(path, "new", &error));
        QCOMPARE(readFile(path), QByteArray("old content"));
        // No temporary file stays behind.
        QCOMPARE(QDir(fs.path()).entryList(QDir::Files | QDir::Hidden),
            (QStringList { QStringLiteral("file.json"), QStringLiteral("filler") }));
    }

    void fullDiskKeepsTheSettings_data()
    {
        QTest::addColumn<QString>("then");
        QTest::addRow("room again by the next change") << QStringLiteral("change");
        QTest::addRow("room again by the quit") << QStringLiteral("quit");
        QTest::addRow("still no room at the quit") << QStringLiteral("full at quit");
    }
    // A settings change made while the disk is full stays unsaved, with the old file in place:
    // the next change writes it, and so does the quit; what cannot be written even then is said.
    void fullDiskKeepsTheSettings()
    {
        QFETCH(QString, then);
        SmallFilesystem fs;
        NEEDS_MOUNTED(fs);
        const QString path = fs.path() + QStringLiteral("/Dictra/defaults.json");
        {
            JsonFileUserDefaults defaults(path);
            defaults.setValue(QStringLiteral("provider"), QStringLiteral("openrouter"));
        }
        const QByteArray before = readFile(path);
        QVERIFY(before.contains("openrouter"));
        fs.fill();

        LogCapture log;
        JsonFileUserDefaults defaults(path);
        defaults.setValue(QStringLiteral("targetLanguage"), QStringLiteral("Deutsch"));
        defaults.setValue(QStringLiteral("wechatReplyPrompt.en"), QString::fromLatin1(bigText()));
        QCOMPARE(readFile(path), before);
        const QString failed = QStringLiteral("Failed to write the settings file 'defaults.json': ")
            + QString::fromLocal8Bit(std::strerror(ENOSPC));
        QVERIFY2(
            log.contains(QStringLiteral("[UserDefaults] ") + failed), qPrintable(log.lines().join('\n')));
        // The run keeps what was set.
        QCOMPARE(defaults.string(QStringLiteral("targetLanguage")),
            std::optional<QString>(QStringLiteral("Deutsch")));

        if (then != QLatin1String("full at quit"))
            QVERIFY(QFile::remove(fs.path() + QStringLiteral("/filler")));
        if (then == QLatin1String("change"))
            defaults.setValue(QStringLiteral("wechatReplyPrompt.en"), QStringLiteral("short"));
        else
            defaults.saveAtQuit();
        if (then == QLatin1String("full at quit")) {
            QCOMPARE(readFile(path), before);
            QVERIFY2(log.contains(
                         QStringLiteral("[UserDefaults] Unsaved at quit: the changes to the settings file "
                                        "since it was last written (")
                         + failed),
                qPrintable(log.lines().join('\n')));
            return;
        }
        const QJsonObject saved = QJsonDocument::fromJson(readFile(path)).object();
        QCOMPARE(saved.value(QStringLiteral("targetLanguage")).toString(), QStringLiteral("Deutsch"));
        QCOMPARE(saved.value(QStringLiteral("provider")).toString(), QStringLiteral("openrouter"));
        QVERIFY(log.contains(QStringLiteral(
            "[UserDefaults] Wrote the settings file 'defaults.json', which could not be written before")));
    }

    // The reason of a failed write is the system's own, whether the write came up short or
    // failed outright, for both kinds of atomic write.
    void fullDiskReportsTheSystemsReason_data()
    {
        QTest::addColumn<bool>("store");
        QTest::addColumn<qint64>("room"); // bytes freed on the full filesystem
        QTest::addRow("settings, a short write") << false << qint64(6000);
        QTest::addRow("settings, no room at all") << false << qint64(0);
        QTest::addRow("store, a short write") << true << qint64(6000);
        QTest::addRow("store, no room at all") << true << qint64(0);
    }
    void fullDiskReportsTheSystemsReason()
    {
        QFETCH(bool, store);
        QFETCH(qint64, room);
        SmallFilesystem fs;
        NEEDS_MOUNTED(fs);
        const QString path = fs.path() + QStringLiteral("/record.json");
        QString error;
        QVERIFY2(writeFileAtomically(path, "old content", &error), qPrintable(error));
        fs.fill();
        const QString filler = fs.path() + QStringLiteral("/filler");
        QVERIFY(QFile::resize(filler, QFileInfo(filler).size() - room));

        const bool written = store ? StoreFiles::real().writeAtomically(path, bigText(), &error)
                                   : writeFileAtomically(path, bigText(), &error);
        QVERIFY(!written);
        QCOMPARE(error, QString::fromLocal8Bit(std::strerror(ENOSPC)));
        QCOMPARE(readFile(path), QByteArray("old content"));
    }

    // A writer killed in the middle of its writes leaves its temporary files behind; removing
    // the stale ones takes exactly those and leaves every other file alone: the files written,
    // and the user's own whatever their names look like (backups, drafts, a killed writer of
    // another program).
    void leftoversOfAKilledWriterAreRemoved()
    {
        QTemporaryDir dir;
        const QStringList written { QStringLiteral("defaults.json"), QStringLiteral("record.json") };
        for (const QString &name : written) {
            QString error;
            QVERIFY2(writeFileAtomically(dir.filePath(name), "old content", &error), qPrintable(error));
            QProcess writer;
            writer.start(QCoreApplication::applicationFilePath(),
                { QStringLiteral("--write-and-stop"), dir.filePath(name) });
            QVERIFY(writer.waitForReadyRead(30000));
            QCOMPARE(writer.readAllStandardOutput(), QByteArray("ready\n"));
            writer.kill();
            QVERIFY(writer.waitForFinished(30000));
        }
        const QStringList foreign { QStringLiteral("defaults.json.backup"),
            QStringLiteral("notes.json.draft1"), QStringLiteral("reply_sessions.json.orig12"),
            QStringLiteral("record.json.Ab12Cd"), QStringLiteral("notes.json.bak"),
            QStringLiteral(".record.json.dictra-tmp.ABC12"),
            QStringLiteral(".record.json.dictra-tmp.ABC1234"),
            QStringLiteral("record.json.dictra-tmp.ABC123"), QStringLiteral(".dictra-tmp.ABC123") };
        for (const QString &name : foreign)
            QVERIFY(writeFileAtomically(dir.filePath(name), "theirs", nullptr));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral(".folder.json.dictra-tmp.ABC123")));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("notes.json.bak")),
            dir.filePath(QStringLiteral(".link.json.dictra-tmp.ABC123"))));
        // A file of the writer's form that is also known under another name is someone's file.
        QCOMPARE(
            ::link(QFile::encodeName(dir.filePath(QStringLiteral("notes.json.draft1"))).constData(),
                QFile::encodeName(dir.filePath(QStringLiteral(".notes.json.dictra-tmp.Zz99Yy"))).constData()),
            0);
        const QStringList before
            = QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QStringList leftovers = before.filter(
            QRegularExpression(QStringLiteral("^\\.(defaults|record)\\.json\\.dictra-tmp\\.\\w{6}$")));
        QCOMPARE(leftovers.size(), 2);
        for (const QString &name : leftovers)
            QCOMPARE(QFileInfo(dir.filePath(name)).size(), bigText().size());

        QCOMPARE(removeStaleTemporaryFiles(dir.path()), leftovers);
        QStringList after = before;
        for (const QString &name : leftovers)
            after.removeOne(name);
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), after);
        for (const QString &name : written)
            QCOMPARE(readFile(dir.filePath(name)), QByteArray("old content"));
    }

    void newFilesGetTheGivenPermissions()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + QStringLiteral("/private");
        QString error;
        QVERIFY(writeFileAtomically(
            path, "x", &error, { .permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner }));
        struct stat info
        {
        };
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        // A wider file that is replaced comes out narrowed too.
        QVERIFY(QFile::setPermissions(
            path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        QVERIFY(writeFileAtomically(
            path, "y", &error, { .permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner }));
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(readFile(path), QByteArray("y"));
    }
};

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    if (argc == 3 && qstrcmp(argv[1], "--write-and-stop") == 0)
        return writeAndStop(argv[2]);
    TestAtomicFile test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_AtomicFile.moc"
