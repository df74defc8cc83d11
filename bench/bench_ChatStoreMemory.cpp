// The chat store's resident memory at 5,000 contacts over the bytes of text it holds.

#include "Services/WeChat/ChatStore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <fstream>

namespace {

double residentBytes()
{
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    statm >> pages >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE));
}

void memory(benchmark::State &state)
{
    const int contacts = int(state.range(0));
    QTemporaryDir dir;
    QDir(dir.path()).mkpath(QStringLiteral("chats"));
    double textBytes = 0;
    const QDateTime base(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
    for (int i = 0; i < contacts; ++i) {
        ChatContact c;
        c.id = QUuid::createUuid();
        c.name = QStringLiteral("联系人 %1").arg(i);
        c.conversationKey = QStringLiteral("wx:%1").arg(i);
        c.appName = QStringLiteral("WeChat");
        c.lastUpdated = base.addSecs(-60 * i);
        for (int m = 0; m < 20; ++m) {
            const QString content = QStringLiteral("第 %1 条消息，周末一起去爬山吗？message %2 of contact %3").arg(m).arg(m).arg(i);
            const QString time = QStringLiteral("%1:%2").arg(9 + m / 6).arg(m % 60, 2, 10, QLatin1Char('0'));
            const QString sender = m % 2 ? QStringLiteral("me") : c.name;
            c.messages.append(WeChatMessage::make(sender, content, time, MessageType::text, c.lastUpdated.addSecs(m)));
            textBytes += content.toUtf8().size() + time.toUtf8().size() + sender.toUtf8().size();
        }
        textBytes += c.name.toUtf8().size() + c.conversationKey.toUtf8().size() + c.appName.toUtf8().size();
        QFile f(dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(c));
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
    }
    double grown = 0;
    for (auto _ : state) {
        const double before = residentBytes();
        auto store = std::make_unique<ChatStore>(dir.path());
        benchmark::DoNotOptimize(store->contacts().size());
        grown = residentBytes() - before;
    }
    state.counters["text_MiB"] = textBytes / (1024.0 * 1024.0);
    state.counters["resident_MiB"] = grown / (1024.0 * 1024.0);
    state.counters["store_memory_ratio"] = grown / textBytes;
}
BENCHMARK(memory)->Name("BM_ChatStoreMemory")->Arg(5000)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
