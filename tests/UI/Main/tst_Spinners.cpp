#include "App/Account/AuthState.h"
#include "App/Account/QuotaState.h"
#include "App/Account/SignInFlow.h"
#include "App/Dictation/AppState.h"
#include "App/Dictation/ModelClients.h"
#include "Contacts/ContactsTabState.h"
#include "Core/AudioRecorder.h"
#include "Core/Palette.h"
#include "Core/SettingsStore.h"
#include "FakeModelProvider.h"
#include "FakeRealtimeSpeechServer.h"
#include "LoopbackHttpServer.h"
#include "LoopbackModelServices.h"
#include "MainWindowFakes.h"
#include "MainWindowFixture.h"
#include "Overlay/QmlFloatingWindows.h"
#include "Platform/DesktopLauncher.h"
#include "Platform/Fake/FakeAudioInput.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Fake/FakeFloatingWindowSupport.h"
#include "Platform/Fake/FakeReachability.h"
#include "Platform/Permissions.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/NimbarosaAuthService.h"
#include "Services/STT/AliyunSTTProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "SharedSettings.h"
#include "SteppedAnimationTime.h"
#include "Utils/ResourceLocator.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QJsonDocument>
#include <QNetworkProxy>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtQml/QQmlExtensionPlugin>

#include <array>
#include <cmath>
#include <memory>

Q_IMPORT_QML_PLUGIN(DictraPlugin)

using namespace Qt::StringLiterals;

namespace {

// The first visible item of that name in the window's scene.
QQuickItem *shownItem(QQuickWindow *window, const QString &name)
{
    QList<QQuickItem *> pending { window->contentItem() };
    while (!pending.isEmpty()) {
        QQuickItem *item = pending.takeFirst();
        if (item->objectName() == name && item->isVisible())
            return item;
        pending.append(item->childItems());
    }
    return nullptr;
}

// The first window of the program that shows an item of that name.
QQuickWindow *windowShowing(const QString &name)
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick->isVisible() && shownItem(quick, name))
            return quick;
    }
    return nullptr;
}

// What a spinner adds to the frame inside its box: the pixels it moves towards its tint (by at
// least half of the tint's full strength), the pixels it changes to another colour, the
// strongest move towards the tint (1 = the tint itself) and where the tinted pixels lie.
struct Drawn
{
    int tinted = 0;
    int foreign = 0;
    double strongest = 0;
    QRect extent;
    QString describe() const
    {
        return u"%1 tinted, %2 of another colour, strongest %3, drawn over %4x%5"_s.arg(tinted)
            .arg(foreign)
            .arg(strongest, 0, 'f', 2)
            .arg(extent.width())
            .arg(extent.height());
    }
};

Drawn drawnBy(const QImage &with, const QImage &without, const QRect &box, const QColor &tint)
{
    Drawn drawn;
    const QRect inside = box & with.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor shown = with.pixelColor(x, y);
            const QColor ground = without.pixelColor(x, y);
            const std::array<double, 3> change { double(shown.red() - ground.red()),
                double(shown.green() - ground.green()), double(shown.blue() - ground.blue()) };
            // What the tint at full cover would add to this pixel.
            const double cover = tint.alphaF();
            const std::array<double, 3> full { cover * (tint.red() - ground.red()),
                cover * (tint.green() - ground.green()), cover * (tint.blue() - ground.blue()) };
            const double size = std::hypot(change[0], change[1], change[2]);
            if (size < 10)
                continue;
            const double fullSize2 = full[0] * full[0] + full[1] * full[1] + full[2] * full[2];
            const double share
                = (change[0] * full[0] + change[1] * full[1] + change[2] * full[2]) / fullSize2;
            const double off = std::hypot(
                change[0] - share * full[0], change[1] - share * full[1], change[2] - share * full[2]);
            if (off > 0.3 * size + 10) {
                ++drawn.foreign;
                continue;
            }
            drawn.strongest = std::max(drawn.strongest, share);
            if (share >= 0.5) {
                ++drawn.tinted;
                drawn.extent |= QRect(x, y, 1, 1);
            }
        }
    }
    return drawn;
}

// Pixels of the box that differ between two frames.
int changedPixels(const QImage &a, const QImage &b, const QRect &box)
{
    int changed = 0;
    const QRect inside = box & a.rect();
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor p = a.pixelColor(x, y);
            const QColor q = b.pixelColor(x, y);
            if (std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue())
                > 60)
                ++changed;
        }
    }
    return changed;
}

