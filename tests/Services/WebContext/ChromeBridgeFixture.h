#pragma once

// A bridge on a virtual clock with its log lines kept, the fake extensions and raw sockets that
// reach it, and what its tests ask of it: what the bridge's test programs share.
#include "FakeChromeExtension.h"
#include "Services/WebContext/ChromeBridgeService.h"
#include "TestSupport.h"
#include "Utils/Log.h"
#include "Utils/Notifier.h"
#include "VirtualClock.h"

#include <QMutex>
#include <QNetworkProxy>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTest>

#include <QCoroTask>

#include <memory>
#include <vector>

struct Outcome
{
    bool done = false;
    std::optional<ChromeWebContextSnapshot> snapshot;
    std::optional<Error> error;
};

inline QCoro::Task<> collect(QCoro::Task<ChromeWebContextSnapshot> task, std::shared_ptr<Outcome> out)
{
    try {
        out->snapshot = co_await std::move(task);
    } catch (const Error &error) {
        out->error = error;
    }
    out->done = true;
}

inline QByteArray maskedFrame(quint8 opcode, const QByteArray &payload, bool final = true)
{
    return FakeChromeExtension::maskedFrame(opcode, payload, final);
}

inline QByteArray upgradeRequest(
    quint16 port, const QByteArray &origin = FakeChromeExtension::DefaultOrigin.toUtf8())
{
    return FakeChromeExtension::upgradeRequest(port, origin);
}

inline const QByteArray Switching
    = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";

class ChromeBridgeFixture : public QObject
{
protected:
    std::unique_ptr<VirtualClock> m_clock;
    std::unique_ptr<Notifier> m_notifier;
    std::unique_ptr<ChromeBridgeService> m_bridge;
    std::vector<std::unique_ptr<FakeChromeExtension>> m_extensions;
    std::vector<std::unique_ptr<QTcpSocket>> m_sockets;
    QMutex m_logMutex;
    QStringList m_log;

    quint16 port() const { return *m_bridge->listeningPort(); }

    QStringList log()
    {
        QMutexLocker lock(&m_logMutex);
        return m_log;
    }
    int logged(const QString &prefix)
    {
        int n = 0;
        for (const QString &line : log())
            n += line.startsWith(prefix) ? 1 : 0;
        return n;
    }

    void makeBridge(quint16 basePort = 0)
    {
        m_bridge = std::make_unique<ChromeBridgeService>(
            ChromeBridgeService::Options { basePort, m_clock.get(), m_notifier.get() });
    }

    std::shared_ptr<Outcome> request(double timeout = 2.0, const QString &mode = QStringLiteral("autoReply"))
    {
        auto out = std::make_shared<Outcome>();
        collect(m_bridge->requestContext(mode, std::nullopt, timeout), out);
        return out;
    }

    QList<ChromeBridgeClientSnapshot> clients() { return QCoro::waitFor(m_bridge->clientSnapshots()); }

    // The clients of that name the bridge lists now.
    int namedClients(const QString &name)
    {
        const auto list = clients();
        return int(
            std::count_if(list.cbegin(), list.cend(), [&name](const auto &c) { return c.name == name; }));
    }

    // Connects a fake extension that introduces itself as `client` (none: stays silent). Waits
    // on the bridge's own list of clients: its log lines are bounded.
    FakeChromeExtension *connectExtension(const QString &client, const QJsonObject &info = {})
    {
        m_extensions.push_back(std::make_unique<FakeChromeExtension>());
        FakeChromeExtension *ext = m_extensions.back().get();
        ext->open(port());
        // Upgraded: the bridge made the client before anything asked later is answered. The
        // bounds are generous: where the bridge checks the peer in the system's socket tables, a
        // busy machine reading large ones takes seconds.
        [&] { QTRY_VERIFY_WITH_TIMEOUT(ext->isConnected(), 30000); }();
        if (!client.isNull()) {
            const int named = namedClients(client);
            ext->sendHello(client, info);
            [&] { QTRY_COMPARE_WITH_TIMEOUT(namedClients(client), named + 1, 30000); }();
        }
        return ext;
    }

    // Every line logged since the last clear, as one count of bytes; each checked to be one line
    // without control characters.
    qsizetype loggedBytesOfSingleLines()
    {
        static const QRegularExpression control(QStringLiteral("[\\x00-\\x1f\\x7f-\\x9f\\x{2028}\\x{2029}]"));
        qsizetype bytes = 0;
        for (const QString &line : log()) {
            [&] { QVERIFY2(!line.contains(control), qPrintable(line.left(300))); }();
            bytes += line.toUtf8().size() + 1;
        }
        return bytes;
    }
    void clearLog()
    {
        QMutexLocker lock(&m_logMutex);
        m_log.clear();
    }

    QTcpSocket *rawConnect()
    {
        m_sockets.push_back(std::make_unique<QTcpSocket>());
        QTcpSocket *socket = m_sockets.back().get();
        socket->setProxy(QNetworkProxy::NoProxy);
        socket->connectToHost(QHostAddress::LocalHost, port());
        [&] { QTRY_COMPARE(socket->state(), QAbstractSocket::ConnectedState); }();
        return socket;
    }

    QTcpSocket *rawUpgraded()
    {
        QTcpSocket *socket = rawConnect();
        socket->write(upgradeRequest(port()));
        [&] { QTRY_COMPARE(socket->bytesAvailable(), Switching.size()); }();
        socket->readAll();
        return socket;
    }

    // Every notification the bridge posted before this point has been delivered afterwards.
    void flushBridge() { clients(); }

    // With `out` waiting, moves the clock to a millisecond before `afterMs` from now: it still
    // waits; then to `afterMs`: it has timed out.
    void expectTimeOutIn(const std::shared_ptr<Outcome> &out, qint64 afterMs)
    {
        flushBridge();
        m_clock->advance(afterMs - 1);
        flushBridge();
        QVERIFY(!out->done);
        m_clock->advance(1);
        QTRY_VERIFY(out->done);
        QVERIFY(ChromeBridgeErrors::is(*out->error, ChromeBridgeError::requestTimedOut));
    }

    // A bridge started on a virtual clock, its log lines kept.
    void setUp()
    {
        m_log.clear();
        Log::setSink([this](const QString &line) {
            QMutexLocker lock(&m_logMutex);
            m_log.append(line);
        });
        m_clock = std::make_unique<VirtualClock>(QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
        m_notifier = std::make_unique<Notifier>();
        makeBridge();
        m_bridge->start();
        QTRY_VERIFY(m_bridge->listeningPort().has_value());
    }
    void tearDown()
    {
        m_extensions.clear();
        m_sockets.clear();
        m_bridge.reset();
        Log::setSink({});
    }
};
