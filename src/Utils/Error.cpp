#include "Error.h"

Error::Error(Domain domain, int code, QString description)
    : m_domain(domain)
    , m_code(code)
    , m_description(std::move(description))
    , m_what(m_description.toUtf8())
{
}

Error Error::cancelled()
{
    return Error(Domain::Cancelled, int(TransportCode::Cancelled), QStringLiteral("cancelled"));
}

Error Error::transport(TransportCode code, const QString &description)
{
    if (code == TransportCode::Cancelled)
        return cancelled();
    return Error(Domain::Transport, int(code),
                 description.isEmpty() ? transportDescription(code) : description);
}

Error Error::general(const QString &description)
{
    return Error(Domain::General, 0, description);
}

Error Error::decoding(const QString &description)
{
    return Error(Domain::Decoding, 0, description);
}

bool Error::isCancelled() const
{
    return m_domain == Domain::Cancelled;
}

QString Error::transportDescription(TransportCode code)
{
    switch (code) {
    case TransportCode::Cancelled: return QStringLiteral("cancelled");
    case TransportCode::BadURL: return QStringLiteral("bad URL");
    case TransportCode::TimedOut: return QStringLiteral("The request timed out.");
    case TransportCode::UnsupportedURL: return QStringLiteral("unsupported URL");
    case TransportCode::CannotFindHost:
        return QStringLiteral("A server with the specified hostname could not be found.");
    case TransportCode::CannotConnectToHost: return QStringLiteral("Could not connect to the server.");
    case TransportCode::NetworkConnectionLost: return QStringLiteral("The network connection was lost.");
    case TransportCode::DNSLookupFailed: return QStringLiteral("DNS lookup failed.");
    case TransportCode::TooManyRedirects: return QStringLiteral("too many HTTP redirects");
    case TransportCode::NotConnectedToInternet:
        return QStringLiteral("The Internet connection appears to be offline.");
    case TransportCode::BadServerResponse: return QStringLiteral("bad server response");
    case TransportCode::CannotDecodeContentData: return QStringLiteral("cannot decode raw data");
    case TransportCode::InternationalRoamingOff:
        return QStringLiteral("International roaming is currently off.");
    case TransportCode::DataNotAllowed:
        return QStringLiteral("A data connection is not currently allowed.");
    case TransportCode::SecureConnectionFailed:
        return QStringLiteral("An SSL error has occurred and a secure connection to the server cannot be made.");
    case TransportCode::Unknown: break;
    }
    return QStringLiteral("unknown error");
}
