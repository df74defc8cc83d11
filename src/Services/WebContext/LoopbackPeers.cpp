#include "LoopbackPeers.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace LoopbackPeers {

namespace {

constexpr int Established = 1;

// Set once the kernel has described a socket: from then on an answer that it knows no such
// socket means just that, and not that this kernel has no diagnostics for TCP.
std::atomic<bool> diagAnswers { false };
std::atomic<quint32> diagSequence { 0 };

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

std::optional<quint64> decimal(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 19)
        return std::nullopt;
    quint64 value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + quint64(c - '0');
    }
    return value;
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

Endpoint diagEndpoint(quint8 family, const __be32 *address, __be16 port)
{
    Endpoint endpoint;
    endpoint.port = ntohs(port);
    if (family == AF_INET)
        endpoint.address = QHostAddress(ntohl(address[0]));
    else
        endpoint.address = QHostAddress(reinterpret_cast<const quint8 *>(address));
    return endpoint;
}

// Asks the kernel about the one TCP socket whose own end is `own` and whose other end is
// `other`; none when the question could not be asked or answered. An IPv4-mapped address is
// asked in IPv4 form, as the kernel looks it up anyway; the socket found may be an IPv6 one.
std::optional<DiagAnswer> diagQuery(const Endpoint &own, const Endpoint &other)
{
    inet_diag_req_v2 request {};
    bool ownIsV4 = false;
    bool otherIsV4 = false;
    const quint32 ownV4 = own.address.toIPv4Address(&ownIsV4);
    const quint32 otherV4 = other.address.toIPv4Address(&otherIsV4);
    if (ownIsV4 && otherIsV4) {
        request.sdiag_family = AF_INET;
        request.id.idiag_src[0] = htonl(ownV4);
        request.id.idiag_dst[0] = htonl(otherV4);
    } else if (own.address.protocol() == QAbstractSocket::IPv6Protocol
        && other.address.protocol() == QAbstractSocket::IPv6Protocol) {
        request.sdiag_family = AF_INET6;
        const Q_IPV6ADDR ownV6 = own.address.toIPv6Address();
        const Q_IPV6ADDR otherV6 = other.address.toIPv6Address();
        std::memcpy(request.id.idiag_src, ownV6.c, 16);
        std::memcpy(request.id.idiag_dst, otherV6.c, 16);
    } else {
        return DiagAnswer {}; // no socket joins an IPv4 end to an IPv6 one
    }
    request.sdiag_protocol = IPPROTO_TCP;
    request.idiag_states = ~0U;
    request.id.idiag_sport = htons(own.port);
    request.id.idiag_dport = htons(other.port);
    request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message {};
    const quint32 sequence = ++diagSequence;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = sequence;
    message.request = request;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return std::nullopt;
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent = -1;
    do {
        sent = ::sendto(
            fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr *>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    std::optional<DiagAnswer> answer;
    if (sent == ssize_t(sizeof message)) {
        // The kernel answers while it takes the question; the wait is only a guard.
        pollfd readable { fd, POLLIN, 0 };
        int ready = 0;
        do {
            ready = ::poll(&readable, 1, 100);
        } while (ready < 0 && errno == EINTR);
        alignas(nlmsghdr) std::array<char, 8192> buffer {};
        sockaddr_nl from {};
        socklen_t fromSize = sizeof from;
        const ssize_t received = ready > 0 ? ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr *>(&from), &fromSize)
                                           : -1;
        // Only the kernel's word counts: another process may send to this socket too.
        if (received > 0 && fromSize == sizeof from && from.nl_pid == 0)
            answer = parseDiagAnswer(QByteArrayView(buffer.data(), received), sequence);
    }
    ::close(fd);
    return answer;
}

} // namespace

bool isLive(const SocketEntry &entry)
{
    return entry.state == Established && entry.inode != 0;
}

