#pragma once

#include "PlatformSlot.h"

// Whether the machine has a network connection at all (not whether a given host answers).
class Reachability : public PlatformSlot<Reachability>
{
public:
    virtual ~Reachability() = default;
    virtual bool hasNetwork() = 0;
};
