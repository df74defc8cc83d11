// Loading every contact file at start, and adding a batch of messages to a long conversation
// at several sizes. Reports time and the process's peak memory; nothing here is a pass/fail
// check. The store logs one line per batch on standard output.
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/StoreFiles.h"

#include "Platform/Clock.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/resource.h>

namespace {

double peakMemoryMiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

QList<WeChatMessage> messages(int count, int offset = 0)
{
    QList<WeChatMessage> list;
    list.reserve(count);
    const QDateTime base = QDateTime::currentDateTimeUtc();
    for (int i = offset; i < offset + count; ++i) {
        list.append(WeChatMessage::make(i % 2 ? QStringLiteral("me") : QStringLiteral("other"),
            QStringLiteral("message number %1 with some ordinary text").arg(i),
            QStringLiteral("%1:%2").arg(i / 60).arg(i % 60), MessageType::text, base.addSecs(i)));
    }
    return list;
}

void BM_LoadAll(benchmark::State &state)
{
    const int contacts = int(state.range(0));
    const int perContact = int(state.range(1));
    QTemporaryDir dir;
    QDir().mkpath(dir.path() + QStringLiteral("/chats"));
    for (int c = 0; c < contacts; ++c) {
        ChatContact contact;
        contact.id = QUuid::createUuid();
        contact.name = QStringLiteral("Contact %1").arg(c);
        contact.conversationKey = QStringLiteral("chat:com.example.chat:contact %1").arg(c);
        contact.messages = messages(perContact);
        contact.lastUpdated = QDateTime::currentDateTimeUtc().addSecs(-c);
        QFile file(dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(contact));
        file.open(QIODevice::WriteOnly);
        file.write(QJsonDocument(contact.toJson()).toJson(QJsonDocument::Compact));
    }
    for (auto _ : state) {
        ChatStore store(dir.path(), Clock::system(), StoreFiles::real());
        benchmark::DoNotOptimize(store.contacts().size());
    }
    state.counters["peak_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_LoadAll)->Args({ 1000, 200 })->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AddMessages(benchmark::State &state)
{
    const int stored = int(state.range(0));
    QTemporaryDir dir;
    ChatStore store(dir.path(), Clock::system(), StoreFiles::real());
    const QList<WeChatMessage> base = messages(stored);
    const QList<WeChatMessage> batch = messages(50, stored);
    for (auto _ : state) {
        state.PauseTiming();
        if (!store.contacts().isEmpty())
            store.deleteContact(store.contacts().first());
        store.addMessages(base, QStringLiteral("Long conversation"));
        state.ResumeTiming();
        store.addMessages(batch, QStringLiteral("Long conversation"));
    }
    state.counters["peak_MiB"] = peakMemoryMiB();
}
BENCHMARK(BM_AddMessages)
    ->Arg(500)
    ->Arg(1000)
    ->Arg(2500)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20);

} // namespace

BENCHMARK_MAIN();
