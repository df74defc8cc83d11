// The contacts tab with a long history: the time from a row click or a search keystroke to the
// list view's update, at 2,000 contacts over the same change on a 20-contact store; a click on a
// long conversation that is read from its file; Select All, Delete Selected, per contact; and the
// window thread's longest block while 5,000 contacts whose files are on the disk are deleted;
// and a click on a web page's contact that an earlier version stored with thousands of context
// items, until the window has drawn it.

#include "App/Dictation/AppState.h"
#include "Contacts/ContactsTabState.h"
#include "Headline.h"
#include "Platform/AppPaths.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "SharedSettings.h"
#include "Utils/ResourceLocator.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QTimer>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>

#include <unistd.h>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

namespace {

constexpr int Small = 20;
constexpr int Large = 2000;
// A long-time user's history, for the delete that must not hold the window.
constexpr int Huge = 5000;
constexpr int Sessions = 300;
// Long conversations, more of them than the store keeps in memory, so that every click on one
// reads its file.
constexpr int Long = int(ChatStore::HeldContacts) + 2;
constexpr int LongMessages = 3000;
// Context items an earlier version could store for one web page.
constexpr int ManyContextItems = 5000;

// One store on disk with its contacts (and reply sessions spread over them), and the tab on it.
struct Tab
{
    QTemporaryDir dir;
    std::unique_ptr<AppState> app;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<ReplySessionStore> sessions;
    std::unique_ptr<ChatAppTemplateStore> templates;
    std::unique_ptr<ContactsTabState> tab;
    std::unique_ptr<QObject> window;
    ContactsTabState *state = nullptr;

    // The views share one engine, as the program's do.
    static QQmlEngine &engine()
    {
        static QQmlEngine shared;
        static const bool ready = [] {
            shared.addImportPath(QStringLiteral("qrc:/"));
            return true;
        }();
        Q_UNUSED(ready);
        return shared;
    }

    // The last `Long` contacts have LongMessages messages each, the others 10; the first has
    // that many context items.
    explicit Tab(int contacts, int contextItems = 0)
    {
        QDir(dir.path()).mkpath(QStringLiteral("chats"));
        const QDateTime base(QDate(2025, 3, 1), QTime(12, 0), Qt::UTC);
        for (int i = 0; i < contacts; ++i) {
            ChatContact c;
            c.id = QUuid::createUuid();
            c.name = QStringLiteral("Contact %1").arg(i, 4, 10, QLatin1Char('0'));
            c.conversationKey = QStringLiteral("wx:%1").arg(i);
            c.appName = QStringLiteral("WeChat");
            c.lastUpdated = base.addSecs(-60 * i);
            const int messages = i >= contacts - Long ? LongMessages : 10;
            for (int m = 0; m < messages; ++m)
                c.messages.append(WeChatMessage::make(m % 2 ? QStringLiteral("me") : QStringLiteral("other"),
                    QStringLiteral("message %1 of %2").arg(m).arg(i), QString(), MessageType::text,
                    c.lastUpdated.addSecs(m)));
            for (int item = 0; i == 0 && item < contextItems; ++item) {
                ConversationItem context;
                context.id = QStringLiteral("c%1").arg(item);
                context.type = item % 2 ? ConversationItemType::comment : ConversationItemType::answer;
                context.sender = QStringLiteral("reader %1").arg(item);
                context.content
                    = QStringLiteral("a comment on the page that wraps onto more lines, number %1, "
                                     "with a few more words to wrap")
                          .arg(item);
                context.capturedAt = c.lastUpdated.addSecs(-item);
                c.contextItems.append(context);
            }
            QFile f(dir.path() + QStringLiteral("/chats/") + ChatStore::storageFilename(c));
            f.open(QIODevice::WriteOnly);
            f.write(QJsonDocument(c.toJson()).toJson(QJsonDocument::Compact));
        }
        app = std::make_unique<AppState>();
        chats = std::make_unique<ChatStore>(dir.path());
        sessions = std::make_unique<ReplySessionStore>(dir.path());
        for (int s = 0; s < Sessions; ++s) {
            ReplySession session;
            session.id = QUuid::createUuid();
            session.contactName = QStringLiteral("Contact %1").arg(s % contacts, 4, 10, QLatin1Char('0'));
            session.conversationKey = QStringLiteral("wx:%1").arg(s % contacts);
            sessions->add(session);
        }
        templates = std::make_unique<ChatAppTemplateStore>(dir.path());
        tab = std::make_unique<ContactsTabState>(
            ContactsTabState::Sources { app.get(), chats.get(), sessions.get(), templates.get() });
        QQmlComponent component(&engine());
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                          "Window { id: host; required property ContactsTabState tab\n"
                          "  width: 580; height: 560; visible: true\n"
                          "  ContactsTab { objectName: \"tab\"; anchors.fill: parent; tab: host.tab } }",
            QUrl());
        window.reset(component.createWithInitialProperties(
            { { QStringLiteral("tab"), QVariant::fromValue<QObject *>(tab.get()) } }));
        if (!window)
            qFatal("%s", qPrintable(component.errorString()));
        state = window->findChild<QObject *>(QStringLiteral("tab"))
                    ->property("tab")
                    .value<ContactsTabState *>();
        settle();
    }

