#pragma once

#include <QByteArrayView>
#include <QHostAddress>

#include <optional>
#include <vector>

#include <sys/types.h>

// Who is at the other end of a loopback TCP connection. Every account on the machine can reach
// a loopback port; the kernel names the account that owns each socket, the peer's as well as
// ours. One socket is looked up by its addresses and ports through the kernel's socket
// diagnostics (a netlink query), which costs the same however many sockets the machine holds;
// the system's socket tables (/proc/net/tcp and /proc/net/tcp6) are read only where that query
// is not available, and then once for all the connections looked up together.
namespace LoopbackPeers {

struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;
};

struct SocketEntry
{
    Endpoint local;
    Endpoint remote;
    int state = 0; // the kernel's TCP state number (1: established, 6: time-wait, 10: listening)
    uid_t uid = 0;
    quint64 inode = 0; // 0 once no process holds the socket any more
};

// Whether an entry can name its owner: a connection still established and still held by a
// process. A socket its process has closed (fin-wait, time-wait) is listed as the kernel's own,
// whoever made it.
bool isLive(const SocketEntry &entry);

// The two ends of one socket: its own, and the other one.
struct SocketEnds
{
    Endpoint own;
    Endpoint other;
};

// One line of a socket table; none for its heading or a line that is not an entry.
std::optional<SocketEntry> parseLine(QByteArrayView line);

// The account that owns the socket whose own end is `own` and whose other end is `other`, in a
// table as the system lists it; none when no live socket matches. An IPv4 address matches its
// IPv4-mapped IPv6 form, as a peer's IPv6 socket reaching an IPv4 port lists it.
std::optional<uid_t> ownerIn(QByteArrayView table, const Endpoint &own, const Endpoint &other);
// The same for several sockets at once, in one pass over the table: for each, in order, what
// ownerIn gives.
std::vector<std::optional<uid_t>> ownersIn(QByteArrayView table, const std::vector<SocketEnds> &sockets);

// What the kernel answered to one socket-diagnostics query (the netlink messages received, and
// the sequence number the query carried): the socket it describes, or the error it gave (an
// error of 0 with no entry: an answer that is not one).
struct DiagAnswer
{
    std::optional<SocketEntry> entry;
    int error = 0;
};
DiagAnswer parseDiagAnswer(QByteArrayView messages, quint32 sequence);

// The account that owns the socket a diagnostics answer describes, when that socket is live and
// its own end is `own` and its other end `other`; none otherwise.
std::optional<uid_t> ownerInDiag(const DiagAnswer &answer, const Endpoint &own, const Endpoint &other);

// Where a lookup may ask: the kernel's socket diagnostics first, or only the socket tables, as on
// a kernel that has no diagnostics for TCP.
enum class Source { Diagnostics, TablesOnly };

// The account of the peer of a connection accepted here: the owner of the socket whose own end
// is `peer` and whose other end is `local`, looked up now; none when that socket is not live.
std::optional<uid_t> peerOwner(
    const Endpoint &peer, const Endpoint &local, Source source = Source::Diagnostics);

// The same for several connections accepted here, in their order (`own` the peer's end,
// `other` ours). Where the tables are needed, each is read once for all of them.
std::vector<std::optional<uid_t>> peerOwners(
    const std::vector<SocketEnds> &connections, Source source = Source::Diagnostics);

// The two halves of peerOwners, for a caller that keeps the tables' reads apart from its other
// work. What the kernel's diagnostics tell of each connection: its owner, or none when its
// socket is not live (the inner value); nothing where only the tables can tell. Cheap: one
// question to the kernel per connection.
std::vector<std::optional<std::optional<uid_t>>> diagnosedOwners(const std::vector<SocketEnds> &connections);
// What the tables tell of each, each table read once for all of them: blocking reads of files
// whose length grows with every socket on the machine, whoever holds it.
std::vector<std::optional<uid_t>> tableOwners(const std::vector<SocketEnds> &connections);

} // namespace LoopbackPeers
