#pragma once

#include "Utils/ResourceLocator.h"

#include <QString>

// Where the program's files live on Linux.
namespace AppPaths {

// The user's application-data folder (XDG data home, ~/.local/share); empty when the system
// names none.
QString applicationSupport();
// The settings folder, ~/.config/Dictra; the user defaults file lives in it.
QString configDir();
QString userDefaultsFile();

// The running executable, symbolic links resolved.
QString executablePath();
// The folder standing for the application bundle: the prefix above bin/ (installed) or the
// build folder (development run).
QString bundlePath();
// Started from the build tree (a marker file sits beside the executable there).
bool isDevelopmentRun();
// The checkout the build tree was configured from, as its marker names it; empty outside a
// development run or when the marker names no absolute, existing folder.
QString developmentSourceDir();
QString developmentSourceDirFor(const QString &executablePath);
// The installed resources: <prefix>/share/dictra.
QString bundleResourceDir();
// The checkout's resource folder in a development run, else empty.
QString developmentResourceDir();
// Both, as the folders the resource locator looks in.
ResourceLocator::Roots resourceRoots();

} // namespace AppPaths
