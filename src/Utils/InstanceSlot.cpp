#include "Utils/InstanceSlot.h"

#include <QtGlobal>

#include <cstdlib>
#include <cxxabi.h>

void stopOnUnsetInstance(const std::type_info &type)
{
    int status = 0;
    // Freed by nobody: the program ends here.
    char *name = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    qFatal("%s was asked for before the application set it", status == 0 && name ? name : type.name());
    std::abort(); // qFatal ends the program; this only tells the compiler so
}
