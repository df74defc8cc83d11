// The whole program, built as `main` builds it but with loopback services, on an X server with
// a window manager, a sound server whose microphone plays espeak-ng speech, and an unlocked
// keyring. Everything happens through key presses on the X server (XTest) and lands in a text
// field of another X11 process or in a window the X server shows: a dictation, a translation,
// a question in the answer window that Esc closes, a refused model service with its error pill,
// and Quit from the tray.
#include "App/Dictation/AppState.h"
#include "App/Dictation/ServiceEndpoints.h"
#include "App/Process/AppDelegate.h"
#include "ChatCompletionsStream.h"
#include "FakeRealtimeSpeechServer.h"
#include "LoopbackHttpServer.h"
#include "PipeMicrophone.h"
#include "Platform/Linux/TrayStatusItem.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Shell/DictraApplication.h"
#include "TestSupport.h"
#include "TextFieldProcess.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMenu>
#include <QNetworkProxy>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QScopeGuard>
#include <QScreen>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <QTimer>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <atomic>
#include <functional>

namespace {
// X key codes (evdev + 8): the fn key arrives as F19.
constexpr int FnKey = 197;
constexpr int KeyQ = 24;
constexpr int KeyT = 28;
constexpr int KeyEscape = 9;

// The floating windows' sizes on screen: the answer window, the status overlay's error pill and
// its hint card.
constexpr QSize AnswerWindowSize(460, 360);
constexpr QSize ErrorPillSize(220, 44);
constexpr QSize HintCardSize(320, 190);

// A top-level window as the X server shows it.
struct ShownWindow
{
    uint32_t id = 0;
    QRect frame; // on the root window
    QByteArray title;
};

const QString ChatPath = QStringLiteral("/compatible-mode/v1/chat/completions");

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The share of an image's pixels that pass a test.
template <typename Test> double shareOf(const QImage &image, Test test)
{
    if (image.isNull())
        return 0;
    qsizetype passing = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (test(QColor(image.pixel(x, y))))
                ++passing;
        }
    }
    return double(passing) / (image.width() * image.height());
}

// The plain text of every text editor below an item, in order.
QString plainTextBelow(QQuickItem *item)
{
    QString text;
    if (!item)
        return text;
    if (item->inherits("QQuickTextEdit")) {
        QString part;
        QMetaObject::invokeMethod(item, "getText", Q_RETURN_ARG(QString, part), Q_ARG(int, 0),
            Q_ARG(int, item->property("length").toInt()));
        text += part;
    }
    for (QQuickItem *child : item->childItems())
        text += plainTextBelow(child);
    return text;
}
} // namespace

class tst_DictraEndToEnd : public QObject
{
    Q_OBJECT

    X11Connection m_x;
    std::unique_ptr<X11WindowSystem> m_windows;
    xcb_connection_t *m_keys = nullptr;
    TextFieldProcess m_field; // the other application
    QByteArray m_speech;
    QTemporaryDir m_scratch;
    FakeRealtimeSpeechServer m_speechService;
    std::unique_ptr<LoopbackHttpServer> m_chat;
    QString m_chatBase;
    DictraApplication *m_app = nullptr;

