#include "AppPaths.h"

#include <QCoreApplication>
#include <QDir>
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
    QDir dir = QFileInfo(executablePath()).absoluteDir();
    dir.cdUp();
    return dir.absolutePath();
}

bool isDevelopmentRun()
{
    return QFileInfo::exists(QFileInfo(executablePath()).absolutePath()
                             + QStringLiteral("/.dictra-build-tree"));
}

QString bundleResourceDir()
{
    return bundlePath() + QStringLiteral("/share/dictra");
}

} // namespace AppPaths
