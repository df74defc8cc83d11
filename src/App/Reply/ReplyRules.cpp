/*
 * Pure helpers with no shared state: they recognise Chrome, build conversation keys, compute
 * progress, turn an extracted chat into text, and make and recognise one timeout error.
 */
#include "ReplyRules.h"

#include "Utils/TextUtils.h"

#include <QStringList>

#include <algorithm>

namespace ReplyRules {

namespace {
constexpr int VisionTimeoutCode = 100;
constexpr qsizetype SummaryLines = 30;
} // namespace

bool isChromeWindow(const CapturedWindow &captured)
{
    const QString bundle = Text::lower(captured.appBundleID);
    const QString name = Text::lower(captured.appName);
    // The bare name must match whole, so other names merely containing "chrome" don't count.
    return bundle == QLatin1String("com.google.chrome") || name.contains(QLatin1String("google chrome"))
        || name == QLatin1String("chrome");
}

QString conversationKey(const QString &appBundleID, const QString &appName, const QString &contact)
{
    // Without a contact there is no key, so contactless chats in one app never share one.
    if (contact.isEmpty())
        return {};
    return QStringLiteral("chat:") + (appBundleID.isEmpty() ? appName : appBundleID) + QLatin1Char(':')
        + Text::lower(Text::trimmed(contact));
}

// Climbs 0.02 per chunk up to 0.9: base 0.5 gives 0.7 after 10 chunks and stays at 0.9 from 20 on.
double chunkProgress(double base, int chunks)
{
    return std::min(base + 0.02 * chunks, 0.9);
}

QString formatExtraction(const ExtractedChat &chat)
{
    QStringList lines;
    lines.append(QStringLiteral("联系人: ") + chat.contact);
    lines.append(QStringLiteral("共 ") + QString::number(chat.messages.size()) + QStringLiteral(" 条消息:"));
    // Keeps the newest end of the list: 45 messages start at index 15, while the header still says
    // 45. With 10, the signed difference is -20 and becomes 0.
    const qsizetype first = std::max<qsizetype>(0, chat.messages.size() - SummaryLines);
    for (qsizetype i = first; i < chat.messages.size(); ++i) {
        const WeChatMessage &message = chat.messages[i];
        const QString sender = message.sender == QLatin1String("me") ? QStringLiteral("我") : message.sender;
        const QString time
            = message.time.isEmpty() ? QString() : QStringLiteral(" [") + message.time + QLatin1Char(']');
        QString prefix;
        if (message.type == MessageType::image)
            prefix = QStringLiteral("[图] ");
        else if (message.type == MessageType::emoji)
            prefix = QStringLiteral("[贴] ");
        lines.append(QStringLiteral("• ") + sender + time + QStringLiteral(": ") + prefix + message.content);
    }
    return lines.join(QLatin1Char('\n'));
}

Error visionTimeout()
{
    return Error(
        Error::Domain::Vision, VisionTimeoutCode, QStringLiteral("The vision model did not answer in time"));
}

bool isVisionTimeout(const Error &error)
{
    // Compares domain and code, not the text, so rewording the message is harmless.
    return error.domain() == Error::Domain::Vision && error.code() == VisionTimeoutCode;
}

} // namespace ReplyRules
