// The store program's calls that differ between POSIX and Windows: files
// only its user may read, and the interrupt and termination that stop it.
//
// Threads: stopSignalsBlock from main before any thread starts;
// stopSignalWait on one watcher thread; stopSignalWake from any thread.
#pragma once

#include <filesystem>

#include "corvane/error.h"

namespace vantrel::store {

// Creates `file` if it is missing, readable and writable by its owner only
// on POSIX (SQLite's -wal and -shm files take the same mode); on Windows the
// file takes its directory's rights.
corvane::Error filePrivateCreate(const std::filesystem::path& file);
// Narrows a directory's rights to its owner on POSIX; nothing on Windows.
void dirPrivate(const std::filesystem::path& dir);

// Takes interrupt and termination (SIGINT and SIGTERM; Ctrl-C, Ctrl-Break
// and the console's close on Windows) away from their default of ending the
// process, so that stopSignalWait receives them instead.
void stopSignalsBlock();
// Waits for one of them, or for stopSignalWake; answers the signal's
// number, or 0 after a wake.
int stopSignalWait();
void stopSignalWake();

}  // namespace vantrel::store
