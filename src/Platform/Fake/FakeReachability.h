/*
 * Answers the network question from a settable flag and counts how often it was asked.
 */
#pragma once

#include "Platform/Reachability.h"

class FakeReachability : public Reachability
{
public:
    bool hasNetwork() override
    {
        ++probes;
        return online;
    }
    bool online = true;
    int probes = 0;
};
