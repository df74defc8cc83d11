/*
 * Derives the program's folders from two sources: the standard user locations, and the real path
 * of the running executable. Bundle and resource paths build on the executable's path, while a
 * marker file beside it tells a development run and holds the checkout's path. An empty string
 * means that a folder is not available, and callers here pass it on.
 */
#include "AppPaths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace AppPaths {

QString applicationSupport()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
}

QString configDir()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    // An empty base stays empty, as appending to it would give "/Dictra" at the file system's
    // root.
    return base.isEmpty() ? QString() : base + QStringLiteral("/Dictra");
}

QString userDefaultsFile()
{
    const QString dir = configDir();
    return dir.isEmpty() ? QString() : dir + QStringLiteral("/defaults.json");
}

QString executablePath()
{
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!self.isEmpty())
        return self;
    return QFileInfo(QCoreApplication::applicationFilePath()).canonicalFilePath();
}

QString bundlePath()
{
    // Drops the file name, then one folder: /usr/bin/app gives /usr/bin and then /usr.
    QDir dir = QFileInfo(executablePath()).absoluteDir();
    dir.cdUp();
    return dir.absolutePath();
}

namespace {
QString markerFor(const QString &executable)
{
    return QFileInfo(executable).absolutePath() + QStringLiteral("/.dictra-build-tree");
}
} // namespace

bool isDevelopmentRun()
{
    return QFileInfo::exists(markerFor(executablePath()));
}

QString developmentSourceDirFor(const QString &executable)
{
    QFile marker(markerFor(executable));
    if (!marker.open(QIODevice::ReadOnly))
        return {};
    const QString dir = QString::fromUtf8(marker.read(4096)).trimmed();
    // A relative path would depend on the working directory, so it counts as no checkout, even
    // though isDevelopmentRun() needs only the marker to exist.
    if (dir.isEmpty() || QDir::isRelativePath(dir) || !QFileInfo(dir).isDir())
        return {};
    return QDir::cleanPath(dir);
}

QString developmentSourceDir()
{
    return developmentSourceDirFor(executablePath());
}

QString bundleResourceDir()
{
    return bundlePath() + QStringLiteral("/share/dictra");
}

QString developmentResourceDir()
{
    const QString checkout = developmentSourceDir();
    return checkout.isEmpty() ? QString() : checkout + QStringLiteral("/resources");
}

ResourceLocator::Roots resourceRoots()
{
    return { bundleResourceDir(), developmentResourceDir() };
}

} // namespace AppPaths
