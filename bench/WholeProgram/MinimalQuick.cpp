// The whole-program benchmark's floor: the least Qt Quick program that maps one window of the
// main window's size with a line of text in it, as every window of the program has (the fonts
// are found and one is loaded before the first frame), and a caret after the text that blinks
// for 10 s after the window shows and then stays lit, as the program's focused field does.
//   --software     draws with Qt Quick's software renderer, as our program does where the X
//                  server offers no direct rendering (the benchmark decides as the program does)
//   --status-loop  also runs the least form of the browser extension's status loop: every 3 s
//                  the main thread wakes, asks a thread of its own for the bridge's clients and
//                  takes the answer back, as the program's extension manager does
#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QThread>
#include <QTimer>

#include <cstring>
#include <memory>

namespace {
// The bridge's side of the status loop: a thread that answers a question about its clients.
class BridgeThread : public QObject
{
public:
    BridgeThread()
    {
        m_thread.start();
        moveToThread(&m_thread);
    }
    ~BridgeThread() override
    {
        m_thread.quit();
        m_thread.wait();
    }
    // From the main thread: the answer comes back to `caller` on its thread.
    void ask(QObject *caller, int *answers)
    {
        QMetaObject::invokeMethod(
            this,
            [this, caller, answers] {
                const int clients = m_clients;
                QMetaObject::invokeMethod(
                    caller, [answers, clients] { *answers += 1 + clients; }, Qt::QueuedConnection);
            },
            Qt::QueuedConnection);
    }

private:
    QThread m_thread;
    int m_clients = 0;
};
} // namespace

int main(int argc, char *argv[])
{
    bool software = false;
    bool statusLoop = false;
    for (int i = 1; i < argc; ++i) {
        software = software || std::strcmp(argv[i], "--software") == 0;
        statusLoop = statusLoop || std::strcmp(argv[i], "--status-loop") == 0;
    }
    if (software)
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QGuiApplication app(argc, argv);
    QQmlApplicationEngine engine;
    engine.loadData("import QtQuick\n"
                    "import QtQuick.Window\n"
                    "Window {\n"
                    "    width: 580\n"
                    "    height: 620\n"
                    "    visible: true\n"
                    "    title: \"Minimal\"\n"
                    "    Text { id: line; anchors.centerIn: parent; text: \"Minimal\" }\n"
                    "    Rectangle {\n"
                    "        id: caret\n"
                    "        anchors.left: line.right\n"
                    "        anchors.verticalCenter: line.verticalCenter\n"
                    "        width: 1\n"
                    "        height: line.height\n"
                    "        color: line.color\n"
                    "    }\n"
                    "    Timer {\n"
                    "        id: blink\n"
                    "        interval: Math.max(Qt.styleHints.cursorFlashTime / 2, 1)\n"
                    "        repeat: true\n"
                    "        running: Qt.styleHints.cursorFlashTime > 0\n"
                    "        onTriggered: caret.opacity = caret.opacity > 0 ? 0 : 1\n"
                    "    }\n"
                    "    Timer {\n"
                    "        interval: 10000\n"
                    "        running: true\n"
                    "        onTriggered: { blink.stop(); caret.opacity = 1 }\n"
                    "    }\n"
                    "}\n");
    if (engine.rootObjects().isEmpty())
        return 1;

    std::unique_ptr<BridgeThread> bridge;
    QTimer loop;
    int answers = 0;
    if (statusLoop) {
        bridge = std::make_unique<BridgeThread>();
        QObject::connect(&loop, &QTimer::timeout, &app, [&] { bridge->ask(&app, &answers); });
        loop.start(3000);
        bridge->ask(&app, &answers);
    }
    return app.exec();
}
