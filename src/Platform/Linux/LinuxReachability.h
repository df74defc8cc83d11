#pragma once

#include "Platform/Reachability.h"

#include <QString>

// Qt's network information where a backend with the reachability feature loads; otherwise (or
// while it cannot tell) the kernel's routing table: a default route that is up means online.
class LinuxReachability : public Reachability
{
public:
    bool hasNetwork() override;

    // Whether a /proc/net/route or /proc/net/ipv6_route text holds a default route that is up
    // (exposed for tests).
    static bool hasDefaultRoute(const QString &ipv4Table, const QString &ipv6Table);
};
