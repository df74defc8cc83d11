#include "TestSupport.h"

namespace TestSupport {
QString sourceDir()
{
    return QStringLiteral(DICTRA_SOURCE_DIR);
}
QString dataPath(const QString &relative)
{
    return sourceDir() + QStringLiteral("/tests/data/") + relative;
}
} // namespace TestSupport
