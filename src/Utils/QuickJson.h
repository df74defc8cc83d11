#pragma once

#include <QByteArrayView>
#include <QChar>
#include <QString>

#include <cstring>
#include <utility>

// Pieces shared by the quick readers of the JSON forms we write or receive most. A quick reader
// takes only what the JSON parser takes too, and reads it as the parser does; everything else
// throws Unsupported, and its caller goes the general way (QJsonDocument) instead.
namespace QuickJson {

// Something the quick way leaves to the general one.
struct Unsupported
{
};

[[noreturn]] inline void unsupported()
{
    throw Unsupported {};
}

template <qsizetype N> bool is(QByteArrayView name, const char (&literal)[N])
{
    return name.size() == N - 1 && std::memcmp(name.data(), literal, N - 1) == 0;
}

inline int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Marks a member as read; a member read twice is left to the general way, which keeps only
// one of them.
inline void once(unsigned &seen, unsigned bit)
{
    if (seen & bit)
        unsupported();
    seen |= bit;
}

// The rest of a string whose text began at `start` and holds an escape at `at`; `at` ends past
// the closing quote. `utf8` turns a run of the string's bytes into text, or throws.
template <class Utf8> QString escapedString(const char *start, const char *&at, const char *end, Utf8 &&utf8)
{
    QString text;
    const char *run = start;
    while (at != end) {
        const uchar c = uchar(*at);
        if (c < 0x20)
            unsupported();
        if (c == '"') {
            text += utf8(QByteArrayView(run, at - run));
            ++at;
            return text;
        }
        if (c != '\\') {
            ++at;
            continue;
        }
        text += utf8(QByteArrayView(run, at - run));
        if (end - at < 2)
            unsupported();
        const char kind = at[1];
        at += 2;
        switch (kind) {
        case '"':
        case '\\':
        case '/':
            text += QLatin1Char(kind);
            break;
        case 'b':
            text += QLatin1Char('\b');
            break;
        case 'f':
            text += QLatin1Char('\f');
            break;
        case 'n':
            text += QLatin1Char('\n');
            break;
        case 'r':
            text += QLatin1Char('\r');
            break;
        case 't':
            text += QLatin1Char('\t');
            break;
        case 'u': {
            if (end - at < 4)
                unsupported();
            char16_t unit = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexDigit(at[i]);
                if (digit < 0)
                    unsupported();
                unit = char16_t(unit << 4 | digit);
            }
            at += 4;
            // NUL and the halves of surrogate pairs are left to the general way.
            if (unit == 0 || QChar::isSurrogate(unit))
                unsupported();
            text += QChar(unit);
            break;
        }
        default:
            unsupported();
        }
        run = at;
    }
    unsupported();
}

// A position in the bytes of one JSON text, with the steps every quick reader takes. Structure
// it does not know throws Unsupported.
class Cursor
{
public:
    explicit Cursor(QByteArrayView bytes)
        : m_begin(bytes.data())
        , m_at(bytes.data())
        , m_end(bytes.data() + bytes.size())
    { }

    qsizetype offset() const { return m_at - m_begin; }
    void skipTo(qsizetype offset) { m_at = m_begin + offset; }

    void skipSpace()
    {
        while (m_at != m_end && (*m_at == ' ' || *m_at == '\n' || *m_at == '\r' || *m_at == '\t'))
            ++m_at;
    }

    bool take(char c)
    {
        skipSpace();
        if (m_at == m_end || *m_at != c)
            return false;
        ++m_at;
        return true;
    }

    void expect(char c)
    {
        if (!take(c))
            unsupported();
    }

    void expectEnd()
    {
        skipSpace();
        if (m_at != m_end)
            unsupported();
    }

    // Calls member(name) at each member of an object, the cursor standing at its value. Member
    // names must be plain ASCII.
    template <typename Member> void object(Member &&member)
    {
        expect('{');
        if (take('}'))
            return;
        do {
            const QByteArrayView name = plain();
            expect(':');
            member(name);
        } while (take(','));
        expect('}');
    }

    template <typename Element> void array(Element &&element)
    {
        expect('[');
        if (take(']'))
            return;
        do {
            element();
        } while (take(','));
        expect(']');
    }

    // A string of printable ASCII without escapes, as its bytes.
    QByteArrayView plain()
    {
        expect('"');
        const char *start = m_at;
        for (; m_at != m_end; ++m_at) {
            const uchar c = uchar(*m_at);
            if (c == '"')
                return QByteArrayView(start, m_at++ - start);
            if (c == '\\' || c < 0x20 || c >= 0x80)
                unsupported();
        }
        unsupported();
    }

protected:
    // The rest of a string whose text began at `start` and holds an escape at m_at.
    template <class Utf8> QString escaped(const char *start, Utf8 &&utf8)
    {
        return escapedString(start, m_at, m_end, std::forward<Utf8>(utf8));
    }

    const char *m_begin;
    const char *m_at;
    const char *m_end;
};

} // namespace QuickJson
