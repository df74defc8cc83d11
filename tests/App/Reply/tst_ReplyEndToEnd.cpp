/*
 * Runs the whole reply feature against a real X server, from an injected key chord to text
 * arriving in another process's input field. The binary plays two parts: with --chat, main shows a
 * chat window and prints its field's text to stdout; otherwise it runs the test, which reads that
 * output back. Model requests go to a loopback server with canned answers, so the test is about
 * capture, keys, pasting and storage, not about what a model makes of the picture. initTestCase
 * has to start the server and the chat process before the test slot waits for the window.
 */
#include "App/Dictation/AppState.h"
#include "App/Reply/ReplyCollaborators.h"
#include "App/Reply/ReplyFlows.h"
#include "Core/ClipboardQueue.h"
#include "Core/KeyListener.h"
#include "Core/OutputManager.h"
#include "Core/PasteTargetPrompt.h"
#include "Core/SettingsStore.h"
#include "LoopbackHttpServer.h"
#include "Platform/Fake/FakeDesktop.h"
#include "Platform/Linux/LinuxDesktop.h"
#include "Platform/Linux/QtClipboard.h"
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11InputInjector.h"
#include "Platform/Linux/X11KeyEventSource.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "Platform/SecretStore.h"
#include "Platform/UserDefaults.h"
#include "Services/LLM/BailianProvider.h"
#include "Services/WeChat/ChatAppTemplateStore.h"
#include "Services/WeChat/ChatStore.h"
#include "Services/WeChat/ReplySessionStore.h"
#include "Services/WeChat/ScreenCaptureService.h"
#include "TestSupport.h"
#include "Utils/Notifier.h"

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QNetworkProxy>
#include <QPainter>
#include <QProcess>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <cstdio>

namespace {
// An X keycode with the offset of 8 already in it: evdev 189 + 8 = 197. It is the key the listener
// reports as fn below.
constexpr int F19 = 197;
constexpr int KeyR = 19 + 8; // evdev KEY_R on the X server

const QString ChatPath = QStringLiteral("/compatible-mode/v1/chat/completions");
// Must equal the pieces the server streams for the reply, joined in order: "好啊，" followed by
// "几点见？".
const QString Reply = QStringLiteral("好啊，几点见？");

// A chat application of its own: a screenshot of a conversation above its input field. It
// prints the field's text after every change.
int runChat(int argc, char **argv)
{
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Chat with 老王"));
    auto *layout = new QVBoxLayout(&window);
    QImage shot(640, 420, QImage::Format_RGB32);
    shot.fill(QColor(0xEDEDED));
    QPainter painter(&shot);
    painter.setPen(Qt::black);
    painter.drawText(QRect(0, 8, 640, 24), Qt::AlignCenter, QStringLiteral("老王"));
    painter.fillRect(QRect(20, 60, 260, 44), Qt::white);
    painter.drawText(QRect(30, 60, 250, 44), Qt::AlignVCenter, QStringLiteral("周末去爬山吗？"));
    // bubbleShows counts pixels of exactly this colour, so the two places must change together.
    painter.fillRect(QRect(360, 130, 260, 44), QColor(0x95EC69));
    painter.drawText(QRect(370, 130, 250, 44), Qt::AlignVCenter, QStringLiteral("可以啊"));
    // Painting has to end before the image is turned into a pixmap; the painter would otherwise
    // still be active on it.
    painter.end();
    auto *picture = new QLabel;
    picture->setPixmap(QPixmap::fromImage(shot));
    auto *field = new QLineEdit;
    layout->addWidget(picture);
    layout->addWidget(field);
    QObject::connect(field, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("TEXT:%s\n", qPrintable(text));
        // Stdout is a pipe here and therefore block buffered; without the flush the text would sit
        // in this process and the test would time out.
        std::fflush(stdout);
    });
    window.show();
    window.activateWindow();
    field->setFocus();
    return app.exec();
}

// Builds a streamed chat completion as server-sent events, one per piece. The piece "几点见？" becomes
// data: {"choices":[{"delta":{"content":"几点见？"}}]}, the blank line closes the event, and [DONE]
// ends the stream.
QByteArray sse(const QStringList &pieces)
{
    QByteArray body;
    for (const QString &piece : pieces) {
        const QJsonObject delta { { QStringLiteral("choices"),
            QJsonArray { QJsonObject {
                { QStringLiteral("delta"), QJsonObject { { QStringLiteral("content"), piece } } } } } } };
        body += "data: " + QJsonDocument(delta).toJson(QJsonDocument::Compact) + "\n\n";
    }
    return body + "data: [DONE]\n\n";
}
} // namespace

class tst_ReplyEndToEnd : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void fnRPastesReplyAndKeepsTheContact();