double turnBetween(double from, double to)
{
    return std::fmod(std::fmod(to - from, 360.0) + 360.0, 360.0);
}

ChatContact ann()
{
    ChatContact c;
    c.id = QUuid::createUuid();
    c.name = u"Ann"_s;
    c.conversationKey = u"wx:ann"_s;
    c.appName = u"WeChat"_s;
    c.lastUpdated = QDateTime(QDate(2025, 3, 1), QTime(8, 0), Qt::UTC);
    c.messages = { WeChatMessage::make(
        u"other"_s, u"see you at five"_s, u"9:00"_s, MessageType::text, c.lastUpdated) };
    return c;
}

} // namespace

// Every place a view says that something is under way, in the state that shows it: the
// spinner is drawn there (by the pixels of the window, not by the size of its item), at the
// size and in the tint of its place, and turns once every 0.8 s as its animation's time is
// moved on.
class tst_Spinners : public QObject
{
    Q_OBJECT

    MainWindowFakes m_fakes;
    std::unique_ptr<SharedSettings> m_settings;
    // What the main window is given; its controller holds the model clients as the
    // application's does: the provider card checks through them.
    std::unique_ptr<MainWindowFixture> m_services;
    // Every service the views wait on: it takes each request and never answers.
    LoopbackHttpServer m_silent;

    // One view in the state that shows its spinner; what it is made of goes with it.
    struct Scene
    {
        virtual ~Scene() = default;
        QQuickWindow *window = nullptr;
    };

    // The chat reply's pill while a reply runs.
    struct ReplyPill : Scene
    {
        AppState app;
        FakeClipboard clipboard;
        FakeFloatingWindowSupport support;
        QQmlEngine engine;
        QmlFloatingWindowFactory factory { engine, app, SettingsStore::shared(), clipboard, support };
        std::unique_ptr<FloatingWindow> pill;
    };
    // The signed-in main window, as the program loads it.
    struct MainWindow : Scene
    {
        QQmlApplicationEngine engine;
    };
    // The contacts tab over a data folder with one contact, whose spoken descriptions record
    // from a fake microphone, are recognised by the fake speech service and then wait for a
    // model that never answers.
    struct ContactsTab : Scene
    {
        explicit ContactsTab(const QUrl &speech)
        {
            QDir(dir.path()).mkpath(u"chats"_s);
            const ChatContact contact = ann();
            QFile file(dir.path() + u"/chats/"_s + ChatStore::storageFilename(contact));
            if (file.open(QIODevice::WriteOnly))
                file.write(QJsonDocument(contact.toJson()).toJson());
            file.close();
            settings.setProvider(Provider::openRouter);
            settings.setOpenRouterApiKey(u"sk-router"_s);
            settings.setBailianApiKey(u"sk-main"_s);
            audio.setDefaultInput("wired-mic");
            audio.setFormat({ 16000, 1 });
            AppState::Components components;
            components.settings = &settings;
            components.modelClients = [](Provider) -> std::unique_ptr<MultimodalLLMProvider> {
                auto model = std::make_unique<FakeModelProvider>();
                for (const char *kind : { "stream", "image", "images" })
                    model->script(QString::fromLatin1(kind), FakeModelProvider::Script::held());
                return model;
            };
            components.voiceParts = [this, speech] {
                AppState::VoiceParts parts;
                parts.recorder = std::make_unique<AudioRecorder>(audio, Clock::system(), settings);
                parts.recogniser = std::make_unique<AliyunSTTProvider>(
                    settings, [] { return QString(); }, Clock::system(),
                    RealtimeProtocol::Endpoints { speech, speech });
                return parts;
            };
            app = std::make_unique<AppState>(components);
            chats = std::make_unique<ChatStore>(dir.path());
            sessions = std::make_unique<ReplySessionStore>(dir.path());
            templates = std::make_unique<ChatAppTemplateStore>(dir.path());
            tab = std::make_unique<ContactsTabState>(
                ContactsTabState::Sources { app.get(), chats.get(), sessions.get(), templates.get() });
        }
        ~ContactsTab() override { root.reset(); }
        ContactsTabState *state() const
        {
            QObject *tab = root ? root->findChild<QObject *>(u"tab"_s) : nullptr;
            return tab ? tab->property("tab").value<ContactsTabState *>() : nullptr;
        }

