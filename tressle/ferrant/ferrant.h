// ferrant: the log shipping sink. Every record of the process at or above the
// sink's lowest level is encoded, with the machine's host name, as one JSON
// line on the thread that logs, queued in memory and posted in
// batches by one background task as inserts into the ClickHouse table named
// after the log stream (database "logs", user "logs_<stream>_wo").
//
// Logging never waits for the network: the queue is bounded and drops its
// oldest records when full; a failed post is retried three times (after 1, 3
// and 9 s) and then reported lost on standard error. Close flushes what is
// queued within 5 seconds (at once when the server refuses the connection:
// the records are then reported lost without a retry) and answers
// "ferrant: dropped %d records" when the queue ever overflowed.
//
// Threads: New and Close are called once each (by the entry and by tressle's
// Close); Attach from the thread that builds a logger; the handlers it
// answers may be used from any thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvane/error.h"
#include "tressle/level.h"
#include "tressle/sink.h"

namespace tressle::ferrant {

// A sink shipping to the build's ClickHouse endpoint with the write-only
// password of `stream` the records at or above `lowest`, each carrying this
// machine's host name. With an empty password or stream it writes
// "ferrant: no password or stream, log shipping disabled" to standard error
// and answers a sink that does nothing (Attach answers the next handler).
// A shipping sink starts its background task at once.
std::shared_ptr<tressle::Sink> New(std::string_view password, std::string_view stream,
                                   Level lowest = kDebug);

// Where records the memory queue cannot hold are kept (see transport.h):
// the directory and its cap in bytes (0: the default, 1 GiB).
struct SpoolSettings {
  std::string dir;
  uint64_t cap = 0;
};

// How the inserts are sent. `async`: each post asks the server for an
// asynchronous insert that answers once its rows are stored and keeps the
// post's deduplication token, which a server taking small posts from many
// machines at once wants; off, each post is an insert of its own.
struct InsertSettings {
  bool async = false;
};

// New with a spool. When the spool cannot be opened, its error goes to
// *spoolErr and the sink ships from memory alone.
std::shared_ptr<tressle::Sink> New(std::string_view password, std::string_view stream, const SpoolSettings& spool,
                                   corvane::Error* spoolErr, Level lowest = kDebug,
                                   const InsertSettings& insert = {});

}  // namespace tressle::ferrant
