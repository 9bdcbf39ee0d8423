// The log retention: a background task that deletes the log rows older than
// the retention, and then, while the store's file holds more than its size
// limit, the oldest day of log rows, a whole day at a time and never today's
// (UTC), as journals do. It runs at start and then once a minute, in small
// batches so that inserts are never held up for long; every day it drops
// for the size is logged at INFO.
//
// Threads: Start and Close on the owning task; the pruning runs on its own
// thread. Close raises the stop signal and waits for the thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>

#include "corvane/stop.h"
#include "corvane/timeutil.h"
#include "store/db.h"

namespace vantrel::store {

// The default size limit of the log table (VANTREL_STORE_LOG_MAX): 1 GB.
inline constexpr int64_t kLogMaxDefault = 1'000'000'000;

// A size as VANTREL_STORE_LOG_MAX takes it: a whole number of bytes, or one
// followed by kB, MB, GB, TB (powers of 1000) or KiB, MiB, GiB, TiB (of
// 1024), in any case, a space allowed between; none for anything else.
std::optional<int64_t> LogMaxParse(std::string_view text);

class Pruner {
 public:
  Pruner(Database& db, corvane::Duration retention, corvane::Duration every, int64_t maxBytes = kLogMaxDefault)
      : db_(db), retention_(retention), every_(every), maxBytes_(maxBytes) {}
  ~Pruner() { Close(); }
  void Start();
  void Close();
  // One pass: deletes every row older than now - retention, then whole days
  // for the size; answers how many rows went.
  int64_t PruneOnce();
  // The same as if it were `now` (microseconds since the Unix epoch).
  int64_t PruneAt(int64_t now);

 private:
  // Rows older than `before`, in batches; answers how many went, or none
  // after a failure (logged).
  std::optional<int64_t> pruneBefore(int64_t before);
  int64_t pruneForSize(int64_t now);

  Database& db_;
  const corvane::Duration retention_;
  const corvane::Duration every_;
  const int64_t maxBytes_;
  corvane::Stop stop_;
  std::thread thread_;  // used by the owning task only
};

}  // namespace vantrel::store