    // The user's hand: presses (true) and releases keys on the X server, each followed by a
    // pause in milliseconds. It works from a thread of its own while this thread goes on
    // running the program: a busy moment of the program must not hold a key down longer than
    // a hand would, or the server repeats it into the focused application.
    struct Stroke
    {
        int keycode;
        bool press;
        int pauseMs;
    };
    void strokes(const QList<Stroke> &sequence)
    {
        std::atomic_bool done { false };
        std::unique_ptr<QThread> hand(QThread::create([this, &sequence, &done] {
            for (const Stroke &stroke : sequence) {
                xcb_test_fake_input(m_keys, stroke.press ? XCB_KEY_PRESS : XCB_KEY_RELEASE,
                    uint8_t(stroke.keycode), XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
                xcb_flush(m_keys);
                QThread::msleep(stroke.pauseMs);
            }
            done = true;
        }));
        hand->start();
        QElapsedTimer waited;
        waited.start();
        while (!done && waited.elapsed() < 10000)
            QTest::qWait(10);
        hand->wait();
        QTest::qWait(60); // time for the program to follow the last key
    }
    void tap(int keycode) { strokes({ { keycode, true, 60 }, { keycode, false, 0 } }); }
    // fn held while another key is tapped.
    void fnWith(int keycode)
    {
        strokes({ { FnKey, true, 160 }, { keycode, true, 60 }, { keycode, false, 60 }, { FnKey, false, 0 } });
    }
    // The windows of this process that the X server shows: mapped, with all their ancestors
    // (the window manager's frames).
    QList<ShownWindow> shownWindowsOfOurs()
    {
        QList<ShownWindow> shown;
        xcb_connection_t *c = m_x.get();
        QList<uint32_t> pending { m_x.root() };
        while (!pending.isEmpty()) {
            const uint32_t parent = pending.takeFirst();
            xcb_query_tree_reply_t *tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr);
            if (!tree)
                continue;
            const xcb_window_t *children = xcb_query_tree_children(tree);
            const int count = xcb_query_tree_children_length(tree);
            for (int i = 0; i < count; ++i) {
                const xcb_window_t window = children[i];
                xcb_get_window_attributes_reply_t *attributes
                    = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
                const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                free(attributes);
                if (!viewable)
                    continue;
                const QList<uint32_t> owner = m_x.cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
                if (owner.isEmpty() || owner.first() != uint32_t(QCoreApplication::applicationPid())) {
                    pending.append(window);
                    continue;
                }
                ShownWindow entry;
                entry.id = window;
                entry.title = m_x.stringProperty(window, m_x.atom("_NET_WM_NAME"), m_x.atom("UTF8_STRING"));
                xcb_get_geometry_reply_t *geometry
                    = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
                xcb_translate_coordinates_reply_t *origin = xcb_translate_coordinates_reply(
                    c, xcb_translate_coordinates(c, window, m_x.root(), 0, 0), nullptr);
                if (geometry && origin)
                    entry.frame = QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
                free(geometry);
                free(origin);
                shown.append(entry);
            }
            free(tree);
        }
        return shown;
    }
    ShownWindow shownWindowSized(QSize size)
    {
        for (const ShownWindow &window : shownWindowsOfOurs()) {
            if (window.frame.size() == size)
                return window;
        }
        return {};
    }
    bool isShown(uint32_t id)
    {
        for (const ShownWindow &window : shownWindowsOfOurs()) {
            if (window.id == id)
                return true;
        }
        return false;
    }
    uint32_t activeWindow()
    {
        const QList<uint32_t> active = m_x.cardinals(m_x.root(), "_NET_ACTIVE_WINDOW", XCB_ATOM_WINDOW);
        return active.isEmpty() ? 0 : active.first();
    }
    // What the screen shows where the window is.
    static QImage onScreen(const ShownWindow &window)
    {
        return QGuiApplication::primaryScreen()
            ->grabWindow(0, window.frame.x(), window.frame.y(), window.frame.width(), window.frame.height())
            .toImage();
    }
    // The view drawn into an X window of ours.
    static QQuickItem *viewIn(uint32_t id)
    {
        for (QWindow *window : QGuiApplication::topLevelWindows()) {
            auto *quick = qobject_cast<QQuickWindow *>(window);
            if (quick && window->handle() && window->winId() == id)
                return quick->contentItem();
        }
        return nullptr;
    }
    qint64 frontmostPid()
    {
        const auto front = m_windows->frontmostApplication();
        return front ? front->pid : 0;
    }
    QString clipboardAsTheFieldSeesIt() { return m_field.clipboard(5000).value_or(QStringLiteral("\x01")); }
    // The field in front with empty text, as the user left it.
    bool prepareField()
    {
        m_field.type(QString());
        m_windows->activate(AppHandle { m_field.pid(), {}, {} });
        QElapsedTimer waited;
        waited.start();
        while ((frontmostPid() != m_field.pid() || !m_field.text().isEmpty()) && waited.elapsed() < 10000)
            QTest::qWait(20);
        return frontmostPid() == m_field.pid() && m_field.text().isEmpty();
    }
    // Speaks into the microphone while a recording runs; true once the speech service got the
    // sound (about two seconds of it) in a streaming session after the first `sessionsBefore`.
    // The recording runs before its session has told the service that it streams: until then
    // the latest streaming session is the previous recording's.
    bool speak(int sessionsBefore)
    {
        const auto heard = [&] {
            return m_speechService.sessionCount(true) > sessionsBefore
                && m_speechService.lastAudio(true).size() >= 64000;
        };
        PipeMicrophone::Writer microphone(PipeMicrophone::fifoPath(), m_speech);
        QElapsedTimer waited;
        waited.start();
        while (!heard() && waited.elapsed() < 20000)
            QTest::qWait(20);
        return heard();
    }