        QTemporaryDir dir;
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings { defaults, secrets,
            SettingsStore::Environment { QString(), { u"en"_s }, {} } };
        FakeAudioInput audio;
        std::unique_ptr<AppState> app;
        std::unique_ptr<ChatStore> chats;
        std::unique_ptr<ReplySessionStore> sessions;
        std::unique_ptr<ChatAppTemplateStore> templates;
        std::unique_ptr<ContactsTabState> tab;
        QQmlEngine engine;
        std::unique_ptr<QObject> root;
    };
    // The sign-in view over an account backend that never answers.
    struct SignIn : Scene
    {
        explicit SignIn(const QString &backend)
            : settings(defaults, secrets, SettingsStore::Environment { backend, { u"en"_s }, {} })
        { }
        MemoryUserDefaults defaults;
        MemorySecretStore secrets;
        SettingsStore settings;
        NimbarosaAuthService service { NimbarosaAuthService::Timeouts { 120000, 120000 }, Clock::system() };
        AuthState auth { secrets, defaults, settings, Clock::system(), BootClock::system() };
        QuotaState quota { service, settings, auth };
        SignInFlow flow { service, LegalAgreementService(120000), auth, settings, Clock::system() };
        QQuickView view;
    };

    std::unique_ptr<Scene> replyPill()
    {
        auto scene = std::make_unique<ReplyPill>();
        scene->engine.addImportPath(u"qrc:/"_s);
        scene->app.setReplyStage(u"Reading the chat"_s);
        scene->app.setReplyProgress(0.2);
        scene->pill = scene->factory.create(FloatingWindowKind::replyPill);
        if (!scene->pill)
            return nullptr;
        scene->pill->resize(QSize(240, 52));
        scene->pill->orderFront();
        scene->window = static_cast<QmlFloatingWindow *>(scene->pill.get())->view();
        return scene;
    }

    std::unique_ptr<Scene> mainWindow()
    {
        auto scene = std::make_unique<MainWindow>();
        scene->engine.addImportPath(u"qrc:/"_s);
        scene->engine.load(QUrl(u"qrc:/Dictra/UI/Main/MainWindow.qml"_s));
        if (scene->engine.rootObjects().size() != 1)
            return nullptr;
        scene->window = qobject_cast<QQuickWindow *>(scene->engine.rootObjects().first());
        if (!scene->window)
            return nullptr;
        scene->window->resize(580, 900); // the whole home page in view
        AuthSession session;
        session.accessToken = u"at-spinners"_s;
        session.expiresAt = QDateTime::currentDateTimeUtc().addDays(1);
        session.tokenType = u"bearer"_s;
        session.user.id = u"ann@example.com"_s;
        session.user.email = u"ann@example.com"_s;
        AuthState::shared().apply(session);
        return scene;
    }

    std::unique_ptr<Scene> contactsTab()
    {
        auto scene = std::make_unique<ContactsTab>(m_speech->endpoint());
        scene->engine.addImportPath(u"qrc:/"_s);
        QQmlComponent component(&scene->engine);
        component.setData("import QtQuick\nimport QtQuick.Window\nimport Dictra\n"
                          "Window { id: root; required property ContactsTabState tab\n"
                          "  width: 580; height: 560; visible: true\n"
                          "  ContactsTab { objectName: \"tab\"; anchors.fill: parent; tab: root.tab } }",
            QUrl());
        scene->root.reset(component.createWithInitialProperties(
            { { u"tab"_s, QVariant::fromValue<QObject *>(scene->tab.get()) } }));
        scene->window = qobject_cast<QQuickWindow *>(scene->root.get());
        if (!scene->window || !scene->state())
            return nullptr;
        return scene;
    }

    std::unique_ptr<Scene> signIn()
    {
        auto scene = std::make_unique<SignIn>(m_silent.baseUrl().toString());
        QQmlEngine::setObjectOwnership(&scene->flow, QQmlEngine::CppOwnership);
        scene->view.engine()->addImportPath(u"qrc:/"_s);
        scene->view.setInitialProperties({ { u"flow"_s, QVariant::fromValue<QObject *>(&scene->flow) } });
        scene->view.setResizeMode(QQuickView::SizeRootObjectToView);
        scene->view.resize(580, 620);
        scene->view.setSource(QUrl(u"qrc:/Dictra/UI/Auth/AuthView.qml"_s));
        if (scene->view.status() != QQuickView::Ready)
            return nullptr;
        scene->view.show();
        scene->window = &scene->view;
        return scene;
    }

