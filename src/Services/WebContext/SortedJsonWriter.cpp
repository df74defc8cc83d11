#include "SortedJsonWriter.h"

#include <QJsonArray>
#include <QTextBoundaryFinder>

#include <algorithm>
#include <cmath>
#include <limits>

namespace SortedJsonWriter {

namespace {

// The text being written. Once it holds `bound` code units the writer stops: what comes later
// is never looked at, so a cut copy of a huge value costs as much as the cut.
struct Out
{
    QString text;
    qsizetype bound = std::numeric_limits<qsizetype>::max();
    // An array given only in part, and whether the text went past its last element given.
    const PartialArray *partial = nullptr;
    bool ranOut = false;
    bool full() const { return ranOut || text.size() >= bound; }

    // Nothing is added once full, so the text is always the start of the whole text.
    void append(QLatin1String s)
    {
        if (!full())
            text.append(s);
    }
    void append(QChar c)
    {
        if (!full())
            text.append(c);
    }
    void append(const QString &s)
    {
        if (!full())
            text.append(s);
    }
    void append(QStringView s)
    {
        if (!full())
            text.append(s);
    }
};

void indent(Out &out, int level)
{
    for (int i = 0; i < level; ++i)
        out.append(QLatin1String("  "));
}

bool plain(char16_t c)
{
    return c >= 0x20 && c != u'"' && c != u'\\' && c != u'/';
}

void writeString(Out &out, const QString &text)
{
    out.append(QLatin1Char('"'));
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size;) {
        if (out.full())
            return;
        // A run of characters written as they are goes in at once, looked at only up to the
        // bound: a cut of a huge value costs as much as the cut.
        const qsizetype room = out.bound - out.text.size();
        qsizetype end = i;
        while (end < size && end - i < room && plain(text.at(end).unicode()))
            ++end;
        if (end > i) {
            out.append(QStringView(text).sliced(i, end - i));
            i = end;
            continue;
        }
        const QChar c = text.at(i++);
        switch (c.unicode()) {
        case '"':
            out.append(QLatin1String("\\\""));
            break;
        case '\\':
            out.append(QLatin1String("\\\\"));
            break;
        case '/':
            out.append(QLatin1String("\\/"));
            break;
        case '\b':
            out.append(QLatin1String("\\b"));
            break;
        case '\f':
            out.append(QLatin1String("\\f"));
            break;
        case '\n':
            out.append(QLatin1String("\\n"));
            break;
        case '\r':
            out.append(QLatin1String("\\r"));
            break;
        case '\t':
            out.append(QLatin1String("\\t"));
            break;
        default:
            if (c.unicode() < 0x20)
                out.append(QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0')));
            else
                out.append(c);
        }
    }
    out.append(QLatin1Char('"'));
}

QString numberText(const QJsonValue &value)
{
    const QVariant variant = value.toVariant();
    if (variant.typeId() == QMetaType::LongLong)
        return QString::number(variant.toLongLong());
    const double d = value.toDouble();
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.007199254740992e15)
        return QString::number(qint64(d));
    return QString::number(d, 'g', QLocale::FloatingPointShortest);
}

// `onPath`: how many members of the partial array's path lead to this value; -1 when it is off
// that path.
void writeValue(Out &out, const QJsonValue &value, int level, int onPath = -1);

void writeObject(Out &out, const QJsonObject &object, int level, int onPath = -1)
{
    out.append(QLatin1String("{\n"));
    bool first = true;
    // QJsonObject keeps its keys sorted.
    for (auto it = object.begin(); it != object.end() && !out.full(); ++it) {
        if (!first)
            out.append(QLatin1String(",\n"));
        first = false;
        indent(out, level + 1);
        writeString(out, it.key());
        out.append(QLatin1String(" : "));
        const bool along
            = onPath >= 0 && onPath < out.partial->path.size() && it.key() == out.partial->path.at(onPath);
        writeValue(out, it.value(), level + 1, along ? onPath + 1 : -1);
    }
    out.append(QLatin1Char('\n'));
    indent(out, level);
    out.append(QLatin1Char('}'));
}

void writeArray(Out &out, const QJsonArray &array, int level, bool partial = false)
{
    out.append(QLatin1String("[\n"));
    bool first = true;
    for (qsizetype i = 0; i < array.size() && !out.full(); ++i) {
        const QJsonValue element = array.at(i);
        if (!first)
            out.append(QLatin1String(",\n"));
        first = false;
        indent(out, level + 1);
        writeValue(out, element, level + 1);
    }
    // Past the elements given while the text goes on: what follows is not known.
    if (partial && !out.full() && array.size() < out.partial->size) {
        out.ranOut = true;
        return;
    }
    out.append(QLatin1Char('\n'));
    indent(out, level);
    out.append(QLatin1Char(']'));
}

void writeValue(Out &out, const QJsonValue &value, int level, int onPath)
{
    if (out.full())
        return;
    switch (value.type()) {
    case QJsonValue::Object:
        writeObject(out, value.toObject(), level, onPath);
        break;
    case QJsonValue::Array:
        writeArray(out, value.toArray(), level, onPath >= 0 && onPath == out.partial->path.size());
        break;
    case QJsonValue::String:
        writeString(out, value.toString());
        break;
    case QJsonValue::Double:
        out.append(numberText(value));
        break;
    case QJsonValue::Bool:
        out.append(value.toBool() ? QLatin1String("true") : QLatin1String("false"));
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        out.append(QLatin1String("null"));
        break;
    }
}

} // namespace

