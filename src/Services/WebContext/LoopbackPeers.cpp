#include "LoopbackPeers.h"

#include <QByteArray>

#include <algorithm>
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

// An address and port as a socket table lists them. The address is kept as IPv6 bytes, an IPv4
// one in its IPv4-mapped form, so that the two forms of one address compare as equal bytes
// without an address object per line (a table may list tens of thousands of sockets).
struct TableEndpoint
{
    std::array<quint8, 16> address {};
    quint16 port = 0;
    bool listedAsIPv4 = false; // in the IPv4 table's form
    bool known = true; // false: an address of neither family, which matches nothing
};

bool same(const TableEndpoint &a, const TableEndpoint &b)
{
    return a.known && b.known && a.port == b.port && a.address == b.address;
}

void mapIPv4(std::array<quint8, 16> &address, quint32 v4)
{
    address.fill(0);
    address[10] = 0xff;
    address[11] = 0xff;
    for (int i = 0; i < 4; ++i)
        address[size_t(12 + i)] = quint8(v4 >> (24 - 8 * i));
}

TableEndpoint tableForm(const Endpoint &endpoint)
{
    TableEndpoint form;
    form.port = endpoint.port;
    bool isV4 = false;
    const quint32 v4 = endpoint.address.toIPv4Address(&isV4);
    if (isV4) {
        mapIPv4(form.address, v4);
        form.listedAsIPv4 = true;
    } else if (endpoint.address.protocol() == QAbstractSocket::IPv6Protocol) {
        const Q_IPV6ADDR v6 = endpoint.address.toIPv6Address();
        std::memcpy(form.address.data(), v6.c, 16);
    } else {
        form.known = false;
    }
    return form;
}

Endpoint endpointOf(const TableEndpoint &form)
{
    Endpoint endpoint;
    endpoint.port = form.port;
    if (form.listedAsIPv4) {
        quint32 v4 = 0;
        for (int i = 12; i < 16; ++i)
            v4 = v4 << 8 | form.address[size_t(i)];
        endpoint.address = QHostAddress(v4);
    } else {
        endpoint.address = QHostAddress(form.address.data());
    }
    return endpoint;
}

bool isIPv4Mapped(const std::array<quint8, 16> &address)
{
    for (size_t i = 0; i < 10; ++i) {
        if (address[i] != 0)
            return false;
    }
    return address[10] == 0xff && address[11] == 0xff;
}

// The texts in which the kernel lists an endpoint in its tables: "0100007F:43A5" in the IPv4
// one (each 32-bit word of the address as a number of this machine's order, in upper-case
// hexadecimal, then the port), and the four words of the IPv6 address and the port in the IPv6
// one, where an IPv4 address appears in its IPv4-mapped form.
std::vector<QByteArray> listedForms(const TableEndpoint &endpoint)
{
    std::vector<QByteArray> forms;
    if (!endpoint.known)
        return forms;
    const auto form = [&endpoint](size_t firstWord) -> QByteArray {
        QByteArray text;
        for (size_t word = firstWord; word < 4; ++word) {
            quint32 value = 0;
            std::memcpy(&value, endpoint.address.data() + 4 * word, 4);
            text += QByteArray::number(value, 16).toUpper().rightJustified(8, '0');
        }
        return text + ':' + QByteArray::number(endpoint.port, 16).toUpper().rightJustified(4, '0');
    };
    if (isIPv4Mapped(endpoint.address))
        forms.push_back(form(3));
    forms.push_back(form(0));
    return forms;
}

