// The whole-program benchmark's floor: the least Qt Quick program that maps one window of the
// main window's size with a line of text in it, as every window of the program has (the fonts
// are found and one is loaded before the first frame), and a caret after the text that blinks
// for 10 s after the window shows and then stays lit, as the program's focused field does.
//   --software     draws with Qt Quick's software renderer, as our program does where the X
//                  server offers no direct rendering (the benchmark decides as the program does)
//   --status-loop  also runs the least form of the browser extension's status loop: every 3 s
//                  the main thread wakes, asks a thread of its own for the bridge's clients and
//                  takes the answer back, as the program's extension manager does
#include "FloorWindow.h"

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

#include <cstring>
#include <memory>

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
    engine.loadData(FloorWindowQml);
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
