#pragma once

#include <QString>

// Finds a file shipped with the program: in the installed resource folder
// (<prefix>/share/dictra), with and then without the subfolder, then in the checkout's
// "resources" folder found from the executable's location (a run from the build tree).
namespace ResourceLocator {

struct Roots
{
    QString bundleResourceDir; // the installed resource folder
    QString executablePath;    // the running executable, links resolved
};
Roots defaultRoots();

// The number of path components between the checkout and the executable, the executable's
// own name included (build/bin/dictra).
inline constexpr int DevelopmentDepth = 3;

// The file's path, or empty when it is found nowhere.
QString path(const QString &name, const QString &extension, const QString &subdirectory = {});
QString path(const QString &name, const QString &extension, const QString &subdirectory,
             const Roots &roots);

// The checkout's resource folder as seen from the executable.
QString developmentResourceDir(const QString &executablePath);

} // namespace ResourceLocator
