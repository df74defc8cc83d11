// The contacts tab with a long history: the time from a row click or a search keystroke to the
// list view's update, at 2,000 contacts over the same change on a 20-contact store.

#include "App/Dictation/AppState.h"
#include "Contacts/ContactsTabState.h"
#include "Platform/AppPaths.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Utils/ResourceLocator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QtQml/qqmlextensionplugin.h>

#include <benchmark/benchmark.h>

#include <functional>
#include <map>
#include <memory>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

namespace {

constexpr int Small = 20;
constexpr int Large = 2000;
constexpr int Sessions = 300;

// One store on disk with its contacts (and reply sessions spread over them), and the tab on it.
struct Tab
{
    QTemporaryDir dir;
    std::unique_ptr<AppState> app;
    std::unique_ptr<ChatStore> chats;
    std::unique_ptr<ReplySessionStore> sessions;
    std::unique_ptr<ChatAppTemplateStore> templates;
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

    explicit Tab(int contacts)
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
            for (int m = 0; m < 10; ++m)
                c.messages.append(WeChatMessage::make(m % 2 ? QStringLiteral("me") : QStringLiteral("other"),
                    QStringLiteral("message %1 of %2").arg(m).arg(i), QString(), MessageType::text, c.lastUpdated.addSecs(m)));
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
        ContactsTabState::setSources({ app.get(), chats.get(), sessions.get(), templates.get() });
        QQmlComponent component(&engine());
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                          "Window { width: 580; height: 560; visible: true\n"
                          "  ContactsTab { objectName: \"tab\"; anchors.fill: parent } }",
            QUrl());
        window.reset(component.create());
        if (!window)
            qFatal("%s", qPrintable(component.errorString()));
        state = window->findChild<QObject *>(QStringLiteral("tab"))->property("tab").value<ContactsTabState *>();
        settle();
    }

    ~Tab()
    {
        window.reset();
        ContactsTabState::setSources({});
    }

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

void clicks(benchmark::State &state)
{
    Tab small(Small);
    Tab large(Large);
    const auto click = [](Tab &tab) {
        return [&tab](int i) { tab.state->model()->selectContact(QStringLiteral("wx:%1").arg(i % 2)); };
    };
    double smallMs = 0;
    double largeMs = 0;
    for (auto _ : state) {
        smallMs += meanMs(small, click(small), 20);
        largeMs += meanMs(large, click(large), 20);
    }
    const double n = double(state.iterations());
    state.counters["click_20_ms"] = smallMs / n;
    state.counters["click_2000_ms"] = largeMs / n;
    state.counters["contacts_click_ratio"] = largeMs / std::max(smallMs, 1e-9);
}
BENCHMARK(clicks)->Name("BM_ContactsClick")->Unit(benchmark::kMillisecond)->Iterations(3);

void searches(benchmark::State &state)
{
    Tab small(Small);
    Tab large(Large);
    // A keystroke that narrows the list to one contact, then its removal.
    const auto type = [](Tab &tab) {
        return [&tab](int i) { tab.state->model()->setContactSearchText(i % 2 ? QString() : QStringLiteral("Contact 0001")); };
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

} // namespace

int main(int argc, char **argv)
{
    // Drawn off screen unless a display is asked for.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    UserDefaults::install(&defaults);
    SecretStore::install(&secrets);
    QGuiApplication app(argc, argv);
    // As the program's start-up does: the checkout's resources in a run from the build tree.
    ResourceLocator::setDefaultRoots(AppPaths::resourceRoots());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
