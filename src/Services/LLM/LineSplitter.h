#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

// Cuts a byte stream that arrives in chunks into lines. A line ends at LF, CR or CRLF; the
// break is not part of the line. A CR that ends a chunk holds its line until the next byte
// shows whether a LF follows, so a CRLF split across two writes is one break.
class LineSplitter
{
public:
    // Appends the lines these bytes complete.
    void feed(QByteArrayView bytes, QList<QByteArray> &lines);
    // End of the stream: appends the last line when it is unfinished.
    void finish(QList<QByteArray> &lines);

private:
    QByteArray m_partial;
    bool m_pendingCR = false;
};
