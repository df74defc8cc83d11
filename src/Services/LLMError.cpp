/*
 * Builds the model clients' errors and puts HTTP statuses into words. Each factory goes through
 * make, which sets the LLM domain and stores the case as the code; is() recognises an error by
 * that same pair, so rewording a message breaks no test. Eight messages are constant, while the
 * network and server errors append text from the caller. reasonPhrase stands apart as a stateless
 * lookup that has an answer for every int.
 */
#include "Services/LLMError.h"

namespace LLMError {

namespace {
// The code is the enum's number, counted from networkError = 1 up to quotaExceeded = 10. A case
// inserted in the middle of the enum would shift the numbers of those behind it.
Error make(Code code, const QString &text)
{
    return Error(Error::Domain::LLM, int(code), text);
}
} // namespace

Error networkError(const QString &text)
{
    return make(Code::networkError, QStringLiteral("Network error: ") + text);
}

// The number stays in the text because the error's code holds the case, not the status. With
// reasonPhrase as the text, 503 reads "Server error (503): Service Unavailable"; an empty text
// leaves the message ending after the colon.
Error serverError(int status, const QString &text)
{
    return make(Code::serverError,
        QStringLiteral("Server error (") + QString::number(status) + QStringLiteral("): ") + text);
}

Error invalidApiKey()
{
    return make(Code::invalidApiKey, QStringLiteral("Invalid API Key. Please check your settings."));
}

// The text says that the sign-in has expired and that the built-in service needs a new one. Its
// own code keeps it apart from a bad key, which is mended in the settings instead.
Error authRequired()
{
    return make(Code::authRequired, QStringLiteral("登录已过期，请重新登录后使用官方内置服务"));
}

Error rateLimited()
{
    return make(Code::rateLimited, QStringLiteral("Rate limit exceeded. Please wait a moment."));
}

Error timeout()
{
    return make(Code::timeout, QStringLiteral("Request timed out. Please try again."));
}

Error audioNotSupported()
{
    return make(Code::audioNotSupported, QStringLiteral("This provider does not support audio processing."));
}

// Distinct from Error::cancelled(), which is what a client operation ends with when its token is
// cancelled.
Error cancelled()
{
    return make(Code::cancelled, QStringLiteral("Cancelled"));
}

// The text says that the model refused the picture because of sensitive content.
Error contentBlocked()
{
    return make(Code::contentBlocked, QStringLiteral("图片包含敏感内容，已被大模型拒绝处理"));
}

// Says that the built-in service's usage limit is reached; a case of its own beside rateLimited,
// which asks for a moment's wait.
Error quotaExceeded()
{
    return make(Code::quotaExceeded, QStringLiteral("官方内置服务的用量已达上限，请稍后再试"));
}

// Both halves are needed, as a code has its meaning only within its domain: code 3 is
// invalidApiKey here and may be anything elsewhere.
bool is(const Error &error, Code code)
{
    return error.domain() == Error::Domain::LLM && error.code() == int(code);
}

QString reasonPhrase(int status)
{
    switch (status) {
    case 100:
        return QStringLiteral("Continue");
    case 101:
        return QStringLiteral("Switching Protocols");
    case 200:
        return QStringLiteral("OK");
    case 201:
        return QStringLiteral("Created");
    case 202:
        return QStringLiteral("Accepted");
    case 203:
        return QStringLiteral("Non-Authoritative Information");
    case 204:
        return QStringLiteral("No Content");
    case 205:
        return QStringLiteral("Reset Content");
    case 206:
        return QStringLiteral("Partial Content");
    case 300:
        return QStringLiteral("Multiple Choices");
    case 301:
        return QStringLiteral("Moved Permanently");
    case 302:
        return QStringLiteral("Found");
    case 303:
        return QStringLiteral("See Other");
    case 304:
        return QStringLiteral("Not Modified");
    case 305:
        return QStringLiteral("Use Proxy");
    case 307:
        return QStringLiteral("Temporary Redirect");
    case 308:
        return QStringLiteral("Permanent Redirect");
    case 400:
        return QStringLiteral("Bad Request");
    case 401:
        return QStringLiteral("Unauthorized");
    case 402:
        return QStringLiteral("Payment Required");
    case 403:
        return QStringLiteral("Forbidden");
    case 404:
        return QStringLiteral("Not Found");
    case 405:
        return QStringLiteral("Method Not Allowed");
    case 406:
        return QStringLiteral("Not Acceptable");
    case 407:
        return QStringLiteral("Proxy Authentication Required");
    case 408:
        return QStringLiteral("Request Timeout");
    case 409:
        return QStringLiteral("Conflict");
    case 410:
        return QStringLiteral("Gone");
    case 411:
        return QStringLiteral("Length Required");
    case 412:
        return QStringLiteral("Precondition Failed");
    case 413:
        // The current standard wording; older lists say "Payload Too Large".
        return QStringLiteral("Content Too Large");
    case 414:
        return QStringLiteral("URI Too Long");
    case 415:
        return QStringLiteral("Unsupported Media Type");
    case 416:
        return QStringLiteral("Range Not Satisfiable");
    case 417:
        return QStringLiteral("Expectation Failed");
    case 421:
        return QStringLiteral("Misdirected Request");
    case 422:
        return QStringLiteral("Unprocessable Content");
    case 425:
        return QStringLiteral("Too Early");
    case 426:
        return QStringLiteral("Upgrade Required");
    case 428:
        return QStringLiteral("Precondition Required");
    case 429:
        return QStringLiteral("Too Many Requests");
    case 431:
        return QStringLiteral("Request Header Fields Too Large");
    case 451:
        return QStringLiteral("Unavailable For Legal Reasons");
    case 500:
        return QStringLiteral("Internal Server Error");
    case 501:
        return QStringLiteral("Not Implemented");
    case 502:
        return QStringLiteral("Bad Gateway");
    case 503:
        return QStringLiteral("Service Unavailable");
    case 504:
        return QStringLiteral("Gateway Timeout");
    case 505:
        return QStringLiteral("HTTP Version Not Supported");
    case 507:
        return QStringLiteral("Insufficient Storage");
    case 511:
        return QStringLiteral("Network Authentication Required");
    // Leaves the switch for the class ranges below: 418 ends as "Client Error" and 306 as
    // "Redirection".
    default:
        break;
    }
    // Unlisted codes read as their class.
    if (status >= 100 && status < 200)
        return QStringLiteral("Informational");
    if (status >= 200 && status < 300)
        return QStringLiteral("Success");
    if (status >= 300 && status < 400)
        return QStringLiteral("Redirection");
    if (status >= 400 && status < 500)
        return QStringLiteral("Client Error");
    if (status >= 500 && status < 600)
        return QStringLiteral("Server Error");
    // Reached by numbers outside 100 to 599, such as 0 or 600.
    return QStringLiteral("Unknown Status");
}

} // namespace LLMError
