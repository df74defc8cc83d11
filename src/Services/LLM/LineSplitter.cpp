/*
 * Fills lists through the callback templates, copying each line because its view expires when the
 * callback returns.
 */
#include "LineSplitter.h"

void LineSplitter::feed(QByteArrayView bytes, QList<QByteArray> &lines)
{
    feedEach(bytes, [&lines](QByteArrayView line) { lines.append(line.toByteArray()); });
}

void LineSplitter::finish(QList<QByteArray> &lines)
{
    finishEach([&lines](QByteArrayView line) { lines.append(line.toByteArray()); });
}
