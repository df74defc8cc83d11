// The chat store at the size a long-time user reaches: loading 1,000 contact files at start (of
// ASCII texts, and of Chinese ones), and adding a batch of 50 messages to a conversation of 5,000
// in a store of 1,000 contacts.
//
// Each benchmark runs its floor in the same iteration and reports both, with the ratio (the
// store's time over the floor's) as a counter whose name ends in "_ratio":
// - loading: reading and parsing the same files with QJsonDocument (load_ratio);
// - the first add after start: reading, parsing, serialising and atomically writing that one
//   contact file, the least a store that keeps each contact in one JSON file and has not read
//   it yet can do (add_ratio);
// - repeated adds, where the store already holds the conversation: encoding the conversation
//   with the batch added, from records held in memory, and writing it atomically; no reading
//   (add_ratio).
// The files live on a memory file system where there is one, so the figures are the program's
// work rather than the disk's. Times are the process's CPU time (all threads: the store may read
// on a thread of its own), so that a busy machine does not skew the ratios; wall times are
// reported beside them, and so are the page faults each side took: touching fresh memory is a
// large part of loading, and every load starts on memory given back to the system, as a start-up
// does. Nothing here is a pass/fail check; the store logs one line per
// batch on standard output.
#include "Headline.h"
#include "Platform/StoreFiles.h"
#include "Services/WeChat/ChatStore.h"

#include "Platform/Clock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

namespace {

// Wall and process CPU time together, and the page faults the process has taken (all threads).
struct Stamp
{
    std::chrono::steady_clock::time_point wall;
    std::chrono::nanoseconds cpu;
    long faults = 0;

    static Stamp now()
    {
        timespec ts {};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        return { std::chrono::steady_clock::now(),
            std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec),
            usage.ru_minflt + usage.ru_majflt };
    }
};

struct Span
{
    std::chrono::nanoseconds wall {};
    std::chrono::nanoseconds cpu {};
    long faults = 0;

    void add(const Stamp &from, const Stamp &to)
    {
        wall += std::chrono::duration_cast<std::chrono::nanoseconds>(to.wall - from.wall);
        cpu += to.cpu - from.cpu;
        faults += to.faults - from.faults;
    }
};

constexpr int kContacts = 1000;
constexpr int kLongConversation = 5000;
constexpr int kBatch = 50;
const QString kLongName = QStringLiteral("Long conversation");

double peakMemoryMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