private:
    QProcess m_chat;
    QString m_lastText;
    QTemporaryDir m_dir;
    LoopbackHttpServer m_server;
    X11Connection m_x;
    // Owned here and closed in cleanupTestCase. Keys are sent over this connection, apart from
    // m_x, which the code under test uses.
    xcb_connection_t *m_injector = nullptr;
};

void tst_ReplyEndToEnd::initTestCase()
{
    DICTRA_NEEDS(TestSupport::Session::XServer);
    // Requests to the loopback server must go straight there, whatever proxy the machine has set
    // up.
    QNetworkProxy::setApplicationProxy(QNetworkProxy::NoProxy);
    QVERIFY(m_x.isValid());
    // xcb_connect does not return null on failure but a connection in an error state, hence the
    // separate check. That object needs xcb_disconnect too.
    m_injector = xcb_connect(nullptr, nullptr);
    QVERIFY(!xcb_connection_has_error(m_injector));
    QVERIFY(m_server.listen());
    // The model service: the quick reading, the full reading and the reply, told apart by
    // what they ask.
    m_server.setHandler(ChatPath, [](const LoopbackHttpServer::Request &request) {
        const QString body = QString::fromUtf8(request.body);
        QStringList pieces;
        // The match is on wording from the prompts. If a prompt loses its phrase, its request
        // drops to the last branch and gets the reply text where JSON is expected.
        if (body.contains(QStringLiteral("提取当前打开的聊天名称")))
            pieces = { QStringLiteral("{\"contact\":\"老王\",\"my_identity\":\"me\"}") };
        else if (body.contains(QStringLiteral("你是聊天窗口截图解析器")))
            pieces
                = { QStringLiteral("{\"contact\":\"老王\",\"my_identity\":\"me\",\"messages\":["
                                   "{\"sender\":\"老王\",\"content\":\"周末去爬山吗？\",\"type\":\"text\"},"
                                   "{\"sender\":\"me\",\"content\":\"可以啊\",\"type\":\"text\"}]}") };
        else
            pieces = { QStringLiteral("好啊，"), QStringLiteral("几点见？") };
        return LoopbackHttpServer::Reply::stream({ { sse(pieces), 0 } });
    });

    // Connected before the process starts, so no output is missed. canReadLine leaves a
    // half-arrived line in the buffer for the next signal; "TEXT:可以" plus newline loses the
    // newline, then the five characters of the prefix, and "可以" is kept.
    connect(&m_chat, &QProcess::readyReadStandardOutput, this, [this] {
        while (m_chat.canReadLine()) {
            const QString line = QString::fromUtf8(m_chat.readLine()).chopped(1);
            if (line.startsWith(QLatin1String("TEXT:")))
                m_lastText = line.mid(5);
        }
    });
    m_chat.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // A second process is needed because the test finds the chat window by a process id other than
    // its own. waitForStarted only promises that the process runs, not that its window is up.
    m_chat.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--chat") });
    QVERIFY(m_chat.waitForStarted());
}

void tst_ReplyEndToEnd::cleanupTestCase()
{
    // Qt Test calls this even when initTestCase failed part way, so the chat may not be running
    // and the connection may still be null.
    if (m_chat.state() != QProcess::NotRunning) {
        m_chat.kill();
        m_chat.waitForFinished(3000);
    }
    if (m_injector)
        xcb_disconnect(m_injector);
}

