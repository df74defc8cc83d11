/*
 * Reads the keyboard mapping with the tool, keeps the user's own one in the defaults, and writes a
 * list in which one source key has a new destination. A write counts only once the mapping has
 * been read back and matches, since a good exit status alone does not show that it took effect.
 * The saved copy links the two session calls: takeOverForAppSession makes it only when none
 * exists, and restoreAfterAppSession deletes it only after a confirmed write. Each step waits for
 * the tool's result in the caller's thread.
 */
#include "HIDKeyMappingManager.h"

#include "Platform/ProcessRunner.h"
#include "Platform/UserDefaults.h"
#include "Utils/Log.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

#include <algorithm>

namespace {
const Logger logHid(u"HIDKeyMapping");

QString decodeUtf8(const QByteArray &bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

QJsonArray toJson(const QList<HIDKeyMappingManager::Mapping> &mappings)
{
    // QJsonValue has no unsigned 64-bit form, so the codes go through qint64; loadOriginalMappings
    // casts back and gets the same bits. The built-in mapping becomes source 1095216660483 and
    // destination 30064771182, in decimal, since JSON has no hexadecimal.
    QJsonArray array;
    for (const auto &m : mappings) {
        array.append(QJsonObject {
            { QStringLiteral("HIDKeyboardModifierMappingSrc"), qint64(m.HIDKeyboardModifierMappingSrc) },
            { QStringLiteral("HIDKeyboardModifierMappingDst"), qint64(m.HIDKeyboardModifierMappingDst) },
        });
    }
    return array;
}

// Order and repeated pairs do not matter when two mappings are compared: as sets, {A, B} and {B,
// A, A} are equal.
QSet<QPair<quint64, quint64>> asSet(const QList<HIDKeyMappingManager::Mapping> &mappings)
{
    QSet<QPair<quint64, quint64>> set;
    for (const auto &m : mappings)
        set.insert({ m.HIDKeyboardModifierMappingSrc, m.HIDKeyboardModifierMappingDst });
    return set;
}
} // namespace

HIDKeyMappingManager::HIDKeyMappingManager(UserDefaults &defaults, ProcessRunner &runner)
    : m_defaults(defaults)
    , m_runner(runner)
{ }

void HIDKeyMappingManager::takeOverForAppSession()
{
    const Current current = readCurrentMappings();
    if (current.toolMissing) {
        // Most systems have no such tool: a plain line, not an error on every start.
        logHid(QStringLiteral("No ") + hidutilPath
            + QStringLiteral(" on this system; the keyboard's own mapping stays"));
        return;
    }
    if (current.failed) {
        // Without a reading of the user's own mapping there is nothing safe to save or change.
        logHid(QStringLiteral("Failed to apply Fn/Globe -> F19 mapping"));
        return;
    }
    // A copy left by a session that never got to restore is the user's real mapping, while the
    // list just read may already hold ours; saving again would overwrite the one with the other.
    if (!hasStoredOriginal()) {
        m_defaults.setValue(originalWasNullKey, current.isNull);
        if (!current.isNull)
            storeOriginalMappings(current.list);
        else
            m_defaults.remove(originalMappingsKey);
    }
    // Other remappings stay in force; only an entry with the same source gives way, so that the
    // key ends up with one destination. With {0xFF00000003 to X, A to B} the list written is {A to
    // B, 0xFF00000003 to 0x70000006E}.
    QList<Mapping> list;
    for (const auto &m : current.list)
        if (m.HIDKeyboardModifierMappingSrc != dictraMapping.HIDKeyboardModifierMappingSrc)
            list.append(m);
    list.append(dictraMapping);
    if (writeMappings(list))
        logHid(QStringLiteral("Applied Fn/Globe -> F19 mapping"));
    else
        logHid(QStringLiteral("Failed to apply Fn/Globe -> F19 mapping"));
}

void HIDKeyMappingManager::restoreAfterAppSession()
{
    if (!hasStoredOriginal())
        return;
    const bool wasNull = m_defaults.boolean(originalWasNullKey).value_or(false);
    const QList<Mapping> list = wasNull ? QList<Mapping>() : loadOriginalMappings();
    // After a failed write the copy stays, so a later call can try again and the next take-over
    // does not save our mapping as the user's.
    if (writeMappings(list)) {
        m_defaults.remove(originalMappingsKey);
        m_defaults.remove(originalWasNullKey);
        logHid(QStringLiteral("Restored original UserKeyMapping"));
    } else {
        logHid(QStringLiteral("Failed to restore original UserKeyMapping"));
    }
}

HIDKeyMappingManager::Current HIDKeyMappingManager::readCurrentMappings()
{
    Current current;
    bool missing = false;
    const auto output = runHidutil(
        { QStringLiteral("property"), QStringLiteral("--get"), QStringLiteral("UserKeyMapping") }, &missing);
    if (!output) {
        current.failed = true;
        current.toolMissing = missing;
        return current;
    }
    const QString trimmed = output->trimmed();
    // Empty text and "(null)" both mean that no mapping is set: isNull keeps its default of true
    // and the list stays empty, which is a successful reading, not a failure.
    if (trimmed.isEmpty() || trimmed == QLatin1String("(null)"))
        return current;
    current.isNull = false;
    current.list = parseMappings(*output);
    return current;
}

bool HIDKeyMappingManager::writeMappings(const QList<Mapping> &mappings)
{
    const QByteArray json
        = QJsonDocument(QJsonObject { { QStringLiteral("UserKeyMapping"), toJson(mappings) } })
              .toJson(QJsonDocument::Compact);
    if (!runHidutil({ QStringLiteral("property"), QStringLiteral("--set"), QString::fromUtf8(json) }))
        return false;
    const Current after = readCurrentMappings();
    if (after.failed)
        return false;
    return asSet(after.list) == asSet(mappings);
}

std::optional<QString> HIDKeyMappingManager::runHidutil(const QStringList &arguments, bool *missing)
{
    const ProcessRunner::Result result = m_runner.run(hidutilPath, arguments);
    if (!result.started) {
        // The caller that can say so in plain words does; the others log the failure.
        if (missing)
            *missing = true;
        else
            logHid(QStringLiteral("hidutil launch failed: ") + hidutilPath
                + QStringLiteral(" could not be started"));
        return std::nullopt;
    }
    if (!result.ok()) {
        logHid(QStringLiteral("hidutil failed: ") + decodeUtf8(result.standardError).trimmed());
        return std::nullopt;
    }
    return decodeUtf8(result.standardOutput);
}

QList<HIDKeyMappingManager::Mapping> HIDKeyMappingManager::parseMappings(const QString &text)
{
    static const QRegularExpression lineBreak(QStringLiteral("\r\n|[\n\r\u000B\u000C\u0085\u2028\u2029]"));
    QList<Mapping> result;
    // What the lines so far gave of the next mapping. Plain values with flags rather than
    // optionals: GCC warns (wrongly) that an optional read after its check may be unset.
    quint64 src = 0;
    quint64 dst = 0;
    bool hasSrc = false;
    bool hasDst = false;
    const auto take = [](const QString &line, quint64 &value, bool &has) {
        const std::optional<quint64> parsed = parseUInt64(line);
        has = parsed.has_value();
        value = parsed.value_or(0);
    };
    // Source and destination may come in either order, and a pair is added as soon as both are
    // known. A Dst line with 30064771182 followed by a Src line with 1095216660483 gives one
    // mapping at the second line. A line without a readable number clears its half, so no stale
    // value is paired.
    for (const QString &line : text.split(lineBreak)) {
        if (line.contains(QLatin1String("HIDKeyboardModifierMappingSrc")))
            take(line, src, hasSrc);
        else if (line.contains(QLatin1String("HIDKeyboardModifierMappingDst")))
            take(line, dst, hasDst);
        if (hasSrc && hasDst) {
            result.append({ src, dst });
            hasSrc = false;
            hasDst = false;
        }
    }
    return result;
}

// The last readable number on the line wins, and names are skipped because they are not all
// digits. "HIDKeyboardModifierMappingSrc = 0xFF00000003;" splits into the name and 0xFF00000003,
// whose digits after the prefix are read in base 16 as 1095216660483.
std::optional<quint64> HIDKeyMappingManager::parseUInt64(const QString &line)
{
    static const QRegularExpression separators(QStringLiteral("[ =;,{}\\[\\]\"]"));
    std::optional<quint64> last;
    // Digits only: no white space or signs inside a piece (a leading "+" is allowed for decimals).
    auto allOf = [](QStringView digits, auto predicate) {
        return !digits.isEmpty() && std::all_of(digits.begin(), digits.end(), predicate);
    };
    auto isDec = [](QChar c) { return c.unicode() >= '0' && c.unicode() <= '9'; };
    auto isHex = [isDec](QChar c) {
        const char16_t u = c.unicode();
        return isDec(c) || (u >= 'a' && u <= 'f') || (u >= 'A' && u <= 'F');
    };
    for (const QString &piece : line.split(separators, Qt::SkipEmptyParts)) {
        bool ok = false;
        quint64 value = 0;
        if (piece.toLower().startsWith(QLatin1String("0x"))) {
            const QStringView digits = QStringView(piece).mid(2);
            if (allOf(digits, isHex))
                value = digits.toULongLong(&ok, 16);
        } else {
            const QStringView digits
                = piece.startsWith(QLatin1Char('+')) ? QStringView(piece).mid(1) : QStringView(piece);
            if (allOf(digits, isDec))
                value = digits.toULongLong(&ok, 10);
        }
        // A number beyond 64 bits, such as 18446744073709551616, leaves ok false and does not
        // replace an earlier one.
        if (ok)
            last = value;
    }
    return last;
}

void HIDKeyMappingManager::storeOriginalMappings(const QList<Mapping> &mappings)
{
    m_defaults.setValue(originalMappingsKey,
        QString::fromUtf8(QJsonDocument(toJson(mappings)).toJson(QJsonDocument::Compact)));
}

QList<HIDKeyMappingManager::Mapping> HIDKeyMappingManager::loadOriginalMappings() const
{
    QList<Mapping> result;
    const auto text = m_defaults.string(originalMappingsKey);
    if (!text)
        return result;
    const QJsonDocument doc = QJsonDocument::fromJson(text->toUtf8());
    if (!doc.isArray())
        return result;
    for (const QJsonValue &v : doc.array()) {
        const QJsonObject o = v.toObject();
        const QJsonValue s = o.value(QStringLiteral("HIDKeyboardModifierMappingSrc"));
        const QJsonValue d = o.value(QStringLiteral("HIDKeyboardModifierMappingDst"));
        // One entry without two numbers discards the whole list, so a damaged copy is never
        // restored in part.
        if (!s.isDouble() || !d.isDouble())
            return {};
        result.append({ quint64(s.toInteger()), quint64(d.toInteger()) });
    }
    return result;
}

bool HIDKeyMappingManager::hasStoredOriginal() const
{
    // The flag's presence marks a saved copy, whatever its value: false says that a list was saved
    // beside it.
    return m_defaults.contains(originalWasNullKey);
}
