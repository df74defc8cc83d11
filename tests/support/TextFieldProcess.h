#pragma once

#include <QObject>
#include <QPoint>
#include <QProcess>
#include <QSize>
#include <QString>

#include <optional>

// The application a desktop test types, pastes and clicks into: a text field in a process of
// its own, the test program started again with "--text-field". The field reports its text
// after every change and each mouse press on it, and takes commands on its standard input.
// The test's main() hands such a run to runField():
//     if (TextFieldProcess::isFieldRun(argc, argv))
//         return TextFieldProcess::runField(argc, argv);
class TextFieldProcess : public QObject
{
    Q_OBJECT
public:
    static bool isFieldRun(int argc, char **argv);
    // The field's own process; it ends when its standard input closes.
    static int runField(int argc, char **argv);

    explicit TextFieldProcess(QObject *parent = nullptr);
    ~TextFieldProcess() override; // ends the field

    // Starts the field, `size` large where given, at `position` where given (else where the
    // window manager puts it), and waits until its window is shown; false when it is not.
    bool start(QSize size = {}, std::optional<QPoint> position = {});
    void stop();
    qint64 pid() const { return m_process.processId(); }

    // What the field reported last.
    QString text() const { return m_text; }
    int clicks() const { return m_clicks; }
    void resetClicks() { m_clicks = 0; }

    void type(const QString &text); // sets the field's text
    void select(); // selects all of it, which makes it the primary selection
    void setClipboard(const QString &text);
    // The clipboard's text as the field's process reads it; nothing when it does not answer
    // within `timeoutMs`.
    std::optional<QString> clipboard(int timeoutMs);

private:
    void send(const QByteArray &command);
    void readLines();

    QProcess m_process;
    QString m_text;
    int m_clicks = 0;
    bool m_ready = false;
    std::optional<QString> m_clipboard;
};