    void dictation();
    void heldFn();
    void translation();
    void question();
    void refusedModelService();
    void drawnWithoutOpenGL();

private Q_SLOTS:
    void initTestCase()
    {
        DICTRA_NEEDS(TestSupport::Session::XServer);
        DICTRA_NEEDS(TestSupport::Session::SoundServer);
        DICTRA_NEEDS(TestSupport::Session::Keyring);
        QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
        QVERIFY(m_x.isValid());
        m_windows = std::make_unique<X11WindowSystem>(m_x);
        m_keys = xcb_connect(nullptr, nullptr);
        QVERIFY(m_keys && !xcb_connection_has_error(m_keys));

        m_speech = PipeMicrophone::speech(
            QStringLiteral("Hello from the microphone. This is a dictation test."), m_scratch.path());
        QVERIFY2(m_speech.size() > 64000, "espeak-ng and sox made no speech");
        QVERIFY(m_speechService.isListening());
        m_chat = std::make_unique<LoopbackHttpServer>();
        QVERIFY(m_chat->listen());
        m_chatBase = m_chat->baseUrl().toString();

        // A user who chose the mainland Alibaba Cloud service and entered a key; the key moves
        // from the settings file into the keyring at start.
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/Dictra");
        QVERIFY(QDir().mkpath(config));
        QFile defaults(config + QStringLiteral("/defaults.json"));
        QVERIFY(defaults.open(QIODevice::WriteOnly));
        defaults.write(QJsonDocument(QJsonObject {
                                         { QStringLiteral("provider"), QStringLiteral("bailian") },
                                         { QStringLiteral("bailianBaseUrl"),
                                             QString(m_chatBase + QStringLiteral("/compatible-mode/v1")) },
                                         { QStringLiteral("bailianApiKey"), QStringLiteral("sk-end-to-end") },
                                         { QStringLiteral("appLanguage"), QStringLiteral("en") },
                                         { QStringLiteral("targetLanguage"), QStringLiteral("French") },
                                         { QStringLiteral("bluetoothKeepAlive"), false },
                                     })
                           .toJson());
        defaults.close();

        QVERIFY(m_field.start(QSize(400, 40)));
        QTRY_COMPARE_WITH_TIMEOUT(frontmostPid(), m_field.pid(), 10000);
    }
    void cleanupTestCase()
    {
        if (m_keys)
            xcb_disconnect(m_keys);
        m_field.stop();
    }

    void wholeRoad()
    {
        DictraApplication app(ServiceEndpoints::withRouterBase(
            RealtimeProtocol::Endpoints { m_speechService.endpoint(), m_speechService.endpoint() },
            m_chat->baseUrl()));
        m_app = &app;
        bool scenarioRan = false;
        connect(&app, &DictraApplication::launched, this, [&] {
            QTimer::singleShot(0, this, [&] {
                scenarioRan = true;
                dictation();
                if (!QTest::currentTestFailed())
                    heldFn();
                if (!QTest::currentTestFailed())
                    translation();
                if (!QTest::currentTestFailed())
                    question();
                if (!QTest::currentTestFailed())
                    refusedModelService();
                if (!QTest::currentTestFailed())
                    drawnWithoutOpenGL();
                // Quit as the user does: the tray menu's last entry.
                QAction *quit = nullptr;
                for (QAction *action : app.statusItem()->menu()->actions()) {
                    if (action->text() == QLatin1String("Quit"))
                        quit = action;
                }
                if (quit)
                    quit->trigger();
                else
                    app.delegate()->quitApp();
            });
        });
        const int status = app.run();
        m_app = nullptr;
        QVERIFY(scenarioRan);
        if (QTest::currentTestFailed())
            return;
        QCOMPARE(status, 0);

        // The day's log holds the quit steps in their order.
        const QString logs = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
            + QStringLiteral("/FreeWordlune/logs");
        const QStringList files = QDir(logs).entryList({ QStringLiteral("dictra-*.log") }, QDir::Files);
        QCOMPARE(files.size(), 1);
        const QStringList lines = QString::fromUtf8(readFile(logs + u'/' + files.first())).split(u'\n');
        const QStringList expected {
            QStringLiteral("[AppDelegate] Stopping the browser-extension manager"),
            QStringLiteral("[AppDelegate] Stopping the browser bridge"),
            QStringLiteral("[AppDelegate] Restoring the user's key mapping"),
            QStringLiteral("[AppDelegate] Stopping the key listener"),
            QStringLiteral("[AppDelegate] Tearing down the audio engine"),
            QStringLiteral("[AudioRecorder] Engine torn down"),
            QStringLiteral("[AppDelegate] Stopping the observation loop"),
        };
        qsizetype from = lines.indexOf(expected.first());
        QVERIFY2(from >= 0, qPrintable(lines.join(u'\n')));
        QStringList seen;
        for (qsizetype i = from; i < lines.size(); ++i) {
            if (expected.contains(lines[i]))
                seen << lines[i];
        }
        QCOMPARE(seen, expected);
        // The key was moved into the keyring, never left in the settings file.
        const QString settings = QString::fromUtf8(
            readFile(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                + QStringLiteral("/Dictra/defaults.json")));
        QVERIFY(!settings.contains(QLatin1String("sk-end-to-end")));
    }
};

