#pragma once

#include "Utils/InstanceSlot.h"

// Whether the machine has a network connection at all (not whether a given host answers).
class Reachability : public InstanceSlot<Reachability>
{
public:
    virtual ~Reachability() = default;
    virtual bool hasNetwork() = 0;
};
