#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <limits>
#include <optional>

// Writes JSON the way the bridge logs and keeps an answer: keys sorted, two-space indentation,
// " : " between key and value, "/" escaped as "\/", other characters as they are.
namespace SortedJsonWriter {

QString write(const QJsonObject &object);
QString write(const QJsonValue &value);

inline constexpr qsizetype NoByteLimit = std::numeric_limits<qsizetype>::max();

// The first `limit` user-perceived characters, and no more than `byteLimit` bytes of UTF-8 (one
// character may carry any number of combining marks), followed by "\n... [truncated]" when the
// text is longer than that; the text itself otherwise.
QString truncated(const QString &text, qsizetype limit, qsizetype byteLimit = NoByteLimit);

// truncated(write(object), limit, byteLimit), writing only as much of the text as the cut needs.
QString writeTruncated(const QJsonObject &object, qsizetype limit, qsizetype byteLimit = NoByteLimit);

// An array of `size` elements of which an object holds only the first ones: the one reached
// from the top through the members named in `path`.
struct PartialArray
{
    QStringList path;
    qsizetype size = 0;
};

// writeTruncated of the object as it would be with the whole array; none when the cut text
// would reach past the elements the object holds.
std::optional<QString> writeTruncated(const QJsonObject &object, qsizetype limit, const PartialArray &partial,
    qsizetype byteLimit = NoByteLimit);

} // namespace SortedJsonWriter
