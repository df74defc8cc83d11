// The built program on an X server with a window manager, started the way a user starts it:
// a second launch brings the first one's window back and ends, and SIGTERM quits through the
// same steps as the menu's Quit.
#include "Platform/Linux/X11Connection.h"
#include "Platform/Linux/X11WindowSystem.h"
#include "TestSupport.h"
#include "TextFieldProcess.h"

#include <QApplication>
#include <QProcess>
#include <QTest>

#include <xcb/xcb.h>

namespace {
const QString Program = QStringLiteral(DICTRA_TEST_PROGRAM);

QStringList lines(const QByteArray &output)
{
    return QString::fromUtf8(output).split(u'\n');
}
} // namespace

class tst_DictraShell : public QObject
{
    Q_OBJECT

    X11Connection m_x;
    std::unique_ptr<X11WindowSystem> m_windows;
    QProcess m_dictra;
    QByteArray m_output;

    qint64 frontmostPid()
    {
        const auto front = m_windows->frontmostApplication();
        return front ? front->pid : 0;
    }
    // The program's managed window titled "Dictra".
    uint32_t mainWindowOf(qint64 pid)
    {
        for (const uint32_t window : m_x.cardinals(m_x.root(), "_NET_CLIENT_LIST", XCB_ATOM_WINDOW)) {
            const QList<uint32_t> owner = m_x.cardinals(window, "_NET_WM_PID", XCB_ATOM_CARDINAL);
            if (owner.isEmpty() || owner.first() != uint32_t(pid))
                continue;
            const QByteArray title
                = m_x.stringProperty(window, m_x.atom("_NET_WM_NAME"), m_x.atom("UTF8_STRING"));
            if (title == "Dictra")
                return window;
        }
        return 0;
    }
    bool isHidden(uint32_t window)
    {
        const QList<uint32_t> states = m_x.cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
        return states.contains(m_x.atom("_NET_WM_STATE_HIDDEN"));
    }
    // What the title bar's close button does.
    void closeWindow(uint32_t window)
    {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = m_x.atom("WM_PROTOCOLS");
        event.data.data32[0] = m_x.atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(m_x.get(), 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event));
        xcb_flush(m_x.get());
    }
    void collectOutput() { m_output += m_dictra.readAllStandardOutput(); }

private Q_SLOTS:
    void initTestCase()
    {
        DICTRA_NEEDS(TestSupport::Session::XServer);
        QVERIFY(m_x.isValid());
        m_windows = std::make_unique<X11WindowSystem>(m_x);
        connect(&m_dictra, &QProcess::readyReadStandardOutput, this, &tst_DictraShell::collectOutput);
        m_dictra.setProcessChannelMode(QProcess::SeparateChannels);
        m_dictra.start(Program, {});
        QVERIFY2(m_dictra.waitForStarted(30000), qPrintable(m_dictra.errorString()));
        QTRY_VERIFY_WITH_TIMEOUT(mainWindowOf(m_dictra.processId()) != 0, 90000);
        QTRY_COMPARE_WITH_TIMEOUT(frontmostPid(), m_dictra.processId(), 10000);
    }
    void cleanupTestCase()
    {
        if (m_dictra.state() != QProcess::NotRunning) {
            m_dictra.kill();
            m_dictra.waitForFinished(10000);
        }
    }

    void secondLaunchBringsTheWindowBack()
    {
        const uint32_t window = mainWindowOf(m_dictra.processId());
        TextFieldProcess field; // another application
        QVERIFY(field.start());
        QTRY_COMPARE_WITH_TIMEOUT(frontmostPid(), field.pid(), 10000);

        // Closed with no tray on this desktop: it only goes out of the way.
        closeWindow(window);
        QTRY_VERIFY_WITH_TIMEOUT(isHidden(window), 10000);
        QCOMPARE(mainWindowOf(m_dictra.processId()), window);

        QProcess second;
        second.start(Program, {});
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        QCOMPARE(second.exitCode(), 0);
        // Its terminal hears why it ended at once, in one line.
        QCOMPARE(second.readAllStandardOutput(),
            QByteArray("Dictra is already running; its window was brought forward\n"));
        // The second launch opened nothing of its own and the first one's window is back in front.
        QTRY_VERIFY_WITH_TIMEOUT(!isHidden(window), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(frontmostPid(), m_dictra.processId(), 10000);
        QCOMPARE(m_dictra.state(), QProcess::Running);

        // Behind another window but not closed: a launch raises it too.
        TextFieldProcess other;
        QVERIFY(other.start());
        QTRY_COMPARE_WITH_TIMEOUT(frontmostPid(), other.pid(), 10000);
        second.start(Program, {});
        QVERIFY(second.waitForFinished(60000));
        QCOMPARE(second.exitCode(), 0);
        QTRY_COMPARE_WITH_TIMEOUT(frontmostPid(), m_dictra.processId(), 10000);
    }

    void sigtermRunsTheQuitSteps()
    {
        m_dictra.terminate();
        QVERIFY(m_dictra.waitForFinished(60000));
        QCOMPARE(m_dictra.exitStatus(), QProcess::NormalExit);
        QCOMPARE(m_dictra.exitCode(), 0);
        collectOutput();
        const QStringList expected {
            QStringLiteral("[AppDelegate] Stopping the browser-extension manager"),
            QStringLiteral("[AppDelegate] Stopping the browser bridge"),
            QStringLiteral("[AppDelegate] Restoring the user's key mapping"),
            QStringLiteral("[AppDelegate] Stopping the key listener"),
            QStringLiteral("[AppDelegate] Tearing down the audio engine"),
            QStringLiteral("[AppDelegate] Stopping the observation loop"),
        };
        QStringList seen;
        for (const QString &line : lines(m_output)) {
            if (expected.contains(line))
                seen << line;
        }
        QCOMPARE(seen, expected);
    }
};

int main(int argc, char **argv)
{
    if (TextFieldProcess::isFieldRun(argc, argv))
        return TextFieldProcess::runField(argc, argv);
    QApplication app(argc, argv);
    tst_DictraShell test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_DictraShell.moc"