DiagAnswer parseDiagAnswer(QByteArrayView messages, quint32 sequence)
{
    DiagAnswer answer;
    qsizetype at = 0;
    while (messages.size() - at >= qsizetype(sizeof(nlmsghdr))) {
        nlmsghdr header;
        std::memcpy(&header, messages.data() + at, sizeof header);
        if (header.nlmsg_len < sizeof header || qsizetype(header.nlmsg_len) > messages.size() - at)
            break;
        const char *body = messages.data() + at + NLMSG_HDRLEN;
        const qsizetype bodySize = qsizetype(header.nlmsg_len) - qsizetype(NLMSG_HDRLEN);
        if (header.nlmsg_seq == sequence) {
            if (header.nlmsg_type == NLMSG_ERROR && bodySize >= qsizetype(sizeof(nlmsgerr))) {
                nlmsgerr error;
                std::memcpy(&error, body, sizeof error);
                answer.error = -error.error;
                if (answer.error != 0)
                    return answer;
            } else if (header.nlmsg_type == SOCK_DIAG_BY_FAMILY
                && bodySize >= qsizetype(sizeof(inet_diag_msg))) {
                inet_diag_msg described;
                std::memcpy(&described, body, sizeof described);
                if (described.idiag_family != AF_INET && described.idiag_family != AF_INET6)
                    return answer;
                SocketEntry entry;
                entry.local
                    = diagEndpoint(described.idiag_family, described.id.idiag_src, described.id.idiag_sport);
                entry.remote
                    = diagEndpoint(described.idiag_family, described.id.idiag_dst, described.id.idiag_dport);
                entry.state = described.idiag_state;
                entry.uid = described.idiag_uid;
                entry.inode = described.idiag_inode;
                answer.entry = entry;
                return answer;
            }
        }
        at += qsizetype(NLMSG_ALIGN(header.nlmsg_len));
    }
    return answer;
}

std::optional<uid_t> ownerInDiag(const DiagAnswer &answer, const Endpoint &own, const Endpoint &other)
{
    const auto &entry = answer.entry;
    if (!entry || !isLive(*entry) || !same(entry->local, own) || !same(entry->remote, other))
        return std::nullopt;
    return entry->uid;
}

std::optional<SocketEntry> parseLine(QByteArrayView line)
{
    // "sl local remote st tx:rx tr:when retrnsmt uid timeout inode ...", split at blanks.
    std::array<QByteArrayView, 10> fields;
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
    const auto uid = decimal(fields[7]);
    const auto inode = decimal(fields[9]);
    if (!uid || *uid > 0xffffffffULL || !inode)
        return std::nullopt;
    return SocketEntry { *local, *remote, int(*state), uid_t(*uid), *inode };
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
        // Only a live socket names its owner: one its process closed is listed as the kernel's
        // (uid 0, no inode), and a listening one has no other end.
        if (!entry || !isLive(*entry))
            continue;
        if (same(entry->local, own) && same(entry->remote, other))
            return entry->uid;
    }
    return std::nullopt;
}

std::optional<uid_t> peerOwner(const Endpoint &peer, const Endpoint &local)
{
    if (const std::optional<DiagAnswer> answer = diagQuery(peer, local)) {
        if (answer->entry) {
            diagAnswers = true;
            return ownerInDiag(*answer, peer, local);
        }
        if (answer->error == ENOENT) {
            if (diagAnswers)
                return std::nullopt;
            // No such socket, or no diagnostics for TCP in this kernel: whether it finds our own
            // listener (the other end's address and port, asked with no peer) tells which.
            bool localIsV4 = false;
            local.address.toIPv4Address(&localIsV4);
            const Endpoint anywhere { QHostAddress(localIsV4 ? QHostAddress::AnyIPv4 : QHostAddress::AnyIPv6),
                0 };
            const std::optional<DiagAnswer> listener = diagQuery(local, anywhere);
            if (listener && listener->entry) {
                diagAnswers = true;
                return std::nullopt;
            }
        }
    }
    // A peer's IPv4 socket is listed in the first table, an IPv6 one (an IPv4-mapped address
    // reaching an IPv4 port) in the second.
    for (const char *path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        if (const auto owner = ownerIn(readTable(path), peer, local))
            return owner;
    }
    return std::nullopt;
}

} // namespace LoopbackPeers
