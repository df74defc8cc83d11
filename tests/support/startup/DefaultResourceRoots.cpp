// Linked into every test program: gives the resource locator the folders the program itself
// gets from its application object at start, so that tests find the checkout's resources.
#include "Platform/AppPaths.h"
#include "Utils/ResourceLocator.h"

#include <QCoreApplication>

namespace {
void setDefaultResourceRoots()
{
    ResourceLocator::setDefaultRoots(AppPaths::resourceRoots());
}
} // namespace

Q_COREAPP_STARTUP_FUNCTION(setDefaultResourceRoots)
