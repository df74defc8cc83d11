/*
 * Answers whether the machine is online in two steps. hasNetwork takes a definite answer from Qt's
 * backend; failing that, it reads both kernel route tables and hands their text to
 * hasDefaultRoute, which looks for one default route in either and keeps no state.
 */
#include "LinuxReachability.h"

#include <QFile>
#include <QNetworkInformation>
#include <QRegularExpression>
#include <QStringList>

namespace {
constexpr unsigned RouteUp = 0x1; // RTF_UP

// An unreadable file gives an empty string, which hasDefaultRoute takes as a table without routes.
QString readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(file.readAll());
}
} // namespace

bool LinuxReachability::hasNetwork()
{
    // Static, so the backend is loaded once per process and a failed load is not tried again.
    static const bool loaded
        = QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability);
    if (loaded && QNetworkInformation::instance()) {
        switch (QNetworkInformation::instance()->reachability()) {
        case QNetworkInformation::Reachability::Online:
            return true;
        case QNetworkInformation::Reachability::Disconnected:
        case QNetworkInformation::Reachability::Local:
        // A network that reaches only the local site counts as offline.
        case QNetworkInformation::Reachability::Site:
            return false;
        // Leaves the switch, so the routing tables decide.
        case QNetworkInformation::Reachability::Unknown:
            break;
        }
    }
    return hasDefaultRoute(
        readAll(QStringLiteral("/proc/net/route")), readAll(QStringLiteral("/proc/net/ipv6_route")));
}

bool LinuxReachability::hasDefaultRoute(const QString &ipv4Table, const QString &ipv6Table)
{
    // IPv4: "Iface Destination Gateway Flags ..." with hexadecimal fields after a header line.
    const QStringList v4 = ipv4Table.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    for (qsizetype i = 1; i < v4.size(); ++i) {
        const QStringList f = v4.at(i).split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (f.size() < 4 || f.at(0) == QLatin1String("lo"))
            continue;
        bool ok = false;
        const unsigned flags = f.at(3).toUInt(&ok, 16);
        // "eth0 00000000 0100A8C0 0003" matches: the destination is all zeros and 0x3 has the up
        // bit.
        if (ok && f.at(1) == QLatin1String("00000000") && (flags & RouteUp))
            return true;
    }
    // IPv6: "dest destlen src srclen nexthop metric refcnt use flags iface", no header.
    for (const QString &line : ipv6Table.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
        if (f.size() < 10 || f.at(9) == QLatin1String("lo"))
            continue;
        bool ok = false;
        const unsigned flags = f.at(8).toUInt(&ok, 16);
        // The default route is 32 zero digits with prefix length 00; the zeros alone could also
        // begin a narrower prefix.
        if (ok && f.at(0) == QString(32, QLatin1Char('0')) && f.at(1) == QLatin1String("00")
            && (flags & RouteUp))
            return true;
    }
    return false;
}
