#pragma once

#include <QByteArrayView>
#include <QHostAddress>

#include <optional>

#include <sys/types.h>

// Who is at the other end of a loopback TCP connection. Every account on the machine can reach
// a loopback port; the system's socket tables (/proc/net/tcp and /proc/net/tcp6) name the
// account that owns each socket, the peer's as well as ours.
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
};

// One line of a socket table; none for its heading or a line that is not an entry.
std::optional<SocketEntry> parseLine(QByteArrayView line);

// The account that owns the socket whose own end is `own` and whose other end is `other`, in a
// table as the system lists it; none when no live socket matches. An IPv4 address matches its
// IPv4-mapped IPv6 form, as a peer's IPv6 socket reaching an IPv4 port lists it.
std::optional<uid_t> ownerIn(QByteArrayView table, const Endpoint &own, const Endpoint &other);

// The account of the peer of a connection accepted here: the owner of the socket whose own end
// is `peer` and whose other end is `local`, from the system's tables read now.
std::optional<uid_t> peerOwner(const Endpoint &peer, const Endpoint &local);

} // namespace LoopbackPeers
