/*
 * Fetches the legal agreements from a server and reads them strictly into typed documents.
 * fetchAgreements posts the language and accepts a 2xx answer; readReply opens the envelope and
 * descends from agreements to documents, sections and blocks. A missing or mistyped required
 * member at any depth throws, so the caller gets a complete result or none. The ids and
 * documentsForView then shape a result for display. The service holds just its timeout, so calls
 * share no state.
 */
#include "LegalAgreementService.h"

#include "Services/AuthModels.h"
#include "Utils/Network.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QUrl>
#include <QVariantMap>

namespace {
// Every failure of shape gives this one message, so it does not tell which member was wrong.
Error malformed()
{
    return Error::decoding(
        QStringLiteral("The data couldn’t be read because it isn’t in the correct format."));
}

// A missing key reads as undefined and fails the same test as a wrong type. An empty string
// passes.
QString requiredString(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isString())
        throw malformed();
    return v.toString();
}

// Missing and null both count as absent, but a value of another type, such as 5, throws instead of
// being ignored.
std::optional<QString> optionalString(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (v.isUndefined() || v.isNull())
        return std::nullopt;
    if (!v.isString())
        throw malformed();
    return v.toString();
}

// An empty array passes, so a document without sections is still valid.
QJsonArray requiredArray(const QJsonObject &o, const QString &key)
{
    const QJsonValue v = o.value(key);
    if (!v.isArray())
        throw malformed();
    return v.toArray();
}

QJsonObject asObject(const QJsonValue &v)
{
    if (!v.isObject())
        throw malformed();
    return v.toObject();
}

LegalBlock readBlock(const QJsonObject &o)
{
    LegalBlock b;
    b.type = requiredString(o, QStringLiteral("type"));
    b.text = optionalString(o, QStringLiteral("text"));
    const QJsonValue items = o.value(QStringLiteral("items"));
    // Absent items leave the optional unset, while an empty array sets it to an empty list; the
    // two stay distinguishable for the users of the block.
    if (!items.isUndefined() && !items.isNull()) {
        if (!items.isArray())
            throw malformed();
        QStringList list;
        for (const QJsonValue &item : items.toArray()) {
            if (!item.isString())
                throw malformed();
            list.append(item.toString());
        }
        b.items = list;
    }
    return b;
}

LegalSection readSection(const QJsonObject &o)
{
    LegalSection s;
    s.title = optionalString(o, QStringLiteral("title"));
    for (const QJsonValue &v : requiredArray(o, QStringLiteral("blocks")))
        s.blocks.append(readBlock(asObject(v)));
    return s;
}

LegalDocument readDocument(const QJsonObject &o)
{
    LegalDocument d;
    d.type = requiredString(o, QStringLiteral("type"));
    d.title = requiredString(o, QStringLiteral("title"));
    d.updatedText = requiredString(o, QStringLiteral("updatedText"));
    for (const QJsonValue &v : requiredArray(o, QStringLiteral("sections")))
        d.sections.append(readSection(asObject(v)));
    return d;
}

LegalAgreements readAgreements(const QJsonObject &o)
{
    LegalAgreements a;
    a.version = requiredString(o, QStringLiteral("version"));
    a.updatedAt = requiredString(o, QStringLiteral("updatedAt"));
    a.contactEmail = requiredString(o, QStringLiteral("contactEmail"));
    a.language = requiredString(o, QStringLiteral("language"));
    for (const QJsonValue &v : requiredArray(o, QStringLiteral("documents")))
        a.documents.append(readDocument(asObject(v)));
    return a;
}
} // namespace

// Built from the content alone, so it stays the same across fetches until the text changes. Type
// "p" with text "Hi" and no items gives "p-Hi-"; type "list" with items a and b and no text gives
// "list--a|b".
QString LegalBlock::id() const
{
    return type + QLatin1Char('-') + text.value_or(QString()) + QLatin1Char('-')
        + (items ? items->join(QLatin1Char('|')) : QString());
}