    ~Tab() { window.reset(); }

    // Until the view has taken the change in (delegates, layout, a rendered frame).
    void settle()
    {
        QCoreApplication::processEvents();
        if (auto *quick = qobject_cast<QQuickWindow *>(window.get()))
            quick->grabWindow();
        QCoreApplication::processEvents();
    }
};

// Mean time of one change through to the view, over alternating changes.
double meanMs(Tab &tab, const std::function<void(int)> &change, int rounds)
{
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < rounds; ++i) {
        change(i);
        tab.settle();
    }
    return double(timer.nsecsElapsed()) / 1e6 / rounds;
}

// Clicks between two short conversations held in memory, and clicks on long ones that each
// read their file; the ratio is the larger of the two kinds'.
void clicks(benchmark::State &state)
{
    Tab small(Small);
    Tab large(Large);
    const auto click = [](Tab &tab) {
        return [&tab](int i) { tab.state->model()->selectContact(QStringLiteral("wx:%1").arg(i % 2)); };
    };
    const auto readClick = [](Tab &tab, int contacts) {
        return [&tab, contacts](int i) {
            tab.state->model()->selectContact(QStringLiteral("wx:%1").arg(contacts - Long + i % Long));
        };
    };
    double smallMs = 0;
    double largeMs = 0;
    double smallReadMs = 0;
    double largeReadMs = 0;
    for (auto _ : state) {
        smallMs += meanMs(small, click(small), 20);
        largeMs += meanMs(large, click(large), 20);
        smallReadMs += meanMs(small, readClick(small, Small), 2 * Long);
        largeReadMs += meanMs(large, readClick(large, Large), 2 * Long);
    }
    const double n = double(state.iterations());
    state.counters["click_20_ms"] = smallMs / n;
    state.counters["click_2000_ms"] = largeMs / n;
    state.counters["click_read_20_ms"] = smallReadMs / n;
    state.counters["click_read_2000_ms"] = largeReadMs / n;
    state.counters["click_held_ratio"] = largeMs / std::max(smallMs, 1e-9);
    state.counters["click_read_ratio"] = largeReadMs / std::max(smallReadMs, 1e-9);
    state.counters["contacts_click_ratio"]
        = std::max(largeMs / std::max(smallMs, 1e-9), largeReadMs / std::max(smallReadMs, 1e-9));
}
BENCHMARK(clicks)->Name("BM_ContactsClick")->Unit(benchmark::kMillisecond)->Iterations(3);

void searches(benchmark::State &state)
{
    Tab small(Small);
    Tab large(Large);
    // A keystroke that narrows the list to one contact, then its removal.
    const auto type = [](Tab &tab) {
        return [&tab](int i) {
            tab.state->model()->setContactSearchText(i % 2 ? QString() : QStringLiteral("Contact 0001"));
        };
    };
    double smallMs = 0;
    double largeMs = 0;
    for (auto _ : state) {
        smallMs += meanMs(small, type(small), 10);
        largeMs += meanMs(large, type(large), 10);
    }
    const double n = double(state.iterations());
    state.counters["search_20_ms"] = smallMs / n;
    state.counters["search_2000_ms"] = largeMs / n;
    state.counters["contacts_search_ratio"] = largeMs / std::max(smallMs, 1e-9);
}
BENCHMARK(searches)->Name("BM_ContactsSearch")->Unit(benchmark::kMillisecond)->Iterations(3);

// Clicks between a web page's contact with ManyContextItems context items and a short
// conversation, each until the window has drawn it: the mean of the clicks on the page's contact
// (the goal is a fifth of a second) and its ratio to the clicks on the short one.
void contextClicks(benchmark::State &state)
{
    Tab tab(2, ManyContextItems);
    double pageMs = 0;
    double shortMs = 0;
    for (auto _ : state) {
        for (int round = 0; round < 5; ++round) {
            pageMs += meanMs(
                tab, [&tab](int) { tab.state->model()->selectContact(QStringLiteral("wx:0")); }, 1);
            shortMs += meanMs(
                tab, [&tab](int) { tab.state->model()->selectContact(QStringLiteral("wx:1")); }, 1);
        }
    }
    const double n = double(state.iterations()) * 5;
    state.counters["contacts_context_click_ms"] = pageMs / n;
    state.counters["click_short_ms"] = shortMs / n;
    state.counters["context_click_ratio"] = pageMs / std::max(shortMs, 1e-9);
}
BENCHMARK(contextClicks)->Name("BM_ContactsContextClick")->Unit(benchmark::kMillisecond)->Iterations(3);

