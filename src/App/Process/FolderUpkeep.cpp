/*
 * Collects the folders of the settings file and the data root and clears each once of stale
 * temporary files; separately, hands the tightening of the data root to a pool thread.
 */
#include "App/Process/FolderUpkeep.h"

#include "Core/HistoryStoragePaths.h"
#include "Platform/AppPaths.h"
#include "Platform/UserDefaults.h"
#include "Utils/AtomicFile.h"
#include "Utils/Log.h"

#include <QFileInfo>
#include <QStringList>
#include <QThreadPool>

namespace {
const Logger logApp(u"App");
}

void removeLeftoverTemporaryFiles()
{
    const QString defaultsFile = AppPaths::userDefaultsFile();
    const QString dataRoot = HistoryStoragePaths::root();
    QStringList folders;
    if (!defaultsFile.isEmpty()) {
        folders.append(QFileInfo(defaultsFile).path());
        // A linked settings file is written through: its temporary file lies beside the target.
        const QString written = JsonFileUserDefaults::writtenFile(defaultsFile);
        if (!written.isEmpty())
            folders.append(QFileInfo(written).path());
    }
    // An empty root is left out: it would make the second entry "/chats", at the top of the
    // filesystem.
    if (!dataRoot.isEmpty())
        folders += { dataRoot, dataRoot + QStringLiteral("/chats") };
    // When the written file lies in the same folder as the settings file, that folder is in the
    // list twice.
    folders.removeDuplicates();
    for (const QString &folder : std::as_const(folders)) {
        const QStringList removed = removeStaleTemporaryFiles(folder);
        if (!removed.isEmpty())
            logApp(QStringLiteral("Removed temporary files left by an earlier run in ") + folder
                + QStringLiteral(": ") + removed.join(QStringLiteral(", ")));
    }
}

void startDataFolderWork()
{
    // The root is worked out on the calling thread, before the task is queued; the pool thread
    // gets only its own copy of the string.
    QThreadPool::globalInstance()->start(
        [root = HistoryStoragePaths::root()] { HistoryStoragePaths::makePrivate(root); });
}
