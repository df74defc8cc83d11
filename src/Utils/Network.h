#pragma once

#include "Utils/CancelToken.h"
#include "Utils/Error.h"

#include <QByteArray>
#include <QList>
#include <QNetworkRequest>
#include <QPair>
#include <QUrl>

#include <optional>

#include <QCoroTask>

class QNetworkAccessManager;
class QNetworkReply;

namespace Network {

// The shared access manager of the calling thread (one per thread: Qt's manager is bound to
// the thread that made it).
QNetworkAccessManager &manager();

struct Response
{
    int status = 0; // HTTP status, 0 when none was received
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
};

// Sends a request and waits for the whole answer. `timeoutMs` bounds each wait for the next
// data (0: none). Transport failures throw Error (domain Transport, URL-style code); a cancel
// of the token aborts the request and throws Error::cancelled(). HTTP error statuses do not
// throw: the caller reads Response::status.
QCoro::Task<Response> send(
    QNetworkRequest request, QByteArray verb, QByteArray body, int timeoutMs, CancelToken token = {});

// Requests of send() that have not ended yet, on every thread. A test waits for none before it
// tears down what they report to: a request still waiting when its access manager goes never
// ends.
int requestsInFlight();

// Starts a request whose body the caller reads as it arrives (streamed replies). The reply is
// owned by the caller; a cancel of the token aborts it and marks it as cancelled, so
// transportError() tells a cancel from a time-out.
QNetworkReply *start(const QNetworkRequest &request, const QByteArray &verb, const QByteArray &body,
    int timeoutMs, const CancelToken &token = {});

// The URL-loading error of a finished reply, or nothing when it carried no transport error
// (HTTP statuses are not transport errors).
std::optional<Error> transportError(QNetworkReply *reply);

// Header values that carry secrets lose CR and LF, so a pasted key can never add a header.
QByteArray headerSafe(const QString &value);

} // namespace Network
