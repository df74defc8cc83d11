#include "HistoryStoragePaths.h"

#include "Platform/AppPaths.h"

#include <QDir>

namespace HistoryStoragePaths {

QString root()
{
    const QString base = AppPaths::applicationSupport();
    return base.isEmpty() ? QString() : base + QStringLiteral("/FreeWordlune");
}

void ensureDirectory(const QString &path)
{
    if (!path.isEmpty())
        QDir().mkpath(path);
}

} // namespace HistoryStoragePaths
