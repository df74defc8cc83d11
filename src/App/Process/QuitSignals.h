#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT and SIGTERM end the program at any time. The handler only writes a byte into a pipe;
// the event loop reads it and quits. A signal that comes before the main loop runs (while
// start-up waits for the keychain, say) is remembered: requested() tells start-up to stop, and
// the quitRequested() signal lets a wait in progress end at once.
class QuitSignals : public QObject
{
    Q_OBJECT

public:
    // Installs the handlers; needs the application object. Returns nullptr when the pipe or the
    // handlers cannot be set up.
    static QuitSignals *install(QObject *parent);

    // A quit signal has arrived.
    static bool requested();

Q_SIGNALS:
    void quitRequested();

private:
    explicit QuitSignals(int readFd, QObject *parent);
    void onReadable();

    int m_readFd;
    QSocketNotifier *m_notifier;
};
