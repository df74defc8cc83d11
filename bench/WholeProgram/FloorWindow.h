#pragma once

// What both whole-program floors share: the main window of the program's size with a line of
// text in it (the fonts are found and one is loaded before the first frame) and a caret after
// the text that blinks for 10 s after the window shows and then stays lit, as the program's
// focused field does; and the least form of the browser extension's status loop.
#include <QObject>
#include <QThread>

inline constexpr char FloorWindowQml[]
    = "import QtQuick\n"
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
      "}\n";

// The bridge's side of the status loop: a thread that answers a question about its clients.
// Every 3 s the main thread wakes, asks it and takes the answer back, as the program's
// extension manager does.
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
    // Runs `work` on the bridge's thread, and waits for it.
    template <class Work> void runThere(Work work)
    {
        QMetaObject::invokeMethod(this, work, Qt::BlockingQueuedConnection);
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
