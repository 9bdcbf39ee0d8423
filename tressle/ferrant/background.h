// Marks the calling thread as background work: the system runs it after
// the process's other threads when they compete for the processors.
//
// The log's poster runs so: what it ships is already kept in the spool, so
// shipping later costs nothing, while a sweep on the same processors (and,
// when the store runs on the same machine, the store's ingest the posts
// cause) slows down by what the poster takes. Any thread, for itself.
#pragma once

namespace tressle::ferrant {

void backgroundThread();

}  // namespace tressle::ferrant
