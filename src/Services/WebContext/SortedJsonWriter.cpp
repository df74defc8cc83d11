#include "SortedJsonWriter.h"

#include <QJsonArray>
#include <QTextBoundaryFinder>

#include <cmath>

namespace SortedJsonWriter {

namespace {

void indent(QString &out, int level)
{
    out.append(QString(level * 2, QLatin1Char(' ')));
}

void writeString(QString &out, const QString &text)
{
    out.append(QLatin1Char('"'));
    for (QChar c : text) {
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

void writeValue(QString &out, const QJsonValue &value, int level);

void writeObject(QString &out, const QJsonObject &object, int level)
{
    out.append(QLatin1String("{\n"));
    bool first = true;
    // QJsonObject keeps its keys sorted.
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (!first)
            out.append(QLatin1String(",\n"));
        first = false;
        indent(out, level + 1);
        writeString(out, it.key());
        out.append(QLatin1String(" : "));
        writeValue(out, it.value(), level + 1);
    }
    out.append(QLatin1Char('\n'));
    indent(out, level);
    out.append(QLatin1Char('}'));
}

void writeArray(QString &out, const QJsonArray &array, int level)
{
    out.append(QLatin1String("[\n"));
    bool first = true;
    for (const QJsonValue &element : array) {
        if (!first)
            out.append(QLatin1String(",\n"));
        first = false;
        indent(out, level + 1);
        writeValue(out, element, level + 1);
    }
    out.append(QLatin1Char('\n'));
    indent(out, level);
    out.append(QLatin1Char(']'));
}

void writeValue(QString &out, const QJsonValue &value, int level)
{
    switch (value.type()) {
    case QJsonValue::Object:
        writeObject(out, value.toObject(), level);
        break;
    case QJsonValue::Array:
        writeArray(out, value.toArray(), level);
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
    QString out;
    writeObject(out, object, 0);
    return out;
}

QString write(const QJsonValue &value)
{
    QString out;
    writeValue(out, value, 0);
    return out;
}

QString truncated(const QString &text, qsizetype limit)
{
    // Every user-perceived character takes at least one code unit.
    if (text.size() <= limit)
        return text;
    // Look only at a growing prefix, never the whole (possibly megabytes long) text: a
    // boundary inside the prefix depends only on the characters up to it.
    for (qsizetype window = 2 * limit + 16;; window *= 2) {
        const bool whole = window >= text.size();
        const QString prefix = whole ? text : text.left(window);
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, prefix);
        qsizetype count = 0;
        qsizetype cut = 0;
        for (qsizetype pos = finder.toNextBoundary(); pos != -1; pos = finder.toNextBoundary()) {
            ++count;
            if (count == limit)
                cut = pos;
            if (count > limit && (whole || pos < prefix.size()))
                return text.left(cut) + QStringLiteral("\n... [truncated]");
        }
        if (whole)
            return text;
    }
}

} // namespace SortedJsonWriter
