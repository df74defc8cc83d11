#pragma once

#include <QtGlobal>

// The one process-wide instance of a service that the application builds and sets at start;
// the service's shared() returns it. Asking before it was set is a fault in the wiring, not a
// state to carry on from: the program ends, naming the service.
template <class T> class SharedInstance
{
public:
    static void set(T &instance) { s_instance = &instance; }
    static T &get(const char *name)
    {
        if (!s_instance)
            qFatal("%s::shared() before the application set it", name);
        return *s_instance;
    }

private:
    static inline T *s_instance = nullptr;
};
