// What stands where a store (or the settings) keeps a file is read only when it is a regular file
// within the size bound, never through a link and without waiting on a FIFO: the stores start at
// once whatever stands there, and leave it as it is, also when they save.
#include "Platform/StoreFiles.h"
#include "Platform/UserDefaults.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "StoreClock.h"
#include "Utils/Log.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 StartBoundMs = 10000;

// What an entry is, without following a link, and enough of what it holds to see any change:
// its kind, size and first bytes, a link's target and what that holds, a folder's names.
QByteArray fingerprint(const QString &path)
{
    struct stat info
    {
    };
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return "missing";
    QByteArray print = QByteArray::number(info.st_mode, 8) + ' ' + QByteArray::number(qint64(info.st_size));
    if (S_ISLNK(info.st_mode)) {
        const QString target = QFile::symLinkTarget(path);
        print += ' ' + QFile::encodeName(target);
        if (QFileInfo(target).isFile() && !target.startsWith(QLatin1String("/dev/")))
            print += ' ' + fingerprint(target);
    } else if (S_ISDIR(info.st_mode)) {
        print += ' '
            + QDir(path)
                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot)
                  .join(u',')
                  .toUtf8();
    } else if (S_ISREG(info.st_mode)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            print += ' ' + file.read(4096);
        print
            += ' ' + QByteArray::number(info.st_mtim.tv_sec) + '.' + QByteArray::number(info.st_mtim.tv_nsec);
    }
    return print;
}

// Opens a FIFO for writing once the bound has passed without done(): a reader that waits on it
// then gets its end, so that a store that would block comes back and the test can fail.
class FifoWatchdog
{
public:
    explicit FifoWatchdog(const QString &path)
        : m_thread([this, native = QFile::encodeName(path)] {
            std::unique_lock lock(m_mutex);
            if (m_done.wait_for(
                    lock, std::chrono::milliseconds(StartBoundMs * 2), [this] { return m_finished; }))
                return;
            const int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        })
    { }
    ~FifoWatchdog() { done(); }
    void done()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_finished = true;
        }
        m_done.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_done;
    bool m_finished = false;
    std::thread m_thread;
};

} // namespace

class tst_StoreFiles : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void somethingElseInAStoreFilesPlace_data();
    void somethingElseInAStoreFilesPlace();

private:
    QStringList m_log;
};

void tst_StoreFiles::init()
{
    m_log.clear();
    Log::setSink([this](const QString &line) { m_log.append(line); });
}

void tst_StoreFiles::cleanup()
{
    Log::setSink({});
}

void tst_StoreFiles::somethingElseInAStoreFilesPlace_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("logged");
    const QList<std::pair<QString, QString>> files {
        { QStringLiteral("chats/Bob.json"), QStringLiteral("[ChatStore] Skipped ") },
        { QStringLiteral("reply_sessions.json"),
            QStringLiteral("[ReplySessionStore] Ignored unreadable history file: ") },
        { QStringLiteral("chat_app_templates.json"),
            QStringLiteral("[ChatAppTemplateStore] Ignored unreadable template file: ") },
        { QStringLiteral("config/Dictra/defaults.json"),
            QStringLiteral("[UserDefaults] Ignored unreadable settings file: ") },
    };
    for (const auto &[file, logged] : files) {
        for (const char *kind : { "a FIFO", "a folder", "an oversized file", "a link to /dev/zero",
                 "a link to a file elsewhere" }) {
            // A link from the settings file to a file of the user is written through (its own test).
            if (file.startsWith(QLatin1String("config/"))
                && kind == std::string_view("a link to a file elsewhere"))
                continue;
            QTest::addRow("%s, %s", qPrintable(file), kind) << file << QString::fromLatin1(kind) << logged;
        }
    }
}

// A FIFO would block the start for good, /dev/zero would fill the memory, a link would let a
// save replace or tighten a file outside the data folder.
void tst_StoreFiles::somethingElseInAStoreFilesPlace()
{
    QFETCH(QString, file);
    QFETCH(QString, kind);
    QFETCH(QString, logged);
    QTemporaryDir root;
    QTemporaryDir elsewhere;
    QVERIFY(root.isValid() && elsewhere.isValid());
    const QString path = root.filePath(file);
    QVERIFY(QDir().mkpath(QFileInfo(path).path()));
    const QByteArray native = QFile::encodeName(path);
    if (kind == QLatin1String("a FIFO")) {
        QCOMPARE(::mkfifo(native.constData(), 0600), 0);
    } else if (kind == QLatin1String("a folder")) {
        QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    } else if (kind == QLatin1String("an oversized file")) {
        QFile big(path);
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.write("[]") == 2);
        QVERIFY(big.resize(StoreFiles::SizeLimit + 1));
    } else if (kind == QLatin1String("a link to /dev/zero")) {
        QVERIFY(QFile::link(QStringLiteral("/dev/zero"), path));
    } else {
        const QString target = elsewhere.filePath(QStringLiteral("precious.json"));
        QFile precious(target);
        QVERIFY(precious.open(QIODevice::WriteOnly));
        precious.write(file.startsWith(QLatin1String("reply")) ? "[]" : "{}");
        precious.close();
        QVERIFY(precious.setPermissions(
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
        QVERIFY(QFile::link(target, path));
    }
    const QByteArray before = fingerprint(path);

    StoreClock clock;
    QElapsedTimer timer;
    timer.start();
    std::optional<FifoWatchdog> watchdog;
    if (kind == QLatin1String("a FIFO"))
        watchdog.emplace(path);
    ChatStore chats(root.path(), clock, StoreFiles::real());
    ReplySessionStore sessions(root.path(), StoreFiles::real());
    ChatAppTemplateStore templates(root.path(), clock, StoreFiles::real());
    JsonFileUserDefaults settings(root.filePath(QStringLiteral("config/Dictra/defaults.json")));
    const qint64 took = timer.elapsed();
    watchdog.reset();
    QVERIFY2(took < StartBoundMs, qPrintable(QStringLiteral("the stores took %1 ms to start").arg(took)));
    QCOMPARE(fingerprint(path), before);
    QVERIFY2(!m_log.filter(logged).isEmpty(), qPrintable(m_log.join(u'\n')));

    // A change in each store is kept in memory, and what stands there stays as it is.
    chats.addMessages({ WeChatMessage::make(QStringLiteral("me"), QStringLiteral("hi"), QString(),
                          MessageType::text, clock.now()) },
        QStringLiteral("Bob"));
    ReplySession session;
    session.id = QUuid::createUuid();
    session.timestamp = clock.now();
    session.contactName = QStringLiteral("Bob");
    sessions.add(session);
    templates.updateTemplate(QString(), QStringLiteral("App"), QStringLiteral("u"), QStringLiteral("r"));
    settings.setValue(QStringLiteral("appLanguage"), QStringLiteral("zh"));
    settings.saveAtQuit();
    QCOMPARE(fingerprint(path), before);
    QCOMPARE(chats.getMessages(QStringLiteral("Bob")).size(), 1);
    QCOMPARE(sessions.sessions().size(), 1);
    QVERIFY(templates.isCustomized(QString(), QStringLiteral("App")));
    QCOMPARE(settings.string(QStringLiteral("appLanguage")), std::optional<QString>(QStringLiteral("zh")));
}

QTEST_GUILESS_MAIN(tst_StoreFiles)
#include "tst_StoreFiles.moc"
