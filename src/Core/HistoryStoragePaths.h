#pragma once

#include <QString>

// The data folder "FreeWordlune" in the user's application-data folder; logs, conversations,
// templates, reply history and screenshots live below it.
namespace HistoryStoragePaths {

// Computed on every read; creates nothing. Empty when the system names no data folder.
QString root();
// Creates the folder with its parents, each new one readable by the user only; an existing
// folder or a failure is ignored (the caller finds out when it writes).
void ensureDirectory(const QString &path);
// Makes folder and everything below it the user's only: folders 0700, files without any
// permission for others. Links are not followed, and files with more than one link are left as
// they are. Blocks on the file system: run it off the GUI thread.
void makePrivate(const QString &folder);

} // namespace HistoryStoragePaths