// "0100007F:43A5": the address as the kernel prints it (each 32-bit word of the address in
// network order, printed as a number of this machine's order), a colon, the port.
std::optional<TableEndpoint> parseEndpoint(QByteArrayView text)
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
    TableEndpoint endpoint;
    endpoint.port = quint16(*port);
    if (colon == 8) {
        quint32 v4 = 0;
        for (int i = 0; i < 4; ++i)
            v4 = v4 << 8 | bytes[size_t(i)];
        mapIPv4(endpoint.address, v4);
        endpoint.listedAsIPv4 = true;
    } else {
        endpoint.address = bytes;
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

struct TableEntry
{
    TableEndpoint local;
    TableEndpoint remote;
    int state = 0;
    uid_t uid = 0;
    quint64 inode = 0;
};

bool isLive(int state, quint64 inode)
{
    return state == Established && inode != 0;
}

// One line of a table, or none.
std::optional<TableEntry> parseTableLine(QByteArrayView line)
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
    return TableEntry { *local, *remote, int(*state), uid_t(*uid), *inode };
}

// A table as the system lists it, read whole. Read in large pieces: each read makes the kernel
// find its place in its list of sockets again.
QByteArray readTable(const char *path)
{
    QByteArray table;
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return table;
    constexpr qsizetype Piece = 256 * 1024;
    qsizetype size = 0;
    for (;;) {
        if (table.capacity() < size + Piece)
            table.reserve(std::max(2 * table.capacity(), size + Piece));
        table.resize(size + Piece);
        const ssize_t n = ::read(fd, table.data() + size, size_t(Piece));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        size += n;
    }
    ::close(fd);
    table.resize(size);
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

// What the kernel's diagnostics say of the socket whose own end is `peer` and whose other end
// is `local`: its owner when live, or none (in the inner value); nothing when only the tables
// can tell.
std::optional<std::optional<uid_t>> fromDiagnostics(const Endpoint &peer, const Endpoint &local)
{
    const std::optional<DiagAnswer> answer = diagQuery(peer, local);
    if (!answer)
        return std::nullopt;
    if (answer->entry) {
        diagAnswers = true;
        return ownerInDiag(*answer, peer, local);
    }
    if (answer->error != ENOENT)
        return std::nullopt;
    if (diagAnswers)
        return std::optional<uid_t>();
    // No such socket, or no diagnostics for TCP in this kernel: whether it finds our own
    // listener (the other end's address and port, asked with no peer) tells which.
    bool localIsV4 = false;
    local.address.toIPv4Address(&localIsV4);
    const Endpoint anywhere { QHostAddress(localIsV4 ? QHostAddress::AnyIPv4 : QHostAddress::AnyIPv6), 0 };
    const std::optional<DiagAnswer> listener = diagQuery(local, anywhere);
    if (listener && listener->entry) {
        diagAnswers = true;
        return std::optional<uid_t>();
    }
    return std::nullopt;
}

} // namespace

bool isLive(const SocketEntry &entry)
{
    return isLive(entry.state, entry.inode);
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
    if (!entry || !isLive(*entry) || !same(tableForm(entry->local), tableForm(own))
        || !same(tableForm(entry->remote), tableForm(other)))
        return std::nullopt;
    return entry->uid;
}

std::optional<SocketEntry> parseLine(QByteArrayView line)
{
    const auto entry = parseTableLine(line);
    if (!entry)
        return std::nullopt;
    return SocketEntry { endpointOf(entry->local), endpointOf(entry->remote), entry->state, entry->uid,
        entry->inode };
}

std::optional<uid_t> ownerIn(QByteArrayView table, const Endpoint &own, const Endpoint &other)
{
    return ownersIn(table, { { own, other } }).front();
}