// Xvfb offers no direct rendering, so OpenGL here could only be emulated on the processor. The
// windows above were drawn (and read back from the X server) by the software renderer: no
// OpenGL driver or shader compiler was ever loaded into the program.
void tst_DictraEndToEnd::drawnWithoutOpenGL()
{
    QVERIFY(X11Connection().openGLIsEmulated());
    QVERIFY(!m_app->engine()->rootObjects().isEmpty());
    const QByteArray maps = readFile(QStringLiteral("/proc/self/maps"));
    for (const char *library : { "libGLX_mesa", "swrast_dri", "libLLVM" })
        QVERIFY2(!maps.contains(library), library);
}

// fn tap, speech, fn tap: the polished text is typed into the field and the user's clipboard
// comes back.
void tst_DictraEndToEnd::dictation()
{
    QVERIFY(prepareField());
    m_field.setClipboard(QStringLiteral("the user's own clipboard"));
    QTRY_COMPARE_WITH_TIMEOUT(clipboardAsTheFieldSeesIt(), QStringLiteral("the user's own clipboard"), 5000);
    m_speechService.setStreamingScript({ QStringLiteral("hello from the microphone") });
    m_chat->setReply(ChatPath,
        ChatCompletionsStream::reply(
            { QStringLiteral("Hello from "), QStringLiteral("the microphone.") }, 20));

    const int sessions = m_speechService.sessionCount(true);
    tap(FnKey);
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::recording, 10000);
    QVERIFY(speak(sessions));
    tap(FnKey);

    QTRY_COMPARE_WITH_TIMEOUT(m_field.text(), QStringLiteral("Hello from the microphone."), 20000);
    // The model was asked to polish what the speech service heard, with the user's key.
    const LoopbackHttpServer::Request request = m_chat->lastRequest();
    QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-end-to-end"));
    QVERIFY(QJsonDocument(ChatCompletionsStream::messages(request))
                .toJson()
                .contains("hello from the microphone"));
    QTRY_COMPARE_WITH_TIMEOUT(clipboardAsTheFieldSeesIt(), QStringLiteral("the user's own clipboard"), 5000);
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::ready, 10000);
}

// fn held for three seconds while the X server repeats it: the hint card shows while it is
// held, nothing is recorded or sent meanwhile, and the release starts one recording, which Esc
// ends.
void tst_DictraEndToEnd::heldFn()
{
    QVERIFY(prepareField());
    QVERIFY(!shownWindowSized(HintCardSize).id);
    const int requests = m_chat->requestCount();
    const int sessions = m_speechService.sessionCount(true) + m_speechService.sessionCount(false);

    QElapsedTimer held;
    held.start();
    strokes({ { FnKey, true, 0 } });
    ShownWindow hint;
    QTRY_VERIFY_WITH_TIMEOUT((hint = shownWindowSized(HintCardSize)).id, 5000);
    while (held.elapsed() < 3000) {
        QTest::qWait(100);
        QVERIFY(isShown(hint.id));
    }
    QCOMPARE(AppState::shared().statusKind(), AppStatus::Kind::hint);
    QCOMPARE(m_speechService.sessionCount(true) + m_speechService.sessionCount(false), sessions);
    QCOMPARE(m_chat->requestCount(), requests);

    strokes({ { FnKey, false, 0 } });
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::recording, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(!isShown(hint.id), 5000);
    QTest::qWait(1000); // a second recording or a confirm would have come by now
    QCOMPARE(AppState::shared().statusKind(), AppStatus::Kind::recording);
    QCOMPARE(AppState::shared().persistentRecordingMode(), RecordingMode::transcribe);
    QCOMPARE(m_chat->requestCount(), requests);
    tap(KeyEscape);
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::ready, 5000);
    QCOMPARE(m_chat->requestCount(), requests);
    QCOMPARE(m_field.text(), QString());
}

