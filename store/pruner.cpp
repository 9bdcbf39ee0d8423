/*
 * Deletes expired log rows in batches on a background thread, checking the stop signal before each
 * batch.
 */
#include "store/pruner.h"

#include "tressle/logger.h"

namespace vantrel::store {

int64_t Pruner::PruneOnce() {
  auto log = tressle::With(tressle::Str("scope", "logsPrune"));
  // Fixed once per pass, so rows that expire meanwhile wait for the next one.
  const int64_t cutoff = corvane::Time::NowUTC().UnixMicro() -
                         std::chrono::duration_cast<std::chrono::microseconds>(retention_).count();
  int64_t total = 0;
  while (!stop_.Raised()) {
    auto n = db_.PruneLogs(cutoff, 5000);
    if (!n) {
      log.Warn("cannot prune old log rows", tressle::Err(n.error()),
               tressle::Str("guidance",
                            "old log rows stay until the next try in a minute; check the data "
                            "directory's disk space and rights"));
      break;
    }
    total += *n;
    // A short batch means nothing older is left: 12000 rows go as 5000, 5000 and 2000.
    if (*n < 5000) break;
  }
  if (total > 0) log.Info("old log rows pruned", tressle::Int("rows", total));
  return total;
}

void Pruner::Start() {
  thread_ = std::thread([this] {
    // The first pass runs at once; the waits come between passes.
    do {
      PruneOnce();
    } while (!stop_.WaitFor(every_));
  });
}

void Pruner::Close() {
  stop_.Raise();
  if (thread_.joinable()) thread_.join();
}

}  // namespace vantrel::store