// Title and block count: "Terms" with three blocks gives "Terms-3", and without a title it is
// "-3".
QString LegalSection::id() const
{
    return title.value_or(QString()) + QLatin1Char('-') + QString::number(blocks.size());
}

// Nests plain maps and lists in the order of the documents. Absent optionals become an empty
// string or list, so each map has the same keys and the view need not test for missing ones.
QVariantList LegalAgreements::documentsForView() const
{
    QVariantList docs;
    for (const LegalDocument &d : documents) {
        QVariantList sections;
        for (const LegalSection &s : d.sections) {
            QVariantList blocks;
            for (const LegalBlock &b : s.blocks) {
                blocks.append(
                    QVariantMap { { QStringLiteral("id"), b.id() }, { QStringLiteral("isList"), b.isList() },
                        { QStringLiteral("text"), b.text.value_or(QString()) },
                        { QStringLiteral("items"), b.items.value_or(QStringList()) } });
            }
            sections.append(QVariantMap { { QStringLiteral("id"), s.id() },
                { QStringLiteral("title"), s.title.value_or(QString()) },
                { QStringLiteral("blocks"), blocks } });
        }
        docs.append(QVariantMap { { QStringLiteral("type"), d.type }, { QStringLiteral("title"), d.title },
            { QStringLiteral("updatedText"), d.updatedText }, { QStringLiteral("sections"), sections } });
    }
    return docs;
}

LegalAgreementService::LegalAgreementService(int timeoutMs)
    : m_timeoutMs(timeoutMs)
{ }

LegalAgreements LegalAgreementService::readReply(const QByteArray &body)
{
    QJsonParseError parseError;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject())
        throw malformed();
    const QJsonObject envelope = doc.object();
    // "code" must be a JSON integer; a text such as "0" fails the envelope.
    const QJsonValue codeValue = envelope.value(QStringLiteral("code"));
    if (!codeValue.isDouble())
        throw malformed();
    const double d = codeValue.toDouble();
    // toInteger returns its argument when the number is not a whole 64-bit value. So 1.5 yields 0,
    // which differs from 1.5, and throws; a real 0 yields 0 with either argument and passes.
    const qint64 code = codeValue.toInteger(0);
    if (double(code) != d || code != codeValue.toInteger(1))
        throw malformed();
    const std::optional<QString> msg = optionalString(envelope, QStringLiteral("msg"));
    const std::optional<QString> message = optionalString(envelope, QStringLiteral("message"));
    std::optional<LegalAgreements> data;
    // Read before the code is judged: malformed data throws the decoding error even when the code
    // reports a failure.
    const QJsonValue dataValue = envelope.value(QStringLiteral("data"));
    if (!dataValue.isUndefined() && !dataValue.isNull())
        data = readAgreements(asObject(dataValue));
    // Success needs both. Code 0 without data falls through to the failure below, whose text is
    // "msg", else "message", else a fixed one saying that the agreements could not be loaded.
    if (code == 0 && data)
        return *data;
    throw AuthError::authFailed(msg.value_or(message.value_or(QStringLiteral("协议加载失败"))));
}

QCoro::Task<LegalAgreements> LegalAgreementService::fetchAgreements(
    AppLanguage language, QString baseURL) const
{
    // The path brings its own leading slash, so baseURL should end without one. StrictMode makes a
    // malformed address invalid, where the default mode would try to repair it.
    const QUrl url(baseURL + QStringLiteral("/api/legal/agreements"), QUrl::StrictMode);
    if (!url.isValid())
        throw AuthError::invalidURL();
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    QJsonObject body;
    body.insert(QStringLiteral("lang"), AppLanguages::rawValue(language));
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    const Network::Response response = co_await Network::send(request, "POST", payload, m_timeoutMs);
    // Checked before the body is parsed, so an error answer is reported by its status number and
    // any message inside it is not read.
    if (response.status < 200 || response.status > 299)
        throw AuthError::authFailed(QStringLiteral("服务器错误 ") + QString::number(response.status));
    co_return readReply(response.body);
}