double ms(std::chrono::nanoseconds d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// floor_<what>_ms, <name>_ms (CPU, per iteration), <name>_wall_ms and the floor's, the page
// faults of each (<name>_faults, per iteration), and <name>_ratio (CPU time over the floor's CPU
// time).
void report(
    benchmark::State &state, const char *floorName, const Span &floor, const char *name, const Span &ours)
{
    const double n = double(state.iterations());
    const std::string own(name);
    state.counters[std::string("floor_") + floorName + "_ms"] = ms(floor.cpu) / n;
    state.counters[std::string("floor_") + floorName + "_wall_ms"] = ms(floor.wall) / n;
    state.counters[own + "_ms"] = ms(ours.cpu) / n;
    state.counters[own + "_wall_ms"] = ms(ours.wall) / n;
    state.counters[std::string("floor_") + floorName + "_faults"] = double(floor.faults) / n;
    state.counters[own + "_faults"] = double(ours.faults) / n;
    state.counters[own + "_ratio"] = ms(ours.cpu) / std::max(ms(floor.cpu), 1e-9);
    state.counters["peak_MiB"] = peakMemoryMiB();
}

std::unique_ptr<QTemporaryDir> makeFolder()
{
    const QString shm = QStringLiteral("/dev/shm");
    auto dir = QFileInfo(shm).isWritable()
        ? std::make_unique<QTemporaryDir>(shm + QStringLiteral("/bench-chats-XXXXXX"))
        : std::make_unique<QTemporaryDir>();
    QDir().mkpath(dir->path() + QStringLiteral("/chats"));
    return dir;
}

enum class Script { ascii, cjk };

QList<WeChatMessage> messages(int count, int offset = 0, Script script = Script::ascii)
{
    QList<WeChatMessage> list;
    list.reserve(count);
    const QDateTime base = QDateTime(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC);
    for (int i = offset; i < offset + count; ++i) {
        list.append(WeChatMessage::make(i % 2 ? QStringLiteral("me") : QStringLiteral("other"),
            script == Script::cjk ? QStringLiteral("第%1条消息，内容是一段普通的中文文字").arg(i)
                                  : QStringLiteral("message number %1 with some ordinary text").arg(i),
            QStringLiteral("%1:%2").arg(i / 60).arg(i % 60), MessageType::text, base.addSecs(i)));
    }
    return list;
}

ChatContact makeContact(int index, const QString &name, int messageCount, Script script = Script::ascii)
{
    ChatContact contact;
    contact.id = QUuid::createUuid();
    contact.name = name;
    contact.conversationKey = QStringLiteral("chat:com.example.chat:") + name.toLower();
    contact.appName = QStringLiteral("Chat");
    contact.appBundleID = QStringLiteral("com.example.chat");
    contact.messages = messages(messageCount, 0, script);
    contact.lastUpdated = QDateTime(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC).addSecs(-index);
    return contact;
}

QString writeContact(const QString &root, const ChatContact &contact)
{
    const QString path = root + QStringLiteral("/chats/") + ChatStore::storageFilename(contact);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(QJsonDocument(contact.toJson()).toJson(QJsonDocument::Compact));
    return path;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The floor of loading: every contact file of the folder read and parsed.
qsizetype parseAll(const QString &root)
{
    const QDir dir(root + QStringLiteral("/chats"));
    qsizetype parsed = 0;
    for (const QFileInfo &entry : dir.entryInfoList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
        if (!entry.fileName().endsWith(QLatin1String(".json")))
            continue;
        const QJsonDocument document = QJsonDocument::fromJson(readFile(entry.filePath()));
        parsed += document.isObject();
    }
    return parsed;
}

// The floor of adding: the one contact file read, parsed, serialised and written the way every
// store file is written (atomically, the bytes checked before the commit).
bool rewrite(const QString &path)
{
    const QJsonDocument document = QJsonDocument::fromJson(readFile(path));
    return StoreFiles::real().writeAtomically(path, document.toJson(QJsonDocument::Compact));
}

// Opens the store as the application does (reading in the background) and waits until every
// contact is there. Returns the wall time the calling thread spent in the constructor.
std::chrono::nanoseconds openStore(std::unique_ptr<ChatStore> &store, const QString &root)
{
    const auto start = std::chrono::steady_clock::now();
    store = std::make_unique<ChatStore>(
        root, Clock::system(), StoreFiles::real(), ChatStore::Loading::inBackground);
    const auto opened = std::chrono::steady_clock::now();
    store->waitUntilLoaded();
    benchmark::DoNotOptimize(store->contacts().size());
    return opened - start;
}

// Start-up: 1,000 contacts of 200 messages each, their texts ASCII (cjk:0) or Chinese (cjk:1).
void BM_LoadAll(benchmark::State &state)
{
    const int perContact = int(state.range(0));
    const Script script = state.range(1) ? Script::cjk : Script::ascii;
    const auto dir = makeFolder();
    for (int c = 0; c < kContacts; ++c)
        writeContact(dir->path(), makeContact(c, QStringLiteral("Contact %1").arg(c), perContact, script));

    Span floor, load;
    std::chrono::nanoseconds startUp {};
    for (auto _ : state) {
        const Stamp t0 = Stamp::now();
        benchmark::DoNotOptimize(parseAll(dir->path()));
        const Stamp t1 = Stamp::now();
        std::unique_ptr<ChatStore> store;
        startUp += openStore(store, dir->path());
        const Stamp t2 = Stamp::now();
        if (store->contacts().size() != kContacts)
            state.SkipWithError("not every contact was loaded");
        floor.add(t0, t1);
        load.add(t1, t2);
        // A start-up finds no pages left over from an earlier load: give the freed records'
        // memory back, so every load pays for touching fresh memory as a start-up does, and
        // not only when the allocator happens to have returned it by itself.
        store.reset();
        malloc_trim(0);
    }
    report(state, "parse", floor, "load", load);
    // What start-up waits for: making the store, before the contacts have been read.
    state.counters["startup_wall_ms"] = ms(startUp) / double(state.iterations());
}
BENCHMARK(BM_LoadAll)
    ->Args({ 200, 0 })
    ->Args({ 200, 1 })
    ->ArgNames({ "messages", "cjk" })
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

// A folder of 999 contacts of 20 messages and one conversation of 5,000.
struct AddFixture
{
    std::unique_ptr<QTemporaryDir> dir = makeFolder();
    QString longPath;
    QByteArray longBytes;
    ChatContact longContact = makeContact(0, kLongName, kLongConversation);

    AddFixture()
    {
        for (int c = 1; c < kContacts; ++c)
            writeContact(dir->path(), makeContact(c, QStringLiteral("Contact %1").arg(c), 20));
        longPath = writeContact(dir->path(), longContact);
        longBytes = readFile(longPath);
    }
    void resetLongConversation() const
    {
        QFile file(longPath);
        if (!file.open(QIODevice::WriteOnly) || file.write(longBytes) != longBytes.size())
            qFatal("cannot reset %s", qPrintable(longPath));
    }
};

// The first batch after start, the usual case: one reply per conversation now and then. The
// store is opened (not timed) on the folder with the conversation at 5,000 messages.
void BM_FirstAddAfterStart(benchmark::State &state)
{
    const AddFixture fixture;
    const QString key = QStringLiteral("chat:com.example.chat:") + kLongName.toLower();
    const QList<WeChatMessage> batch = messages(kBatch, kLongConversation);
    Span floor, add;
    for (auto _ : state) {
        state.PauseTiming();
        fixture.resetLongConversation();
        std::unique_ptr<ChatStore> store;
        openStore(store, fixture.dir->path());
        state.ResumeTiming();

        const Stamp t0 = Stamp::now();
        store->addMessages(batch, kLongName, { .conversationKey = key });
        const Stamp t1 = Stamp::now();
        state.PauseTiming();
        fixture.resetLongConversation();
        state.ResumeTiming();
        const Stamp t2 = Stamp::now();
        benchmark::DoNotOptimize(rewrite(fixture.longPath));
        const Stamp t3 = Stamp::now();
        add.add(t0, t1);
        floor.add(t2, t3);
        state.PauseTiming();
        store.reset();
        state.ResumeTiming();
    }
    report(state, "rewrite", floor, "add", add);
}
BENCHMARK(BM_FirstAddAfterStart)->Unit(benchmark::kMillisecond)->Iterations(10);

// Batch after batch into the same conversation, from 5,000 messages on.
void BM_RepeatedAdds(benchmark::State &state)
{
    const AddFixture fixture;
    const QString key = QStringLiteral("chat:com.example.chat:") + kLongName.toLower();
    std::unique_ptr<ChatStore> store;
    openStore(store, fixture.dir->path());
    // The floor's own copy of the conversation, held in memory as the store holds it, written
    // beside the store's folder.
    ChatContact held = fixture.longContact;
    const QString floorPath = fixture.dir->path() + QStringLiteral("/floor.json");
    int next = kLongConversation;
    Span floor, add;
    for (auto _ : state) {
        const QList<WeChatMessage> batch = messages(kBatch, next);
        next += kBatch;
        const Stamp t0 = Stamp::now();
        store->addMessages(batch, kLongName, { .conversationKey = key });
        const Stamp t1 = Stamp::now();
        held.messages.append(batch);
        benchmark::DoNotOptimize(StoreFiles::real().writeAtomically(
            floorPath, QJsonDocument(held.toJson()).toJson(QJsonDocument::Compact)));
        const Stamp t2 = Stamp::now();
        add.add(t0, t1);
        floor.add(t1, t2);
    }
    report(state, "encode_write", floor, "add", add);
}
BENCHMARK(BM_RepeatedAdds)->Unit(benchmark::kMillisecond)->Iterations(20);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!BenchHeadline::run(argc, argv, { { "load_ratio", 2.0 }, { "add_ratio", 2.0 } }))
        return 1;
    benchmark::Shutdown();
    return 0;
}
