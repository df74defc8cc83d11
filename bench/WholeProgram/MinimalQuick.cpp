// The whole-program benchmark's floor: the least Qt Quick program that maps one window of the
// main window's size. With --timer it also runs one 50 ms timer, as the least a program that
// keeps something going does.
#include <QGuiApplication>
#include <QQmlApplicationEngine>

#include <cstring>

int main(int argc, char *argv[])
{
    QGuiApplication app(argc, argv);
    bool timer = false;
    for (int i = 1; i < argc; ++i)
        timer = timer || std::strcmp(argv[i], "--timer") == 0;
    QByteArray qml = "import QtQuick\n"
                     "import QtQuick.Window\n"
                     "Window {\n"
                     "    id: root\n"
                     "    width: 580\n"
                     "    height: 620\n"
                     "    visible: true\n"
                     "    title: \"Minimal\"\n";
    if (timer)
        qml += "    property int ticks: 0\n"
               "    Timer { interval: 50; running: true; repeat: true; onTriggered: root.ticks++ }\n";
    qml += "}\n";
    QQmlApplicationEngine engine;
    engine.loadData(qml);
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
