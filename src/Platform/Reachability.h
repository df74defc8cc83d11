#pragma once

// Whether the machine has a network connection at all (not whether a given host answers).
class Reachability
{
public:
    virtual ~Reachability() = default;
    virtual bool hasNetwork() = 0;
};
