#pragma once

#include <QString>

// The data folder "FreeWordlune" in the user's application-data folder; logs, conversations,
// templates, reply history and screenshots live below it.
namespace HistoryStoragePaths {

// Computed on every read; creates nothing. Empty when the system names no data folder.
QString root();
// Creates the folder with its parents; an existing folder or a failure is ignored (the
// caller finds out when it writes).
void ensureDirectory(const QString &path);

} // namespace HistoryStoragePaths