// fn+T: the translation is typed in.
void tst_DictraEndToEnd::translation()
{
    QVERIFY(prepareField());
    m_speechService.setStreamingScript({ QStringLiteral("good morning") });
    m_chat->setReply(ChatPath, ChatCompletionsStream::reply({ QStringLiteral("Bonjour") }));

    const int sessions = m_speechService.sessionCount(true);
    fnWith(KeyT);
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::recording, 10000);
    QCOMPARE(AppState::shared().persistentRecordingMode(), RecordingMode::translate);
    QVERIFY(speak(sessions));
    tap(FnKey);

    QTRY_COMPARE_WITH_TIMEOUT(m_field.text(), QStringLiteral("Bonjour"), 20000);
    // The target language went into the prompt.
    QVERIFY(
        QJsonDocument(ChatCompletionsStream::messages(m_chat->lastRequest())).toJson().contains("French"));
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::ready, 10000);
}

// fn+Q: the answer window comes up in front and shows the streamed answer; nothing is typed.
// The user goes back to the field, and Esc there closes the window.
void tst_DictraEndToEnd::question()
{
    QVERIFY(prepareField());
    QVERIFY(!shownWindowSized(AnswerWindowSize).id);
    m_speechService.setStreamingScript({ QStringLiteral("what is the answer") });
    m_chat->setReply(ChatPath,
        ChatCompletionsStream::reply({ QStringLiteral("The answer "), QStringLiteral("is **42**.") }, 50));

    const int sessions = m_speechService.sessionCount(true);
    fnWith(KeyQ);
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::recording, 10000);
    QCOMPARE(AppState::shared().persistentRecordingMode(), RecordingMode::qa);
    QVERIFY(speak(sessions));
    tap(FnKey);

    ShownWindow answer;
    QTRY_VERIFY_WITH_TIMEOUT((answer = shownWindowSized(AnswerWindowSize)).id, 20000);
    QCOMPARE(answer.title, QByteArray("Dictra"));
    // Centred on the screen.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(qAbs(answer.frame.center().x() - screen.center().x()) <= 2
            && qAbs(answer.frame.center().y() - screen.center().y()) <= 2,
        qPrintable(QStringLiteral("%1,%2").arg(answer.frame.x()).arg(answer.frame.y())));
    QTRY_COMPARE_WITH_TIMEOUT(activeWindow(), answer.id, 5000);
    // The answer as formatted text (the emphasis is formatting, not asterisks)...
    QTRY_COMPARE_WITH_TIMEOUT(
        plainTextBelow(viewIn(answer.id)).contains(QLatin1String("The answer is 42.")), true, 20000);
    // ...on the window's own background, in front of everything else.
    QTRY_VERIFY_WITH_TIMEOUT(shareOf(onScreen(answer),
                                 [](const QColor &c) {
                                     return qAbs(c.red() - 0x1A) <= 3 && qAbs(c.green() - 0x1A) <= 3
                                         && qAbs(c.blue() - 0x2E) <= 3;
                                 })
            > 0.5,
        5000);
    QTRY_VERIFY_WITH_TIMEOUT(AppState::shared().qaIsDone(), 5000);
    QVERIFY(!AppState::shared().qaHasError());
    QCOMPARE(m_field.text(), QString());

    // Back in the field, the answer window stays up until Esc.
    QVERIFY(prepareField());
    QTest::qWait(200);
    QVERIFY(isShown(answer.id));
    tap(KeyEscape);
    QTRY_VERIFY_WITH_TIMEOUT(!isShown(answer.id), 5000);
    QVERIFY(!shownWindowSized(AnswerWindowSize).id);
    QCOMPARE(frontmostPid(), m_field.pid());
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::ready, 5000);
}

