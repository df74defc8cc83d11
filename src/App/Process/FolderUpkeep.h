#pragma once

// The upkeep of the settings and data folders at start.

// A run killed in the middle of writing a settings or store file left its temporary file beside
// it (for a linked settings file, beside the file it points to), under a name of the writer's
// own form: those go (each folder's in one log line), never a file of the user's. Call before
// anything writes there.
void removeLeftoverTemporaryFiles();

// The data folder's work that waits for the main window's first frame, so that it does not slow
// the start: folders and files made by older versions are made the user's only, like the logs,
// away from the GUI thread. The stored contacts are not read here: the chat store reads them when
// they are first needed (the contacts tab, a reply).
void startDataFolderWork();
