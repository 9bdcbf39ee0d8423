// Marks the calling thread as background work: the system runs it after
// the process's other threads (and, on a machine without spare processors,
// after the other programs' ordinary threads) when they compete for the
// processors.
//
// For work that may as well happen later: the log's poster, whose records
// are already kept in its spool, and the store server's ingest of those
// records. A sweep on the same processors then gets them first, and what
// the background thread was to do waits a little. Any thread, for itself;
// the mark cannot be taken back, so it belongs to a thread that does only
// such work.
#pragma once

namespace corvane {

void BackgroundThread();

}  // namespace corvane
