#include "FakeChromeExtension.h"

#include <QJsonDocument>
#include <QNetworkProxy>
#include <QUrl>

FakeChromeExtension::FakeChromeExtension(const QString &origin, QObject *parent)
    : QObject(parent)
    , m_socket(origin)
{
    m_socket.setProxy(QNetworkProxy::NoProxy);
    connect(&m_socket, &QWebSocket::textMessageReceived, this, [this](const QString &text) {
        texts.append(text);
        const QJsonObject message = QJsonDocument::fromJson(text.toUtf8()).object();
        if (message.value(QStringLiteral("type")).toString() != QLatin1String("getContext"))
            return;
        requests.append(message);
        Q_EMIT requestReceived(message);
        if (onRequest)
            onRequest(message);
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] { m_closed = true; });
}

void FakeChromeExtension::open(quint16 port, const QString &path)
{
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port).arg(path)));
}

void FakeChromeExtension::close()
{
    m_socket.close();
}

bool FakeChromeExtension::isConnected() const
{
    return m_socket.state() == QAbstractSocket::ConnectedState;
}

void FakeChromeExtension::sendJson(const QJsonObject &message)
{
    m_socket.sendTextMessage(QString::fromUtf8(QJsonDocument(message).toJson(QJsonDocument::Compact)));
}

void FakeChromeExtension::sendHello(const QString &client, const QJsonObject &page)
{
    QJsonObject message = page;
    message.insert(QStringLiteral("type"), QStringLiteral("hello"));
    message.insert(QStringLiteral("client"), client);
    sendJson(message);
}

void FakeChromeExtension::sendPing(const QString &client, const QJsonObject &page)
{
    QJsonObject message = page;
    message.insert(QStringLiteral("type"), QStringLiteral("ping"));
    message.insert(QStringLiteral("client"), client);
    sendJson(message);
}

void FakeChromeExtension::answer(const QString &requestId, const QJsonObject &members)
{
    QJsonObject message = members;
    message.insert(QStringLiteral("type"), QStringLiteral("contextResult"));
    message.insert(QStringLiteral("requestId"), requestId);
    if (!message.contains(QStringLiteral("ok")))
        message.insert(QStringLiteral("ok"), true);
    sendJson(message);
}

void FakeChromeExtension::refuse(const QString &requestId, const QString &error)
{
    QJsonObject message { { QStringLiteral("type"), QStringLiteral("contextResult") },
        { QStringLiteral("requestId"), requestId }, { QStringLiteral("ok"), false } };
    if (!error.isEmpty())
        message.insert(QStringLiteral("error"), error);
    sendJson(message);
}

void FakeChromeExtension::fail(const QString &requestId, const QString &error)
{
    sendJson(QJsonObject { { QStringLiteral("type"), QStringLiteral("contextError") },
        { QStringLiteral("requestId"), requestId }, { QStringLiteral("error"), error } });
}
