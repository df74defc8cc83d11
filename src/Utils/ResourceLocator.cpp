/*
 * Tries candidate paths under two root folders and returns the first that is an existing file, or
 * an empty string. The shorter path() copies the shared roots under a mutex and hands them to the
 * longer one, which searches without the lock. Hits in the installed folder are logged, the others
 * are not.
 */
#include "ResourceLocator.h"

#include "Utils/Log.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

namespace ResourceLocator {

namespace {
const Logger logLocator(u"ResourceLocator");

QString join(const QString &dir, const QString &subdirectory, const QString &file)
{
    if (subdirectory.isEmpty())
        return dir + QLatin1Char('/') + file;
    return dir + QLatin1Char('/') + subdirectory + QLatin1Char('/') + file;
}

bool isFile(const QString &path)
{
    // A folder of that name does not count.
    return QFileInfo(path).isFile();
}
} // namespace

namespace {
QMutex defaultsMutex;
// Callers hold defaultsMutex for as long as they use the reference.
Roots &defaults()
{
    static Roots roots;
    return roots;
}
} // namespace

void setDefaultRoots(Roots roots)
{
    const QMutexLocker lock(&defaultsMutex);
    defaults() = std::move(roots);
}

Roots defaultRoots()
{
    const QMutexLocker lock(&defaultsMutex);
    return defaults();
}

QString path(const QString &name, const QString &extension, const QString &subdirectory)
{
    return path(name, extension, subdirectory, defaultRoots());
}

// For "a", "txt" and "s" the order is s/a.txt, then a.txt, in the installed folder, then the same
// two in the development one.
QString path(const QString &name, const QString &extension, const QString &subdirectory, const Roots &roots)
{
    const QString file = extension.isEmpty() ? name : name + QLatin1Char('.') + extension;
    // An empty root must be skipped: joined, it would give "/a.txt", at the file system's root.
    if (!roots.bundleResourceDir.isEmpty()) {
        const QString inBundle = join(roots.bundleResourceDir, subdirectory, file);
        if (isFile(inBundle)) {
            logLocator(QStringLiteral("Found via Bundle.main: ") + inBundle);
            return inBundle;
        }
        if (!subdirectory.isEmpty()) {
            const QString topLevel = join(roots.bundleResourceDir, QString(), file);
            if (isFile(topLevel)) {
                logLocator(QStringLiteral("Found via Bundle.main (no subdir): ") + topLevel);
                return topLevel;
            }
        }
    }
    const QString &devDir = roots.developmentResourceDir;
    if (devDir.isEmpty())
        return {};
    const QString candidate = join(devDir, subdirectory, file);
    if (isFile(candidate))
        return candidate;
    if (!subdirectory.isEmpty()) {
        const QString topLevel = join(devDir, QString(), file);
        if (isFile(topLevel))
            return topLevel;
    }
    return {};
}

} // namespace ResourceLocator