void tst_ReplyEndToEnd::fnRPastesReplyAndKeepsTheContact()
{
    X11WindowSystem windows(m_x);
    QTRY_VERIFY_WITH_TIMEOUT(
        windows.frontmostApplication() && windows.frontmostApplication()->pid == m_chat.processId(), 15000);
    // Painted: the screen shows the chat's green bubble where its window is.
    const auto bubbleShows = [&] {
        // The first window of the chat process in front-to-back order decides the answer; later
        // ones are not looked at.
        for (const WindowInfo &w : windows.windowsFrontToBack()) {
            if (w.pid != m_chat.processId())
                continue;
            const QImage shot = QGuiApplication::primaryScreen()->grabWindow(WId(w.id)).toImage();
            qsizetype green = 0;
            for (int y = 0; y < shot.height(); ++y) {
                for (int x = 0; x < shot.width(); ++x)
                    green += shot.pixelColor(x, y) == QColor(0x95EC69) ? 1 : 0;
            }
            // The bubble is 260 x 44 = 11440 pixels, less those its text covers, so 5000 leaves
            // wide room for the glyphs while an unpainted window stays below it.
            return green > 5000;
        }
        return false;
    };
    QTRY_VERIFY_WITH_TIMEOUT(bubbleShows(), 15000);

    MemoryUserDefaults defaults;
    MemorySecretStore secrets;
    // Names under .invalid never resolve, so a stray call to the backend fails instead of reaching
    // a real host.
    SettingsStore settings(
        defaults, secrets, { QStringLiteral("https://backend.invalid"), { QStringLiteral("en") }, {} });
    settings.setProvider(Provider::bailian);
    settings.setBailianApiKey(QStringLiteral("sk-loopback"));
    // Together with the provider's own path suffix this has to give ChatPath, the one path the
    // server has a handler for.
    settings.setBailianBaseUrl(m_server.baseUrl().toString() + QStringLiteral("/compatible-mode/v1"));

    const QString root = m_dir.path();
    X11InputInjector injector(m_x);
    QtClipboard clipboard(&m_x);
    FakePromptPanelFactory panels;
    Notifier notifier;
    PasteTargetPrompt prompt(panels, clipboard, windows, notifier);
    ClipboardQueue clipboardTurns;
    OutputManager output(windows, clipboard, injector, prompt, Clock::system(), clipboardTurns);
    X11Permissions permissions(m_x);
    ScreenCaptureService capture(
        windows, Clock::system(), [root] { return root; }, QCoreApplication::applicationPid());
    ChatStore chats(root);
    ReplySessionStore sessions(root);
    ChatAppTemplateStore templates(root);

    // The collaborators are borrowed pointers to locals. All of them are declared before state, so
    // they are destroyed after it and the flows it holds.
    ReplyCollaborators services;
    services.clock = &Clock::system();
    services.settings = &settings;
    services.permissions = &permissions;
    services.windows = &windows;
    services.capture = &capture;
    services.chats = &chats;
    services.sessions = &sessions;
    services.templates = &templates;
    services.makeProvider = [&settings] { return std::make_shared<BailianProvider>(settings); };
    // Text and target are taken by value so that they live in the coroutine frame across the
    // co_await. The captured reference lives in the lambda object instead, which must outlast the
    // running task.
    services.output = [&output](QString text, std::optional<AppHandle> target) -> QCoro::Task<> {
        co_await output.output(std::move(text), std::move(target));
    };
    AppState state { AppState::Components {} };
    state.setReplies(std::make_unique<ReplyFlows>(state, services));

    X11KeyEventSource keys;
    KeyListener listener(keys);
    listener.onAutoReply = [&state] { state.handleAutoReply(); };
    listener.start();
    QVERIFY(listener.isStarted());

    // Sends one key event and waits until the server has handled it. The focus query is there for
    // its round trip alone: its reply can only come after the earlier request was processed. xcb
    // replies are malloc'ed, hence the free.
    const auto key = [this](int code, bool press) {
        xcb_test_fake_input(m_injector, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, uint8_t(code),
            XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
        xcb_flush(m_injector);
        free(xcb_get_input_focus_reply(m_injector, xcb_get_input_focus(m_injector), nullptr));
    };
    // R is held back until the listener has seen F19 go down, so it arrives as part of the chord.
    // Both keys are released afterwards, since a faked press stays down on the server.
    key(F19, true);
    QTRY_VERIFY_WITH_TIMEOUT(listener.fnPressed(), 5000);
    key(KeyR, true);
    key(KeyR, false);
    key(F19, false);

    // The reply lands in the chat's own input field.
    QTRY_COMPARE_WITH_TIMEOUT(m_lastText, Reply, 20000);
    // The field can change before the flow has finished its own bookkeeping, so completion is
    // polled for separately.
    QTRY_VERIFY_WITH_TIMEOUT(state.wechatReplyIsDone(), 5000);
    // The screenshot the models read was the chat window.
    QVERIFY(m_server.requestCount(ChatPath) >= 3);
    // Only the first request is inspected, and it is searched as text so that the image's place in
    // the JSON does not matter.
    const QJsonObject first = m_server.requests(ChatPath).first().json();
    QVERIFY(QJsonDocument(first).toJson().contains("data:image/jpeg;base64,"));

    // The contact's record is on disk with the messages read from the screenshot.
    QTRY_VERIFY_WITH_TIMEOUT(
        !chats.contacts().isEmpty() && chats.messageCount(chats.contacts().first()) > 0, 10000);
    // A second store over the same folder has to read the files, which shows that the record was
    // saved and is not just held in memory by chats.
    ChatStore reread(root);
    QCOMPARE(reread.contacts().size(), 1);
    QCOMPARE(reread.contacts().first().name, QStringLiteral("老王"));
    // The two messages of the canned full reading; the pasted reply is not among them.
    QCOMPARE(reread.messages(reread.contacts().first()).size(), 2);
    QVERIFY(reread.contacts().first().conversationKey.startsWith(QStringLiteral("chat:")));
    QTRY_COMPARE_WITH_TIMEOUT(state.wechatStatus(), WeChatStatus::idle, 5000);
}

int main(int argc, char **argv)
{
    // Decided before any QApplication exists, because a process may have only one and runChat
    // creates its own.
    if (argc > 1 && qstrcmp(argv[1], "--chat") == 0)
        return runChat(argc, argv);
    QApplication app(argc, argv);
    tst_ReplyEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_ReplyEndToEnd.moc"
