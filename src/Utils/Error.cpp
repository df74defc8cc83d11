/*
 * Builds error values and looks up the standard text of transport codes in English or Chinese. The
 * factories settle domain and code, and the finished text is stored in the error. A process-wide
 * language setting picks that text when the caller names no language, so a later change of
 * language leaves existing errors as they were.
 */
#include "Error.h"

#include <atomic>

// The bytes for what() are made from the member, since the parameter has already been moved from;
// this relies on m_description being declared before m_what.
Error::Error(Domain domain, int code, QString description)
    : m_domain(domain)
    , m_code(code)
    , m_description(std::move(description))
    , m_what(m_description.toUtf8())
{ }

Error Error::cancelled()
{
    return Error(Domain::Cancelled, int(TransportCode::Cancelled), QStringLiteral("cancelled"));
}

Error Error::transport(TransportCode code, const QString &description)
{
    // isCancelled() looks at the domain alone, so this code must not stay in the Transport domain;
    // the description passed with it is dropped.
    if (code == TransportCode::Cancelled)
        return cancelled();
    return Error(
        Domain::Transport, int(code), description.isEmpty() ? transportDescription(code) : description);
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

namespace {
std::atomic<Error::TextLanguage> platformLanguage { Error::TextLanguage::english };

struct TransportText
{
    TransportCode code;
    const char16_t *english;
    const char16_t *chinese;
};

// clang-format off
constexpr TransportText transportTexts[] = {
    { TransportCode::BadURL, u"bad URL", u"URL 错误" },
    { TransportCode::TimedOut, u"The request timed out.", u"请求超时。" },
    { TransportCode::UnsupportedURL, u"unsupported URL", u"不支持的 URL" },
    { TransportCode::CannotFindHost, u"A server with the specified hostname could not be found.",
      u"未能找到使用指定主机名的服务器。" },
    { TransportCode::CannotConnectToHost, u"Could not connect to the server.", u"未能连接到服务器。" },
    { TransportCode::NetworkConnectionLost, u"The network connection was lost.", u"网络连接已中断。" },
    { TransportCode::DNSLookupFailed, u"DNS lookup failed.", u"DNS 查询失败。" },
    { TransportCode::TooManyRedirects, u"too many HTTP redirects", u"HTTP 重定向过多" },
    { TransportCode::NotConnectedToInternet, u"The Internet connection appears to be offline.",
      u"似乎已断开与互联网的连接。" },
    { TransportCode::BadServerResponse, u"bad server response", u"服务器响应错误" },
    { TransportCode::CannotDecodeContentData, u"cannot decode raw data", u"无法解码原始数据" },
    { TransportCode::InternationalRoamingOff, u"International roaming is currently off.",
      u"国际漫游当前已关闭。" },
    { TransportCode::DataNotAllowed, u"A data connection is not currently allowed.", u"当前不允许数据连接。" },
    { TransportCode::SecureConnectionFailed,
      u"An SSL error has occurred and a secure connection to the server cannot be made.",
      u"发生了 SSL 错误，无法与该服务器建立安全连接。" },
};
// clang-format on
} // namespace

void Error::setTextLanguage(TextLanguage language)
{
    // Relaxed order is enough, as no other data is published along with the language.
    platformLanguage.store(language, std::memory_order_relaxed);
}

Error::TextLanguage Error::textLanguage()
{
    return platformLanguage.load(std::memory_order_relaxed);
}

QString Error::transportDescription(TransportCode code, TextLanguage language)
{
    // Never shown: a cancellation ends quietly, whatever the language.
    if (code == TransportCode::Cancelled)
        return QStringLiteral("cancelled");
    for (const TransportText &text : transportTexts) {
        if (text.code == code)
            return QString::fromUtf16(language == TextLanguage::chinese ? text.chinese : text.english);
    }
    // Reached by Unknown (-1), which has no row in the table, and by any number outside the enum.
    return language == TextLanguage::chinese ? QStringLiteral("未知错误") : QStringLiteral("unknown error");
}

QString Error::transportDescriptionIn(TransportCode code, const QString &shown, TextLanguage language)
{
    // Only a whole-text match is translated: for TimedOut, "请求超时。" asked for in English gives "The
    // request timed out.", while a server's own wording fails both comparisons and is returned
    // unchanged.
    for (const TextLanguage other : { TextLanguage::english, TextLanguage::chinese }) {
        if (shown == transportDescription(code, other))
            return transportDescription(code, language);
    }
    return shown;
}
