/*
 * Holds both ends of a line protocol between a test and a second run of the same program. In the
 * child, runField() shows a line edit, reads commands from standard input and prints READY, TEXT:,
 * CLIP: and CLICK lines. In the parent, send() writes the commands and readLines() turns the
 * printed lines into member state. The replies come in through a signal, so start() and
 * clipboard() wait with the event loop running.
 */
#include "TextFieldProcess.h"

#include <QApplication>
#include <QClipboard>
#include <QCoreApplication>
#include <QLineEdit>
#include <QMouseEvent>
#include <QSocketNotifier>
#include <QTest>

#include <cstdio>
#include <unistd.h>

namespace {
constexpr const char *FieldArgument = "--text-field";

void report(const QByteArray &line)
{
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fputc('\n', stdout);
    // Standard output to a pipe is fully buffered; without the flush the line would stay here
    // while the parent waits for it.
    std::fflush(stdout);
}

class ReportingField : public QLineEdit
{
protected:
    void mousePressEvent(QMouseEvent *event) override
    {
        report("CLICK");
        QLineEdit::mousePressEvent(event);
    }
};
} // namespace

// Needs no application object, so main() can call it before it creates one.
bool TextFieldProcess::isFieldRun(int argc, char **argv)
{
    return argc > 1 && qstrcmp(argv[1], FieldArgument) == 0;
}

int TextFieldProcess::runField(int argc, char **argv)
{
    QApplication app(argc, argv);
    ReportingField field;
    field.setWindowTitle(QStringLiteral("dictra test field"));
    // Arguments after --text-field: the size "WxH", then the position "X,Y".
    const QStringList arguments = app.arguments().mid(2);
    if (!arguments.isEmpty()) {
        // "400x40" gives 400 and 40; a part that is absent or not a number becomes 0.
        const QStringList size = arguments.at(0).split(u'x');
        field.resize(size.value(0).toInt(), size.value(1).toInt());
    }
    if (arguments.size() > 1) {
        const QStringList at = arguments.at(1).split(u',');
        field.move(at.value(0).toInt(), at.value(1).toInt());
    }
    // The signal comes only when the text differs from before, so typing the same text again
    // reports nothing.
    QObject::connect(
        &field, &QLineEdit::textChanged, [](const QString &text) { report("TEXT:" + text.toUtf8()); });
    // Commands, one a line: "type <text>", "select", "clip <text>", "getclip".
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    // One read may end inside a command or bring several, so bytes gather here until a newline
    // completes one: "sel", then "ect\ntype a\n", runs select and then type. Decoding whole lines
    // also keeps a split UTF-8 character intact.
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char chunk[512];
        const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
        // 0 is the end of input: the parent closed its end, as stop() does. A read error ends the
        // field too.
        if (n <= 0) {
            app.quit();
            return;
        }
        pending.append(chunk, n);
        while (pending.contains('\n')) {
            const qsizetype end = pending.indexOf('\n');
            const QByteArray command = pending.left(end);
            pending.remove(0, end + 1);
            if (command.startsWith("type ")) {
                // Skips just the five bytes of "type ", so further leading spaces stay part of the
                // text.
                field.setText(QString::fromUtf8(command.mid(5)));
            } else if (command == "select") {
                field.selectAll();
                QGuiApplication::clipboard()->setText(field.selectedText(), QClipboard::Selection);
            } else if (command.startsWith("clip ")) {
                QGuiApplication::clipboard()->setText(QString::fromUtf8(command.mid(5)));
            } else if (command == "getclip") {
                report("CLIP:" + QGuiApplication::clipboard()->text().toUtf8());
            }
        }
    });
    field.show();
    field.activateWindow();
    // Commands sent before exec() runs are not lost; they wait in the pipe.
    report("READY");
    return app.exec();
}

TextFieldProcess::TextFieldProcess(QObject *parent)
    : QObject(parent)
{
    // Only standard error goes through to the test's own output; standard output stays a channel
    // for the protocol.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    connect(&m_process, &QProcess::readyReadStandardOutput, this, &TextFieldProcess::readLines);
}

TextFieldProcess::~TextFieldProcess()
{
    stop();
}

bool TextFieldProcess::start(QSize size, std::optional<QPoint> position)
{
    QStringList arguments { QString::fromLatin1(FieldArgument) };
    // The position is read as the second argument, so it needs a size before it: without a size,
    // position 10,20 is passed as "400x40" "10,20".
    if (size.isValid() || position) {
        const QSize shown = size.isValid() ? size : QSize(400, 40);
        arguments << QStringLiteral("%1x%2").arg(shown.width()).arg(shown.height());
    }
    if (position)
        arguments << QStringLiteral("%1,%2").arg(position->x()).arg(position->y());
    // Cleared so that the READY of an earlier run cannot end the wait below. The last text and the
    // click count are kept across a restart.
    m_ready = false;
    m_process.start(QCoreApplication::applicationFilePath(), arguments);
    if (!m_process.waitForStarted())
        return false;
    // The field is this test program with the sanitizers: a minute to start on a busy machine.
    return QTest::qWaitFor([this] { return m_ready; }, 60'000);
}

void TextFieldProcess::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    // The end of its input makes the field quit by itself; it is killed only if it still runs
    // after 3 seconds.
    m_process.closeWriteChannel();
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

// The text travels as one command line, so it must not contain a line break.
void TextFieldProcess::type(const QString &text)
{
    send("type " + text.toUtf8());
}

void TextFieldProcess::select()
{
    send("select");
}

void TextFieldProcess::setClipboard(const QString &text)
{
    send("clip " + text.toUtf8());
}

std::optional<QString> TextFieldProcess::clipboard(int timeoutMs)
{
    // Emptied first, so that an answer already stored cannot end the wait. An empty clipboard
    // still counts as an answer: "CLIP:" gives an empty string, not nullopt.
    m_clipboard.reset();
    send("getclip");
    if (!QTest::qWaitFor([this] { return m_clipboard.has_value(); }, timeoutMs))
        return std::nullopt;
    return m_clipboard;
}

void TextFieldProcess::send(const QByteArray &command)
{
    m_process.write(command + '\n');
}

void TextFieldProcess::readLines()
{
    // One signal may bring several lines. An unfinished one stays buffered in the process until
    // its newline arrives, which chopped(1) then removes.
    while (m_process.canReadLine()) {
        const QByteArray line = m_process.readLine().chopped(1);
        if (line.startsWith("TEXT:"))
            m_text = QString::fromUtf8(line.mid(5));
        else if (line.startsWith("CLIP:"))
            m_clipboard = QString::fromUtf8(line.mid(5));
        else if (line == "CLICK")
            ++m_clicks;
        else if (line == "READY")
            m_ready = true;
    }
}