// The model service refuses connections: the error pill near the cursor, nothing typed, the
// network flag raised, and ready again two seconds later.
void tst_DictraEndToEnd::refusedModelService()
{
    QVERIFY(prepareField());
    m_speechService.setStreamingScript({ QStringLiteral("nobody will hear this") });
    m_chat.reset(); // its port now refuses connections

    // The error's two seconds count from the moment the controller shows it.
    QElapsedTimer shown;
    const QMetaObject::Connection errorShown
        = connect(&AppState::shared(), &AppState::statusChanged, this, [&] {
              if (AppState::shared().statusKind() == AppStatus::Kind::error && !shown.isValid())
                  shown.start();
          });
    const auto stopWatching = qScopeGuard([&] { QObject::disconnect(errorShown); });
    const int sessions = m_speechService.sessionCount(true);
    tap(FnKey);
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::recording, 10000);
    QVERIFY(speak(sessions));
    tap(FnKey);

    ShownWindow pill;
    QTRY_VERIFY_WITH_TIMEOUT((pill = shownWindowSized(ErrorPillSize)).id, 20000);
    QVERIFY(shown.isValid());
    // Centred 6 points below the pointer.
    xcb_query_pointer_reply_t *pointer
        = xcb_query_pointer_reply(m_x.get(), xcb_query_pointer(m_x.get(), m_x.root()), nullptr);
    QVERIFY(pointer);
    const QPoint cursor(pointer->root_x, pointer->root_y);
    free(pointer);
    QVERIFY2(qAbs(pill.frame.center().x() - cursor.x()) <= 1 && pill.frame.top() == cursor.y() + 6,
        qPrintable(QStringLiteral("pill at %1,%2, pointer at %3,%4")
                       .arg(pill.frame.x())
                       .arg(pill.frame.y())
                       .arg(cursor.x())
                       .arg(cursor.y())));
    // The dark pill with the red warning sign at its left and the red message, on top, saying
    // what failed; looked at once the picture is settled (the server shows the window's new
    // size a moment before the view draws into it).
    // The pill's own life bounds the look: it is seen settled and right before it goes.
    const auto red = [](const QColor &c) {
        return c.red() > 150 && c.red() > c.green() + 60 && c.red() > c.blue() + 60;
    };
    QImage previous;
    bool drawn = false;
    QTRY_VERIFY_WITH_TIMEOUT(([&] {
        const QImage image = onScreen(pill);
        const bool settled = image == previous;
        previous = image;
        drawn = settled
            && shareOf(image,
                   [](const QColor &c) {
                       return c.red() >= 0x14 && c.red() <= 0x28 && qAbs(c.red() - c.green()) <= 3
                           && qAbs(c.green() - c.blue()) <= 3;
                   })
                > 0.7
            && shareOf(image.copy(0, 0, 30, image.height()), red) > 0.02 && shareOf(image, red) > 0.025;
        return drawn || !isShown(pill.id);
    }()),
        20000);
    QVERIFY2(drawn, "the pill went before it showed its picture");
    QVERIFY(AppState::shared().showNetworkError());
    QStringList texts;
    const std::function<void(QQuickItem *)> collect = [&](QQuickItem *item) {
        if (item->isVisible() && item->inherits("QQuickText"))
            texts << item->property("text").toString();
        for (QQuickItem *child : item->childItems())
            collect(child);
    };
    if (QQuickItem *view = viewIn(pill.id))
        collect(view);
    QVERIFY2(texts.contains(QLatin1String("Could not connect to the server.")), qPrintable(texts.join(u'|')));

    QTRY_VERIFY_WITH_TIMEOUT(!isShown(pill.id), 20000);
    // Seen gone no sooner than it went: at least the two seconds.
    QVERIFY2(shown.elapsed() >= 1950, qPrintable(QString::number(shown.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(AppState::shared().statusKind(), AppStatus::Kind::ready, 10000);
    QCOMPARE(m_field.text(), QString());
}

int main(int argc, char **argv)
{
    if (TextFieldProcess::isFieldRun(argc, argv))
        return TextFieldProcess::runField(argc, argv);
    QApplication app(argc, argv);
    tst_DictraEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_DictraEndToEnd.moc"
