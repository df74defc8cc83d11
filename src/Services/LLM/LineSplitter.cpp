#include "LineSplitter.h"

void LineSplitter::feed(QByteArrayView bytes, QList<QByteArray> &lines)
{
    const char *data = bytes.data();
    const qsizetype size = bytes.size();
    qsizetype pos = 0;

    if (m_pendingCR && size > 0) {
        m_pendingCR = false;
        lines.append(std::exchange(m_partial, {}));
        if (data[0] == '\n')
            pos = 1;
    }

    qsizetype start = pos;
    while (pos < size) {
        const char c = data[pos];
        if (c != '\n' && c != '\r') {
            ++pos;
            continue;
        }
        if (c == '\r' && pos + 1 == size) {
            // Wait for the next chunk: it may begin with the LF of this CR.
            m_partial.append(data + start, pos - start);
            m_pendingCR = true;
            return;
        }
        if (m_partial.isEmpty()) {
            lines.append(QByteArray(data + start, pos - start));
        } else {
            m_partial.append(data + start, pos - start);
            lines.append(std::exchange(m_partial, {}));
        }
        if (c == '\r' && data[pos + 1] == '\n')
            ++pos;
        start = ++pos;
    }
    m_partial.append(data + start, size - start);
}

void LineSplitter::finish(QList<QByteArray> &lines)
{
    if (m_pendingCR || !m_partial.isEmpty())
        lines.append(std::exchange(m_partial, {}));
    m_pendingCR = false;
}