QString write(const QJsonObject &object)
{
    Out out;
    writeObject(out, object, 0);
    return out.text;
}

QString write(const QJsonValue &value)
{
    Out out;
    writeValue(out, value, 0);
    return out.text;
}

namespace {

const QString kTruncated = QStringLiteral("\n... [truncated]");

qsizetype utf8Size(QStringView text)
{
    qsizetype bytes = 0;
    for (const QChar c : text)
        bytes += c.unicode() < 0x80 ? 1 : c.unicode() < 0x800 || c.isSurrogate() ? 2 : 3;
    return bytes;
}

// Where a text is cut to keep at most `limit` user-perceived characters and `byteLimit` bytes of
// UTF-8, looking only at its start `prefix`, which is all of it when `whole`: -1 when the text is
// kept whole, the cut otherwise, and none when the prefix is too short to tell. A boundary inside
// the prefix depends only on the characters up to it and the one after it.
std::optional<qsizetype> cutPosition(QStringView prefix, bool whole, qsizetype limit, qsizetype byteLimit)
{
    qsizetype end = prefix.size();
    if (!whole && end > 0 && prefix.at(end - 1).isHighSurrogate())
        --end;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, prefix.data(), end);
    qsizetype count = 0;
    qsizetype bytes = 0;
    qsizetype last = 0;
    for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary()) {
        // The end of a prefix is no boundary of the text.
        if (!whole && pos >= end)
            break;
        ++count;
        bytes += utf8Size(prefix.sliced(last, pos - last));
        if (bytes > byteLimit)
            return last;
        if (whole && pos == end)
            return -1;
        if (count == limit)
            return pos; // and the text goes on behind it
        last = pos;
    }
    if (whole)
        return -1; // empty
    // The character that runs past the prefix starts at `last`: cut before it once what the
    // prefix holds of it is already too much.
    if (bytes + utf8Size(prefix.sliced(last, end - last)) > byteLimit)
        return last;
    return std::nullopt;
}

QString cut(const QString &text, qsizetype position)
{
    return position < 0 ? text : text.left(position) + kTruncated;
}

std::optional<QString> writeTruncated(
    const QJsonObject &object, qsizetype limit, const PartialArray *partial, qsizetype byteLimit)
{
    // Write only the start of the text: every user-perceived character takes at least one code
    // unit.
    for (qsizetype bound = 2 * limit + 16;; bound *= 2) {
        Out out;
        out.bound = bound;
        // Room for a small answer at once instead of growing it piece by piece.
        out.text.reserve(std::min<qsizetype>(bound, 1024));
        out.partial = partial;
        writeObject(out, object, 0, partial ? 0 : -1);
        if (out.ranOut)
            return std::nullopt;
        // Every user-perceived character takes at least one code unit, and a unit at most three
        // bytes: a short text is whole without looking at its characters.
        if (!out.full() && out.text.size() <= limit && out.text.size() <= byteLimit / 3)
            return out.text;
        if (const auto position = cutPosition(out.text, !out.full(), limit, byteLimit))
            return cut(out.text, *position);
    }
}

} // namespace

QString writeTruncated(const QJsonObject &object, qsizetype limit, qsizetype byteLimit)
{
    return *writeTruncated(object, limit, nullptr, byteLimit);
}

std::optional<QString> writeTruncated(
    const QJsonObject &object, qsizetype limit, const PartialArray &partial, qsizetype byteLimit)
{
    return writeTruncated(object, limit, &partial, byteLimit);
}

QString truncated(const QString &text, qsizetype limit, qsizetype byteLimit)
{
    // Every user-perceived character takes at least one code unit, and a unit at most three
    // bytes.
    if (text.size() <= limit && text.size() <= byteLimit / 3)
        return text;
    // Look only at a growing prefix, never the whole (possibly megabytes long) text.
    for (qsizetype window = 2 * limit + 16;; window *= 2) {
        const bool whole = window >= text.size();
        const QStringView prefix = whole ? QStringView(text) : QStringView(text).first(window);
        if (const auto position = cutPosition(prefix, whole, limit, byteLimit))
            return cut(text, *position);
    }
}

} // namespace SortedJsonWriter
