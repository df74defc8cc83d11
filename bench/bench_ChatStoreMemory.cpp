// The chat store at 5,000 contacts: its resident memory over the bytes of text it holds, and how
// long the main thread is kept from its events while the store starts.
//
// "Text it holds": the UTF-8 bytes of every text of the contact files (names, keys, application
// names, and each message's sender, time and content), that is the history the store serves
// (text_MiB). The store keeps each contact's list entry in memory and reads a contact's messages
// from its file when they are asked for, so its memory is measured twice: after the start
// (start_*) and after the messages of 50 contacts were opened (opened_*), the larger of the two
// giving store_memory_ratio. Beside it, kept_text_MiB is the text actually kept in memory after
// the 50 were opened (each contact's name, key, application name and last message, and the
// messages of the contacts still held), and resident_over_kept its ratio.
//
// The main thread runs its event loop while the store reads in the background, with a timer
// every millisecond: start_block_ms is the longest the loop waited between two ticks (wall time,
// including the store's construction and its taking over of the read contacts), start_busy_ms
// the most processor time the main thread spent between two ticks (what a busy machine cannot
// inflate).
#include "Headline.h"
#include "Platform/Clock.h"
#include "Platform/StoreFiles.h"
#include "Services/WeChat/ChatStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <fstream>

namespace {

constexpr int kOpened = 50;

double residentBytes()
{
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

double threadCpuMs()
{
    timespec ts {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

double utf8(const QString &text)
{
    return double(text.toUtf8().size());
}

void memory(benchmark::State &state)
{
    const int contacts = int(state.range(0));
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("chats"));
    double textBytes = 0;
    QList<ChatContact> written;
    written.reserve(contacts);
    const QDateTime base(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < contacts; ++i) {
        ChatContact c;
        c.id = QUuid::createUuid();
        c.name = QStringLiteral("联系人 %1").arg(i);
        c.conversationKey = QStringLiteral("wx:%1").arg(i);
        c.appName = QStringLiteral("WeChat");
        c.lastUpdated = base.addSecs(-60 * i);
        for (int m = 0; m < 20; ++m) {
            const QString content = QStringLiteral("第 %1 条消息，周末一起去爬山吗？message %2 of contact %3")
                                        .arg(m)
                                        .arg(m)
                                        .arg(i);
            const QString time = QStringLiteral("%1:%2").arg(9 + m / 6).arg(m % 60, 2, 10, QLatin1Char('0'));
            const QString sender = m % 2 ? QStringLiteral("me") : c.name;
            c.messages.append(
                WeChatMessage::make(sender, content, time, MessageType::text, c.lastUpdated.addSecs(m)));
            textBytes += utf8(content) + utf8(time) + utf8(sender);
        }
        textBytes += utf8(c.name) + utf8(c.conversationKey) + utf8(c.appName);
        QFile f(dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(c));
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
        // The list only needs what identifies each contact again.
        c.messages = { c.messages.last() };
        written.append(c);
    }

    double atStart = 0;
    double opened = 0;
    double keptText = 0;
    double blockMs = 0;
    double busyMs = 0;
    for (auto _ : state) {
        const double before = residentBytes();

        QElapsedTimer wall;
        double lastTick = 0;
        double lastBusy = threadCpuMs();
        QTimer tick;
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const double now = double(wall.nsecsElapsed()) / 1e6;
            const double cpu = threadCpuMs();
            blockMs = std::max(blockMs, now - lastTick);
            busyMs = std::max(busyMs, cpu - lastBusy);
            lastTick = now;
            lastBusy = cpu;
        });
        tick.start();
        wall.start();
        auto store = std::make_unique<ChatStore>(
            dir.path(), Clock::system(), StoreFiles::real(), ChatStore::Loading::inBackground);
        QEventLoop loop;
        QObject::connect(store.get(), &ChatStore::contactsChanged, &loop, [&] {
            // One more tick after the store was taken over.
            QTimer::singleShot(5, &loop, &QEventLoop::quit);
        });
        loop.exec();
        tick.stop();
        if (store->contacts().size() != contacts)
            state.SkipWithError("not every contact was loaded");
        atStart = residentBytes() - before;

        keptText = 0;
        for (const ChatContact &c : store->contacts())
            keptText
                += utf8(c.name) + utf8(c.conversationKey) + utf8(c.appName) + utf8(store->lastMessage(c));
        QList<QList<WeChatMessage>> shown;
        for (int i = 0; i < kOpened; ++i) {
            const ChatContact &c = written.at(i * (contacts / kOpened));
            shown.append(store->getMessages(c.name, c.conversationKey));
        }
        // The views let go of what they showed; the store keeps the contacts it holds.
        for (qsizetype i = shown.size() - ChatStore::HeldContacts; i < shown.size(); ++i) {
            for (const WeChatMessage &m : shown.at(i))
                keptText += utf8(m.content) + utf8(m.time) + utf8(m.sender);
        }
        shown.clear();
        opened = residentBytes() - before;
    }
    const double mib = 1024.0 * 1024.0;
    state.counters["text_MiB"] = textBytes / mib;
    state.counters["start_resident_MiB"] = atStart / mib;
    state.counters["opened_resident_MiB"] = opened / mib;
    state.counters["start_memory_ratio"] = atStart / textBytes;
    state.counters["opened_memory_ratio"] = opened / textBytes;
    state.counters["store_memory_ratio"] = std::max(atStart, opened) / textBytes;
    state.counters["kept_text_MiB"] = keptText / mib;
    state.counters["resident_over_kept"] = std::max(atStart, opened) / keptText;
    state.counters["start_block_ms"] = blockMs;
    state.counters["start_busy_ms"] = busyMs;
}
BENCHMARK(memory)->Name("BM_ChatStoreMemory")->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!BenchHeadline::run(argc, argv, { { "store_memory_ratio", 1.5 } }))
        return 1;
    benchmark::Shutdown();
    return 0;
}
