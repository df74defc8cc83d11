#pragma once

#include <QString>

// Finds a file shipped with the program: in the installed resource folder
// (<prefix>/share/dictra), with and then without the subfolder, then, in a run from the build
// tree, in the "resources" folder of the checkout the build was configured from. Where those
// folders are is the platform layer's to say (AppPaths::resourceRoots()).
namespace ResourceLocator {

struct Roots
{
    QString bundleResourceDir; // the installed resource folder
    QString developmentResourceDir; // the checkout's resources; empty outside a development run
};
// The folders that path() without roots looks in. The application sets them once at start,
// before anything looks for a file; until then they are empty and nothing is found.
void setDefaultRoots(Roots roots);
Roots defaultRoots();

// The file's path, or empty when it is found nowhere.
QString path(const QString &name, const QString &extension, const QString &subdirectory = {});
QString path(const QString &name, const QString &extension, const QString &subdirectory, const Roots &roots);

} // namespace ResourceLocator
