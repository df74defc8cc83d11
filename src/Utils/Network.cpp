#include "Network.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPointer>
#include <QThread>

#include <QCoroNetworkReply>

#include <atomic>

namespace Network {

namespace {
const char *const CancelledProperty = "dictraCancelled";

std::atomic_int g_requestsInFlight { 0 };

// Counts one request of send() for as long as its call runs.
struct InFlight
{
    InFlight() { ++g_requestsInFlight; }
    ~InFlight() { --g_requestsInFlight; }
    InFlight(const InFlight &) = delete;
    InFlight &operator=(const InFlight &) = delete;
};

// The path as Qt's HTTP stack writes it on the request line: it normalises the path's segments
// first.
QByteArray pathOnTheWire(const QUrl &url)
{
    return url.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveUserInfo | QUrl::RemoveQuery
        | QUrl::RemoveFragment | QUrl::FullyEncoded | QUrl::NormalizePathSegments);
}

// A base address ending in "/" joined with "/chat/…" gives a path that begins with "//", and
// the server must get that path as it was written. Qt 6.4's normalisation folds a leading run
// of slashes by one, so one more slash in front makes the request line carry the path as
// written. Only that case is touched, and only when the result checks out.
QUrl keepingLeadingSlashes(const QUrl &url)
{
    const QByteArray path = url.path(QUrl::FullyEncoded).toLatin1();
    if (!path.startsWith("//") || pathOnTheWire(url) == path)
        return url;
    QUrl padded = url;
    padded.setPath(QLatin1Char('/') + QString::fromLatin1(path), QUrl::StrictMode);
    return padded.isValid() && pathOnTheWire(padded) == path ? padded : url;
}
} // namespace

QNetworkAccessManager &manager()
{
    // On the application's thread the manager belongs to the application object, so it goes
    // before that object does (a manager outliving it warns at exit); elsewhere it ends with
    // its thread.
    thread_local QPointer<QNetworkAccessManager> nam;
    thread_local std::unique_ptr<QNetworkAccessManager> owned;
    if (!nam) {
        QCoreApplication *app = QCoreApplication::instance();
        if (app && app->thread() == QThread::currentThread()) {
            nam = new QNetworkAccessManager(app);
        } else {
            owned = std::make_unique<QNetworkAccessManager>();
            nam = owned.get();
        }
        nam->setRedirectPolicy(QNetworkRequest::NoLessSafeRedirectPolicy);
    }
    return *nam;
}

QNetworkReply *start(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body,
    int timeoutMs, const CancelToken &token)
{
    QNetworkRequest req(request);
    req.setUrl(keepingLeadingSlashes(request.url()));
    if (timeoutMs > 0)
        req.setTransferTimeout(timeoutMs);
    QNetworkReply *reply = manager().sendCustomRequest(req, verb, body);
    QPointer<QNetworkReply> guard(reply);
    token.onCancel(reply, [guard] {
        if (guard && guard->isRunning()) {
            guard->setProperty(CancelledProperty, true);
            guard->abort();
        }
    });
    return reply;
}

std::optional<Error> transportError(QNetworkReply *reply)
{
    using E = QNetworkReply::NetworkError;
    const E error = reply->error();
    if (error == E::NoError)
        return std::nullopt;
    if (reply->property(CancelledProperty).toBool())
        return Error::cancelled();
    // Qt turns an HTTP error status into one of these codes; with a status on the reply that
    // is the server's answer (400 and 418 come as an "invalid operation", 407 as a proxy
    // sign-in), not a transport failure.
    if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()) {
        const int code = int(error);
        if ((code >= 201 && code < 300) || (code >= 401 && code < 500)
            || error == E::ProtocolInvalidOperationError || error == E::ProxyAuthenticationRequiredError)
            return std::nullopt;
    }
    switch (error) {
    case E::OperationCanceledError: // the transfer time-out aborts this way
    case E::TimeoutError:
        return Error::transport(TransportCode::TimedOut);
    case E::ConnectionRefusedError:
    case E::ProxyConnectionRefusedError:
    case E::ProxyNotFoundError:
        return Error::transport(TransportCode::CannotConnectToHost);
    case E::RemoteHostClosedError:
    case E::ProxyConnectionClosedError:
        return Error::transport(TransportCode::NetworkConnectionLost);
    case E::HostNotFoundError:
        return Error::transport(TransportCode::CannotFindHost);
    case E::SslHandshakeFailedError:
        return Error::transport(TransportCode::SecureConnectionFailed);
    case E::TemporaryNetworkFailureError:
    case E::NetworkSessionFailedError:
        return Error::transport(TransportCode::NotConnectedToInternet);
    case E::ProtocolUnknownError:
        return Error::transport(TransportCode::UnsupportedURL);
    case E::TooManyRedirectsError:
        return Error::transport(TransportCode::TooManyRedirects);
    case E::ProtocolInvalidOperationError:
    case E::ProtocolFailure:
        return Error::transport(TransportCode::BadServerResponse);
    default:
        break;
    }
    return Error::transport(TransportCode::Unknown, reply->errorString());
}

int requestsInFlight()
{
    return g_requestsInFlight.load();
}

QCoro::Task<Response> send(
    QNetworkRequest request, QByteArray verb, QByteArray body, int timeoutMs, CancelToken token)
{
    const InFlight counted;
    token.throwIfCancelled();
    std::unique_ptr<QNetworkReply> reply(start(request, verb, body, timeoutMs, token));
    if (reply->isRunning())
        co_await qCoro(reply.get()).waitForFinished();
    if (auto error = transportError(reply.get()))
        throw *error;
    Response response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.body = reply->readAll();
    for (const auto &pair : reply->rawHeaderPairs())
        response.headers.append(pair);
    co_return response;
}

QByteArray headerSafe(const QString &value)
{
    QString cleaned = value;
    cleaned.remove(QLatin1Char('\r'));
    cleaned.remove(QLatin1Char('\n'));
    return cleaned.toUtf8();
}

} // namespace Network