// Select All, then Delete Selected through the view: the window thread's time per contact at
// 2,000 over the same at 20 (the files go on a thread of the store's own, whose removals
// BM_ContactsDeleteBlock waits for).
void deletes(benchmark::State &state)
{
    const auto deleteAll = [](int contacts) {
        Tab tab(contacts);
        ContactsTabModel *model = tab.state->model();
        model->toggleManaging();
        model->toggleSelectAllFiltered();
        tab.settle();
        QElapsedTimer timer;
        timer.start();
        model->deleteSelectedContacts();
        tab.settle();
        const double ms = double(timer.nsecsElapsed()) / 1e6;
        if (!tab.chats->contacts().isEmpty())
            qFatal("%lld contacts left after deleting all", qint64(tab.chats->contacts().size()));
        return ms / contacts;
    };
    double smallMs = 0;
    double largeMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        smallMs += deleteAll(Small);
        largeMs += deleteAll(Large);
        state.ResumeTiming();
    }
    const double n = double(state.iterations());
    state.counters["delete_20_ms_per_contact"] = smallMs / n;
    state.counters["delete_2000_ms_per_contact"] = largeMs / n;
    state.counters["contacts_delete_ratio"] = largeMs / std::max(smallMs, 1e-9);
}
BENCHMARK(deletes)->Name("BM_ContactsDelete")->Unit(benchmark::kMillisecond)->Iterations(3);

// Whether a contact file is still in the folder; stops at the first.
bool anyContactFile(const QString &folder)
{
    QDirIterator it(folder, { QStringLiteral("*.json") }, QDir::Files);
    return it.hasNext();
}

// Select All, then Delete Selected through the view at 5,000 contacts, with the store written and
// synced first, as any real user's files are on the disk: the longest time the window thread
// spent away from its events, from the click until the last file is gone.
void deleteBlock(benchmark::State &state)
{
    double longestMs = 0;
    double allGoneMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Tab tab(Huge);
        ::sync();
        const QString folder = tab.dir.path() + QStringLiteral("/chats");
        ContactsTabModel *model = tab.state->model();
        model->toggleManaging();
        model->toggleSelectAllFiltered();
        tab.settle();
        // What earlier rounds left to the event loop (the objects of the tabs they closed) goes
        // now, not in the middle of this one: the program's event loop never leaves it so long.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        state.ResumeTiming();

        QElapsedTimer clock;
        qint64 lastTick = 0;
        qint64 longest = 0;
        QTimer tick;
        tick.setTimerType(Qt::PreciseTimer);
        tick.setInterval(1);
        QObject::connect(&tick, &QTimer::timeout, [&] {
            const qint64 now = clock.elapsed();
            longest = std::max(longest, now - lastTick);
            lastTick = now;
        });
        QEventLoop loop;
        QTimer done;
        done.setInterval(20);
        QObject::connect(&done, &QTimer::timeout, [&] {
            if (!anyContactFile(folder))
                loop.quit();
        });
        clock.start();
        tick.start();
        done.start();
        QTimer::singleShot(0, model, [model] { model->deleteSelectedContacts(); });
        loop.exec();
        allGoneMs += double(clock.elapsed());
        if (!tab.chats->contacts().isEmpty())
            qFatal("%lld contacts left after deleting all", qint64(tab.chats->contacts().size()));
        longestMs += double(longest);
    }
    const double n = double(state.iterations());
    state.counters["contacts_delete_block_ms"] = longestMs / n;
    state.counters["delete_5000_all_gone_ms"] = allGoneMs / n;
}
BENCHMARK(deleteBlock)->Name("BM_ContactsDeleteBlock")->Unit(benchmark::kMillisecond)->Iterations(3);

} // namespace

int main(int argc, char **argv)
{
    // Drawn off screen unless a display is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // Statics, as the benchmarks' QML engine is: the settings and texts its views reach go after it.
    static MemoryUserDefaults defaults;
    static MemorySecretStore secrets;
    QGuiApplication app(argc, argv);
    // As the program's start-up does: the checkout's resources in a run from the build tree.
    ResourceLocator::setDefaultRoots(AppPaths::resourceRoots());
    static SharedSettings settings(defaults, secrets);
    return BenchHeadline::run(argc, argv,
               { { "contacts_click_ratio", 2 }, { "contacts_delete_ratio", 2 },
                   { "contacts_delete_block_ms", 100 }, { "contacts_context_click_ms", 200 } })
        ? 0
        : 1;
}
