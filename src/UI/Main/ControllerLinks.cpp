#include "ControllerLinks.h"

#include "Services/LLMError.h"
#include "Utils/Error.h"

#include <QStringList>

// Until the controller's own network test is in place, the same rule written out here: the
// URL-loading failures that mean "offline", the model clients' network and time-out errors, and
// descriptions that say so.
bool ControllerLinks::isNetworkError(const Error &error)
{
    static const TransportCode offline[] = {
        TransportCode::NotConnectedToInternet,
        TransportCode::NetworkConnectionLost,
        TransportCode::CannotFindHost,
        TransportCode::CannotConnectToHost,
        TransportCode::DNSLookupFailed,
        TransportCode::TimedOut,
        TransportCode::InternationalRoamingOff,
        TransportCode::DataNotAllowed,
    };
    if (error.isCancelled())
        return false;
    for (TransportCode code : offline) {
        if (error.isTransport(code))
            return true;
    }
    if (LLMError::is(error, LLMError::Code::networkError) || LLMError::is(error, LLMError::Code::timeout))
        return true;
    static const QStringList words = {
        QStringLiteral("network"),
        QStringLiteral("internet"),
        QStringLiteral("offline"),
        QStringLiteral("no route"),
        QStringLiteral("not connected"),
        QStringLiteral("connection was lost"),
        QStringLiteral("cannot find host"),
        QStringLiteral("dns"),
    };
    const QString description = error.description().toLower();
    for (const QString &word : words)
        if (description.contains(word))
            return true;
    return false;
}
