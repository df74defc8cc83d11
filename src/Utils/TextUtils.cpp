#include "TextUtils.h"

#include <QRegularExpression>
#include <QTextBoundaryFinder>
#include <QTimeZone>

namespace Text {

namespace {
QList<qsizetype> boundaries(const QString &text)
{
    QList<qsizetype> result;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary())
        result.append(pos);
    return result;
}
} // namespace

qsizetype graphemeCount(const QString &text)
{
    return boundaries(text).size();
}

QString graphemePrefix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    const auto ends = boundaries(text);
    if (n >= ends.size())
        return text;
    return text.left(ends.at(n - 1));
}

QString graphemeSuffix(const QString &text, qsizetype n)
{
    if (n <= 0)
        return {};
    const auto ends = boundaries(text);
    if (n >= ends.size())
        return text;
    return text.mid(ends.at(ends.size() - n - 1));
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
    static const QRegularExpression pattern(QStringLiteral(
        R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(Z|[+-]\d{2}:?\d{2})$)"));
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
    return uuid.toString(QUuid::WithoutBraces).toUpper();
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