    std::unique_ptr<FakeRealtimeSpeechServer> m_speech;

private Q_SLOTS:
    void initTestCase()
    {
        if (ResourceLocator::path(u"environment"_s, u"json"_s).isEmpty())
            QSKIP("the checkout's resources are not beside this build");
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY(m_silent.listen());
        m_silent.setDefaultReply(LoopbackHttpServer::Reply::stall());
        m_speech = std::make_unique<FakeRealtimeSpeechServer>();
        QVERIFY(m_speech->isListening());
        m_speech->setBatchScript({ u"约他周末打球"_s });
        m_settings = std::make_unique<SharedSettings>(m_fakes.defaults, m_fakes.secrets);
        m_fakes.defaults.setValue(u"dictra.onboarding.completed.v1"_s, true);
        SettingsStore &settings = SettingsStore::shared();
        settings.setAppLanguage(AppLanguage::en);
        // The provider card checks the mainland service, which never answers.
        useLoopbackModelServices(settings, m_silent);
        m_services = std::make_unique<MainWindowFixture>(
            m_fakes, settings, [this, &settings](AuthState &auth, QuotaState &quota) {
                AppState::Components components;
                components.settings = &settings;
                components.modelClients = makeModelClientFactory(
                    settings, auth, quota, ServiceEndpoints::withRouterBase({}, m_silent.baseUrl()));
                return components;
            });
    }

    void cleanupTestCase()
    {
        AuthState::shared().clearSession();
        m_services.reset();
        m_speech.reset();
    }

