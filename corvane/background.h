// Marks the calling thread as background work: the system runs it after
// the ordinary threads of every program when they compete for the
// processors (Linux: the idle scheduling class; Windows: below normal
// priority). On a machine kept busy by other programs it gets little time
// until a processor is free again.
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
