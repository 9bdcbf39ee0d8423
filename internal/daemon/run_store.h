// The run store: where runs are saved and read back.
//
// An instance holds one runStore for its whole life and calls it from its
// own task and from the control panel's request tasks at once, so every
// implementation must be safe to call from any thread concurrently. Callers
// never hold a lock of their own across these calls, and they hand over
// copies of runs: an implementation keeps nothing that the caller holds.
//
// The daemon's full store interface (jobs as well as runs) extends this one;
// the instances and the step that fails the runs an earlier daemon left
// unfinished need only these three operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/error.h"
#include "corvane/stop.h"
#include "internal/daemon/run.h"

namespace vantrel::daemon {

class runStore {
 public:
  virtual ~runStore() = default;

  // The stored runs of directory `dir` on this machine, newest `Queued`
  // first, at most `limit` of them. An empty list is not an error.
  virtual corvane::Result<std::vector<Run>> runs(const corvane::Stop& stop, const std::string& dir,
                                                 int64_t limit) = 0;

  // Writes the run's current state; every call writes the whole run.
  virtual corvane::Error save(const corvane::Stop& stop, const Run& run) = 0;

  // Every run of this machine whose state is "queued" or "running".
  virtual corvane::Result<std::vector<Run>> unfinished(const corvane::Stop& stop) = 0;
};

}  // namespace vantrel::daemon
