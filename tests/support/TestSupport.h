#pragma once

#include <QString>

namespace TestSupport {
// The checkout, for fixtures under tests/data.
QString sourceDir();
QString dataPath(const QString &relative);
} // namespace TestSupport