std::vector<std::optional<uid_t>> ownersIn(QByteArrayView table, const std::vector<SocketEnds> &sockets)
{
    std::vector<std::optional<uid_t>> owners(sockets.size());
    std::vector<std::pair<TableEndpoint, TableEndpoint>> asked;
    asked.reserve(sockets.size());
    for (const SocketEnds &socket : sockets)
        asked.emplace_back(tableForm(socket.own), tableForm(socket.other));
    // Where in the table each owner was found: the first live entry counts.
    std::vector<qsizetype> foundAt(sockets.size(), -1);
    std::vector<bool> searched(sockets.size(), false);
    for (size_t i = 0; i < asked.size(); ++i) {
        if (searched[i])
            continue;
        // The sockets asked for with this other end: each is listed on a line that holds that
        // end as the kernel writes it, so only those lines are read.
        const TableEndpoint &other = asked[i].second;
        std::vector<size_t> sharing;
        for (size_t j = i; j < asked.size(); ++j) {
            if (!searched[j] && same(asked[j].second, other)) {
                searched[j] = true;
                sharing.push_back(j);
            }
        }
        for (const QByteArray &form : listedForms(other)) {
            for (qsizetype at = table.indexOf(form); at >= 0; at = table.indexOf(form, at)) {
                const qsizetype start = table.first(at).lastIndexOf('\n') + 1;
                qsizetype end = table.indexOf('\n', at);
                if (end < 0)
                    end = table.size();
                at = end;
                // Only a live socket names its owner: one its process closed is listed as the
                // kernel's (uid 0, no inode), and a listening one has no other end.
                const auto entry = parseTableLine(table.sliced(start, end - start));
                if (!entry || !isLive(entry->state, entry->inode))
                    continue;
                for (const size_t j : sharing) {
                    if ((foundAt[j] < 0 || start < foundAt[j]) && same(entry->local, asked[j].first)
                        && same(entry->remote, asked[j].second)) {
                        owners[j] = entry->uid;
                        foundAt[j] = start;
                    }
                }
            }
        }
    }
    return owners;
}

std::optional<uid_t> peerOwner(const Endpoint &peer, const Endpoint &local, Source source)
{
    return peerOwners({ { peer, local } }, source).front();
}

std::vector<std::optional<std::optional<uid_t>>> diagnosedOwners(const std::vector<SocketEnds> &connections)
{
    std::vector<std::optional<std::optional<uid_t>>> owners(connections.size());
    for (size_t i = 0; i < connections.size(); ++i)
        owners[i] = fromDiagnostics(connections[i].own, connections[i].other);
    return owners;
}

std::vector<std::optional<uid_t>> tableOwners(const std::vector<SocketEnds> &connections)
{
    std::vector<std::optional<uid_t>> owners(connections.size());
    std::vector<size_t> unknown(connections.size());
    for (size_t i = 0; i < connections.size(); ++i)
        unknown[i] = i;
    // A peer's IPv4 socket is listed in the first table, an IPv6 one (an IPv4-mapped address
    // reaching an IPv4 port) in the second; each is read once for all of them.
    for (const char *path : { "/proc/net/tcp", "/proc/net/tcp6" }) {
        if (unknown.empty())
            break;
        std::vector<SocketEnds> asked;
        asked.reserve(unknown.size());
        for (const size_t i : unknown)
            asked.push_back(connections[i]);
        const std::vector<std::optional<uid_t>> found = ownersIn(readTable(path), asked);
        std::vector<size_t> still;
        for (size_t k = 0; k < unknown.size(); ++k) {
            if (found[k])
                owners[unknown[k]] = found[k];
            else
                still.push_back(unknown[k]);
        }
        unknown = std::move(still);
    }
    return owners;
}

std::vector<std::optional<uid_t>> peerOwners(const std::vector<SocketEnds> &connections, Source source)
{
    std::vector<std::optional<uid_t>> owners(connections.size());
    // The connections the kernel's diagnostics could not tell about, by their place.
    std::vector<size_t> unknown;
    std::vector<SocketEnds> asked;
    const auto diagnosed = source == Source::TablesOnly
        ? std::vector<std::optional<std::optional<uid_t>>>(connections.size())
        : diagnosedOwners(connections);
    for (size_t i = 0; i < connections.size(); ++i) {
        if (diagnosed[i]) {
            owners[i] = *diagnosed[i];
        } else {
            unknown.push_back(i);
            asked.push_back(connections[i]);
        }
    }
    if (!asked.empty()) {
        const std::vector<std::optional<uid_t>> found = tableOwners(asked);
        for (size_t k = 0; k < unknown.size(); ++k)
            owners[unknown[k]] = found[k];
    }
    return owners;
}

} // namespace LoopbackPeers
