#include "TextUtils.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimeZone>
#include <QVarLengthArray>

#include <algorithm>

namespace Text {

namespace {
// A character after which no grapheme rule looks further back: a Latin letter or a CJK
// ideograph is never part of an emoji sequence, a flag pair or a combining run, and its own
// script starts a new script run (punctuation, blanks and controls take the script of what
// precedes them, which Qt's tailoring for complex scripts reads), so the boundaries behind it
// do not depend on the text before it.
bool resetsGraphemeState(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= 0x4E00 && u <= 0x9FFF);
}
} // namespace

qsizetype graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), text.size());
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1)
        ++count;
    return count;
}

// Both cuts look only at a window around the cut, grown until it holds the cut, never at the
// whole (possibly very long) text.
QString graphemePrefix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    // Every grapheme takes at least one code unit.
    if (n >= text.size())
        return text;
    for (qsizetype window = 2 * n + 16;; window *= 2) {
        qsizetype end = std::min(window, text.size());
        // A boundary depends on the characters up to it and the one right after it: keep that
        // character whole.
        if (end < text.size() && text.at(end - 1).isHighSurrogate())
            ++end;
        const bool whole = end == text.size();
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData(), end);
        qsizetype count = 0;
        for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary()) {
            if (pos == end && !whole)
                break; // the window's end, not a boundary of the text
            if (++count == n)
                return pos == text.size() ? text : text.left(pos);
        }
        if (whole)
            return text;
    }
}

QString graphemeSuffix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    if (n >= text.size())
        return text;
    for (qsizetype window = 2 * n + 16;; window *= 2) {
        // Start the window on a character that resets the grapheme rules, so every boundary
        // behind it is one of the whole text.
        qsizetype start = std::max<qsizetype>(0, text.size() - window);
        while (start > 0 && !resetsGraphemeState(text.at(start)))
            --start;
        const qsizetype length = text.size() - start;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text.constData() + start, length);
        // The boundaries after the window's start, the text's end last.
        QVarLengthArray<qsizetype, 256> ends;
        for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary())
            ends.append(pos);
        if (ends.size() > n)
            return text.mid(start + ends.at(ends.size() - n - 1));
        if (start == 0)
            return text;
    }
}

QString boundedCut(const QString &text, qsizetype graphemes, qsizetype units)
{
    // Only the boundaries up to `units` can decide the cut, and each of them only by the
    // characters up to the one after it: what lies further is never looked at.
    QString cut = graphemePrefix(text.size() > units ? text.first(units + 1) : text, graphemes);
    if (cut.size() > units) {
        cut.truncate(units);
        if (cut.back().isHighSurrogate())
            cut.chop(1);
    }
    if (cut.size() == text.size())
        return text;
    return cut + QStringLiteral("…");
}

QString peerFieldCut(const QString &text)
{
    return boundedCut(text, PeerFieldLimit, PeerFieldUnitLimit);
}

QString pageBodyCut(const QString &text)
{
    return boundedCut(text, PageBodyLimit, PageBodyUnitLimit);
}

bool nfcEquals(const QString &a, const QString &b)
{
    return a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

QString lower(const QString &text)
{
    return text.toLower(); // Unicode default case mapping, independent of the locale
}

QString trimmed(const QString &text)
{
    return text.trimmed();
}

std::optional<QDateTime> parseIso8601(const QString &text)
{
    static const QRegularExpression pattern(
        QStringLiteral(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:?\d{2})$)"));
    const auto m = pattern.match(text);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    const QString zone = m.captured(7);
    int offset = 0;
    if (zone != QLatin1String("Z")) {
        QString digits = zone.mid(1);
        digits.remove(QLatin1Char(':'));
        const int hours = digits.left(2).toInt();
        const int minutes = digits.mid(2).toInt();
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        offset = (hours * 3600 + minutes * 60) * (zone.startsWith(QLatin1Char('-')) ? -1 : 1);
    }
    return QDateTime(date, time, QTimeZone(offset)).toUTC();
}

QString formatIso8601(const QDateTime &time)
{
    return time.toUTC().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss'Z'"));
}

QString uuidString(const QUuid &uuid)
{
    // Written straight in upper case: QUuid's text and its upper-case copy cost two strings.
    static constexpr char16_t hex[] = u"0123456789ABCDEF";
    QString text(36, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(text.data());
    const auto put = [&out](quint64 value, int digits) {
        for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
            *out++ = hex[(value >> shift) & 0xf];
    };
    put(uuid.data1, 8);
    *out++ = u'-';
    put(uuid.data2, 4);
    *out++ = u'-';
    put(uuid.data3, 4);
    *out++ = u'-';
    put(quint64(uuid.data4[0]) << 8 | uuid.data4[1], 4);
    *out++ = u'-';
    for (int i = 2; i < 8; ++i)
        put(uuid.data4[i], 2);
    return text;
}

QString newUuidString()
{
    return uuidString(QUuid::createUuid());
}

namespace {
const QDateTime &referenceDate()
{
    static const QDateTime ref(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    return ref;
}
} // namespace

double toReferenceSeconds(const QDateTime &time)
{
    return double(referenceDate().msecsTo(time)) / 1000.0;
}

QDateTime fromReferenceSeconds(double seconds)
{
    return referenceDate().addMSecs(qint64(seconds * 1000.0));
}

} // namespace Text
