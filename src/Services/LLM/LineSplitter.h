#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Cuts a byte stream that arrives in chunks into lines. A line ends at LF, CR or CRLF; the
// break is not part of the line. A CR that ends a chunk holds its line until the next byte
// shows whether a LF follows, so a CRLF split across two writes is one break.
//
// The lines are handed out as views: a line that lies inside one chunk is not copied, only
// one that spans chunks is put together (the view is valid during the call only).
class LineSplitter
{
public:
    // Calls onLine(QByteArrayView) for every line these bytes complete.
    template <class OnLine> void feedEach(QByteArrayView bytes, OnLine &&onLine);
    // End of the stream: the last line when it is unfinished.
    template <class OnLine> void finishEach(OnLine &&onLine);

    // The same, appending copies of the lines.
    void feed(QByteArrayView bytes, QList<QByteArray> &lines);
    void finish(QList<QByteArray> &lines);

    // The first CR or LF in [from, end), or end.
    static const char *findBreak(const char *from, const char *end);

private:
    QByteArray m_partial;
    bool m_pendingCR = false;
};

inline const char *LineSplitter::findBreak(const char *p, const char *end)
{
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i cr = _mm_set1_epi8('\r');
    while (end - p >= 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        const unsigned mask
            = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(block, lf), _mm_cmpeq_epi8(block, cr))));
        if (mask != 0)
            return p + __builtin_ctz(mask);
        p += 16;
    }
#endif
    while (p != end && *p != '\n' && *p != '\r')
        ++p;
    return p;
}

template <class OnLine> void LineSplitter::feedEach(QByteArrayView bytes, OnLine &&onLine)
{
    const char *p = bytes.data();
    const char *const end = p + bytes.size();
    if (p == end)
        return;
    if (m_pendingCR) {
        m_pendingCR = false;
        onLine(QByteArrayView(m_partial));
        m_partial.resize(0);
        if (*p == '\n')
            ++p;
    }
    while (p != end) {
        const char *const at = findBreak(p, end);
        if (at == end)
            break;
        if (*at == '\r' && at + 1 == end) {
            // Wait for the next chunk: it may begin with the LF of this CR.
            m_partial.append(p, at - p);
            m_pendingCR = true;
            return;
        }
        if (m_partial.isEmpty()) {
            onLine(QByteArrayView(p, at - p));
        } else {
            m_partial.append(p, at - p);
            onLine(QByteArrayView(m_partial));
            m_partial.resize(0);
        }
        p = at + 1;
        if (*at == '\r' && *p == '\n')
            ++p;
    }
    m_partial.append(p, end - p);
}

template <class OnLine> void LineSplitter::finishEach(OnLine &&onLine)
{
    if (m_pendingCR || !m_partial.isEmpty())
        onLine(QByteArrayView(m_partial));
    m_partial = QByteArray();
    m_pendingCR = false;
}
