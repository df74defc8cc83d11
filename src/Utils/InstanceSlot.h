#pragma once

#include <typeinfo>

// Ends the program, naming the type whose instance was asked for before it was set.
[[noreturn]] void stopOnUnsetInstance(const std::type_info &type);

// The one process-wide instance of a platform interface or of a service, which the application
// builds at start and installs here; the accessor only returns what was installed. Asking
// before it was installed (or after the application took it back) is a fault in the wiring,
// not a state to carry on from: the program ends with a message naming the type, in every
// build. Tests build their subjects with their own instances and install only what a view
// reaches through an accessor.
template <class T> class InstanceSlot
{
public:
    static T &current()
    {
        if (!s_instance)
            stopOnUnsetInstance(typeid(T));
        return *s_instance;
    }
    static bool isInstalled() { return s_instance != nullptr; }
    // Null takes the instance back.
    static void install(T *instance) { s_instance = instance; }

private:
    static inline T *s_instance = nullptr;
};
