#include "LoopbackPeers.h"

#include <QByteArray>

#include <array>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace LoopbackPeers {

namespace {

constexpr int TimeWait = 6;
constexpr int Listening = 10;

std::optional<quint32> hexNumber(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 8)
        return std::nullopt;
    quint32 value = 0;
    for (const char c : text) {
        int digit = 0;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else
            return std::nullopt;
        value = value << 4 | quint32(digit);
    }
    return value;
}

// "0100007F:43A5": the address as the kernel prints it (each 32-bit word of the address in
// network order, printed as a number of this machine's order), a colon, the port.
std::optional<Endpoint> parseEndpoint(QByteArrayView text)
{
    const qsizetype colon = text.indexOf(':');
    if (colon != 8 && colon != 32)
        return std::nullopt;
    const auto port = hexNumber(text.sliced(colon + 1));
    if (!port || *port > 0xffff || text.size() - colon - 1 != 4)
        return std::nullopt;
    std::array<quint8, 16> bytes {};
    for (qsizetype word = 0; word < colon / 8; ++word) {
        const auto value = hexNumber(text.sliced(word * 8, 8));
        if (!value)
            return std::nullopt;
        std::memcpy(bytes.data() + word * 4, &*value, 4);
    }
    Endpoint endpoint;
    endpoint.port = quint16(*port);
    if (colon == 8) {
        quint32 v4 = 0;
        for (int i = 0; i < 4; ++i)
            v4 = v4 << 8 | bytes[i];
        endpoint.address = QHostAddress(v4);
    } else {
        endpoint.address = QHostAddress(bytes.data());
    }
    return endpoint;
}

bool same(const Endpoint &a, const Endpoint &b)
{
    return a.port == b.port && a.address.isEqual(b.address, QHostAddress::ConvertV4MappedToIPv4);
}

QByteArray readTable(const char *path)
{
    QByteArray table;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return table;
    std::array<char, 16384> buffer {};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        table.append(buffer.data(), n);
    }
    ::close(fd);
    return table;
}

} // namespace

std::optional<SocketEntry> parseLine(QByteArrayView line)
{
    // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...", split at blanks.
    std::array<QByteArrayView, 8> fields;
    qsizetype at = 0;
    for (QByteArrayView &field : fields) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t'))
            ++at;
        if (at >= line.size())
            return std::nullopt;
        const qsizetype start = at;
        while (at < line.size() && line[at] != ' ' && line[at] != '\t' && line[at] != '\n')
            ++at;
        field = line.sliced(start, at - start);
    }
    if (!fields[0].endsWith(':'))
        return std::nullopt;
    const auto local = parseEndpoint(fields[1]);
    const auto remote = parseEndpoint(fields[2]);
    const auto state = hexNumber(fields[3]);
    if (!local || !remote || !state || fields[7].isEmpty())
        return std::nullopt;
    quint64 uid = 0;
    for (const char c : fields[7]) {
        if (c < '0' || c > '9' || uid > 0xffffffffULL)
            return std::nullopt;
        uid = uid * 10 + quint64(c - '0');
    }
    if (uid > 0xffffffffULL)
        return std::nullopt;
    return SocketEntry { *local, *remote, int(*state), uid_t(uid) };
}

std::optional<uid_t> ownerIn(QByteArrayView table, const Endpoint &own, const Endpoint &other)
{
    qsizetype from = 0;
    while (from < table.size()) {
        qsizetype end = table.indexOf('\n', from);
        if (end < 0)
            end = table.size();
        const auto entry = parseLine(table.sliced(from, end - from));
        from = end + 1;
        // A socket in time-wait is owned by nobody any more (the table lists 0 for it), and a
        // listening one has no other end.
        if (!entry || entry->state == TimeWait || entry->state == Listening)
            continue;
        if (same(entry->local, own) && same(entry->remote, other))
            return entry->uid;
    }
    return std::nullopt;
}

std::optional<uid_t> peerOwner(const Endpoint &peer, const Endpoint &local)
{
    // A peer's IPv4 socket is listed in the first table, an IPv6 one (an IPv4-mapped address
    // reaching an IPv4 port) in the second.
    for (const char *path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        if (const auto owner = ownerIn(readTable(path), peer, local))
            return owner;
    }
    return std::nullopt;
}

} // namespace LoopbackPeers
