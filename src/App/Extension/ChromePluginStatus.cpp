/*
 * Turns a status of the browser extension into its two outward forms: a text for the log, and a
 * badge of title, symbol and colour for the windows. Both functions switch over the kind with no
 * default branch, and the empty value at their end is reached only by a number outside the
 * enumeration.
 */
#include "ChromePluginStatus.h"

#include "Utils/PeerLog.h"

QString ChromePluginStatus::logText() const
{
    // The client's version is the extension's word (or any local peer's): cut and spelled out.
    switch (kind) {
    case connected:
        return QStringLiteral("connected(") + Log::peerField(version) + QLatin1Char(')');
    case versionMismatch:
        // `expected` goes in as it stands: it is the local copy's version, not a client's word.
        return QStringLiteral("versionMismatch(current=") + Log::peerField(current)
            + QStringLiteral(", expected=") + expected + QLatin1Char(')');
    case unknown:
        return QStringLiteral("unknown");
    case notConnected:
        return QStringLiteral("notConnected");
    case directoryMissing:
        return QStringLiteral("directoryMissing");
    }
    return {};
}

ChromePluginBadge ChromePluginBadge::forStatus(ChromePluginStatus::Kind kind, AppLanguage language)
{
    const bool zh = language == AppLanguage::zh;
    // The three kinds that leave something to do share this symbol and the orange, so only their
    // titles tell them apart.
    const QString warning = QStringLiteral("exclamationmark.triangle.fill");
    const QString orange = QStringLiteral("systemOrange");
    switch (kind) {
    case ChromePluginStatus::connected:
        return { zh ? QStringLiteral("已连接") : QStringLiteral("Connected"),
            QStringLiteral("checkmark.circle.fill"), QStringLiteral("success") };
    case ChromePluginStatus::versionMismatch:
        return { zh ? QStringLiteral("需更新") : QStringLiteral("Update"), warning, orange };
    case ChromePluginStatus::unknown:
        return { zh ? QStringLiteral("检测中") : QStringLiteral("Checking"), QStringLiteral("circle.dotted"),
            QStringLiteral("textHint") };
    case ChromePluginStatus::notConnected:
        return { zh ? QStringLiteral("未连接") : QStringLiteral("Not connected"), warning, orange };
    case ChromePluginStatus::directoryMissing:
        return { zh ? QStringLiteral("待准备") : QStringLiteral("Prepare"), warning, orange };
    }
    return {};
}
