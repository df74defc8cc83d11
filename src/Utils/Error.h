#pragma once

#include <QByteArray>
#include <QString>

#include <exception>

// URL-loading error codes, the numbers the rest of the system compares against.
enum class TransportCode : int {
    Unknown = -1,
    Cancelled = -999,
    BadURL = -1000,
    TimedOut = -1001,
    UnsupportedURL = -1002,
    CannotFindHost = -1003,
    CannotConnectToHost = -1004,
    NetworkConnectionLost = -1005,
    DNSLookupFailed = -1006,
    TooManyRedirects = -1007,
    NotConnectedToInternet = -1009,
    BadServerResponse = -1011,
    CannotDecodeContentData = -1016,
    InternationalRoamingOff = -1018,
    DataNotAllowed = -1020,
    SecureConnectionFailed = -1200,
};

// The one error type that asynchronous work throws and results carry. Each client family
// (account, model clients, bridge, recorder, ...) has its own domain and codes and builds its
// errors through small factory functions next to its code; the text is the user-facing one.
// Cancellation is its own domain and never decided by words in a message.
class Error : public std::exception
{
public:
    enum class Domain { Transport, Cancelled, Auth, LLM, Bridge, Audio, Vision, Decoding, General };

    Error(Domain domain, int code, QString description);

    static Error cancelled();
    static Error transport(TransportCode code, const QString &description = {});
    static Error general(const QString &description);
    static Error decoding(const QString &description);

    Domain domain() const { return m_domain; }
    int code() const { return m_code; }
    // The user-facing description.
    const QString &description() const { return m_description; }

    bool isCancelled() const;
    bool isTransport(TransportCode code) const
    {
        return m_domain == Domain::Transport && m_code == int(code);
    }

    const char *what() const noexcept override { return m_what.constData(); }

    bool operator==(const Error &other) const
    {
        return m_domain == other.m_domain && m_code == other.m_code && m_description == other.m_description;
    }

    // The language of the platform's own texts (the standard descriptions of URL-loading
    // errors), which a desktop gives in its user's language: the program sets its window's.
    // English until set; any thread.
    enum class TextLanguage { english, chinese };
    static void setTextLanguage(TextLanguage language);
    static TextLanguage textLanguage();

    // The text the platform gives each URL-loading error, in the platform's language.
    static QString transportDescription(TransportCode code)
    {
        return transportDescription(code, textLanguage());
    }
    static QString transportDescription(TransportCode code, TextLanguage language);
    // `shown` in that language when it is the platform's text of the code in either language
    // (an error met while the window showed the other one); any other text stays as it is.
    static QString transportDescriptionIn(TransportCode code, const QString &shown, TextLanguage language);

private:
    Domain m_domain;
    int m_code;
    QString m_description;
    QByteArray m_what;
};
