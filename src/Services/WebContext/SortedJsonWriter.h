#pragma once

#include <QJsonObject>
#include <QString>

// Writes JSON the way the bridge logs and keeps an answer: keys sorted, two-space indentation,
// " : " between key and value, "/" escaped as "\/", other characters as they are.
namespace SortedJsonWriter {

QString write(const QJsonObject &object);
QString write(const QJsonValue &value);

// The first `limit` user-perceived characters followed by "\n... [truncated]" when the text
// is longer than that; the text itself otherwise.
QString truncated(const QString &text, qsizetype limit);

// truncated(write(object), limit), writing only as much of the text as the cut needs.
QString writeTruncated(const QJsonObject &object, qsizetype limit);

} // namespace SortedJsonWriter
