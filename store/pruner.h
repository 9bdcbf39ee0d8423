// The log retention: a background task that deletes the log rows older than
// the retention, at start and then once a minute, in small batches so that
// inserts are never held up for long.
//
// Threads: Start and Close on the owning task; the pruning runs on its own
// thread. Close raises the stop signal and waits for the thread.
#pragma once

#include <thread>

#include "corvane/stop.h"
#include "corvane/timeutil.h"
#include "store/db.h"

namespace vantrel::store {

class Pruner {
 public:
  Pruner(Database& db, corvane::Duration retention, corvane::Duration every)
      : db_(db), retention_(retention), every_(every) {}
  ~Pruner() { Close(); }
  void Start();
  void Close();
  // One pass: deletes every row older than now - retention; answers how many.
  int64_t PruneOnce();

 private:
  Database& db_;
  const corvane::Duration retention_;
  const corvane::Duration every_;
  corvane::Stop stop_;
  std::thread thread_;  // used by the owning task only
};

}  // namespace vantrel::store