    void spinnerIsDrawnAndTurns_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("spinner");
        QTest::addColumn<int>("size");
        QTest::addColumn<QColor>("tint");
        QTest::addRow("reply pill") << u"reply pill"_s << u"replySpinner"_s << 16 << QColor(Qt::white);
        QTest::addRow("home: processing card")
            << u"processing card"_s << u"processingSpinner"_s << 16 << Palette::accent;
        QTest::addRow("home: provider check")
            << u"provider check"_s << u"providerCheckSpinner"_s << 12 << Palette::accent;
        QTest::addRow("contacts: status bar")
            << u"reply status"_s << u"replyStatusSpinner"_s << 12 << Palette::textSecondary;
        QTest::addRow("contacts: reading the screenshot")
            << u"analysing"_s << u"analysingSpinner"_s << 32 << Palette::textSecondary;
        QTest::addRow("contacts: spoken description")
            << u"voice"_s << u"voiceAnalysingSpinner"_s << 16 << Palette::textSecondary;
        QTest::addRow("sign-in: legal documents")
            << u"legal"_s << u"legalLoadingSpinner"_s << 16 << Palette::textSecondary;
        QTest::addRow("sign-in: sending the code")
            << u"sign-in button"_s << u"buttonSpinner"_s << 16 << QColor(Qt::white);
    }
    void spinnerIsDrawnAndTurns()
    {
        QFETCH(QString, place);
        QFETCH(QString, spinner);
        QFETCH(int, size);
        QFETCH(QColor, tint);
        // From before the view is made: every animation of it waits for this time.
        SteppedAnimationTime time;

        std::unique_ptr<Scene> scene;
        if (place == u"reply pill"_s) {
            scene = replyPill();
        } else if (place == u"processing card"_s || place == u"provider check"_s) {
            AppState::shared().setStatus(AppStatus::processing());
            scene = mainWindow();
        } else if (place == u"reply status"_s || place == u"analysing"_s) {
            scene = contactsTab();
            if (scene) {
                auto &tab = static_cast<ContactsTab &>(*scene);
                tab.app->setWechatReplyContact(QString());
                tab.app->setWechatStatus(WeChatStatus::replying);
            }
        } else if (place == u"voice"_s) {
            scene = contactsTab();
            if (scene) {
                ContactsTabState *state = static_cast<ContactsTab &>(*scene).state();
                // The contact's card, its editor, then a description spoken and done.
                state->model()->selectContact(u"wx:ann"_s);
                QTRY_VERIFY_WITH_TIMEOUT(shownItem(scene->window, u"settingsPrompt"_s), 15000);
                state->editFromCard();
                // (it fades in, in the animations' time)
                QTRY_VERIFY_WITH_TIMEOUT(
                    (time.run(40), shownItem(scene->window, u"settingsEditor"_s)), 15000);
                state->model()->startVoiceDescription();
                QObject *voice = state->voiceObject();
                QTRY_VERIFY_WITH_TIMEOUT(voice->property("isVoiceDescribing").toBool(), 15000);
                state->model()->stopVoiceDescription();
            }
        } else {
            scene = signIn();
            auto *sign = static_cast<SignIn *>(scene.get());
            if (sign && place == u"legal"_s) {
                sign->flow.openLegalSheet();
            } else if (sign) {
                sign->flow.setInput(u"someone@example.com"_s);
                sign->flow.toggleLegalAccepted();
                sign->flow.sendOTP();
            }
        }
        QVERIFY(scene && scene->window);
        // Afterwards the requests left waiting end, while the views that made them are still there.
        const auto endRequests = qScopeGuard([this] {
            AppState::shared().setStatus(AppStatus::ready());
            m_silent.setDefaultReply(LoopbackHttpServer::Reply::drop());
            m_silent.closeAllConnections();
            QTest::qWait(200);
            m_silent.setDefaultReply(LoopbackHttpServer::Reply::stall());
        });

        // The view shows it (a sheet in a window of its own), once it has settled.
        QQuickWindow *window = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((window = windowShowing(spinner)), 15000);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        time.run(1000);
        QQuickItem *item = shownItem(window, spinner);
        QVERIFY(item);
        QVERIFY2(time.isRunning(), "the spinner's animation runs");

        // Its box: the square of its size around its centre, whatever way it has turned.
        const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
        const QRect box = QRectF(centre - QPointF(size / 2.0 + 2, size / 2.0 + 2), QSizeF(size + 4, size + 4))
                              .toAlignedRect();
        const auto frame = [&] { return window->grabWindow(); };
        const auto drawnNow = [&] {
            const QImage with = frame();
            item->setOpacity(0);
            const QImage without = frame();
            item->setOpacity(1);
            return drawnBy(with, without, box, tint);
        };

        // Drawn: its strokes in its tint, over most of its box, and nothing in another colour. Its
        // arrows cover about a fifth of its box and span about four fifths of it each way; a
        // spinner of the next size down (12 for 16, 10 for 12, 16 for 32) falls short of both
        // bounds.
        const Drawn drawn = drawnNow();
        const auto coversItsBox = [size](const Drawn &d) { return d.tinted >= size * size * 17 / 100; };
        QVERIFY2(coversItsBox(drawn), qPrintable(drawn.describe()));
        QVERIFY2(drawn.foreign <= drawn.tinted / 8, qPrintable(drawn.describe()));
        QVERIFY2(drawn.strongest > 0.6 && drawn.strongest < 1.15, qPrintable(drawn.describe()));
        QVERIFY2(drawn.extent.width() >= 0.7 * size && drawn.extent.height() >= 0.7 * size
                && drawn.extent.width() <= size + 2 && drawn.extent.height() <= size + 2,
            qPrintable(drawn.describe()));

        // Turning: a quarter turn in 0.2 s, drawn turned; a whole turn in 0.8 s.
        const QImage before = frame();
        const double from = item->rotation();
        time.run(200);
        QVERIFY2(std::abs(turnBetween(from, item->rotation()) - 90) < 3,
            qPrintable(u"%1 to %2"_s.arg(from).arg(item->rotation())));
        const int moved = changedPixels(before, frame(), box);
        QVERIFY2(
            moved >= drawn.tinted / 3, qPrintable(u"%1 pixels moved; %2"_s.arg(moved).arg(drawn.describe())));
        time.run(600);
        const double turned = turnBetween(from, item->rotation());
        QVERIFY2(turned < 3 || turned > 357, qPrintable(u"%1 to %2"_s.arg(from).arg(item->rotation())));
        // Still drawn where it was, in the same tint.
        const Drawn again = drawnNow();
        QVERIFY2(coversItsBox(again) && again.foreign <= again.tinted / 8, qPrintable(again.describe()));
    }
};

QTEST_MAIN(tst_Spinners)
#include "tst_Spinners.moc"
