#pragma once

#include <QtGlobal>

// Each platform interface has one process-wide implementation that the program installs at
// start (the Linux one) and that the `shared` components use. Tests build their components
// with their own fakes instead of installing anything.
template<class T>
class PlatformSlot
{
public:
    static T &current()
    {
        Q_ASSERT_X(s_instance, "PlatformSlot", "no implementation installed");
        return *s_instance;
    }
    static bool isInstalled() { return s_instance != nullptr; }
    static void install(T *instance) { s_instance = instance; }

private:
    static inline T *s_instance = nullptr;
};
