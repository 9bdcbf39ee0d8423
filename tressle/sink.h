// Sinks wrap the console handler: every record reaches the outermost sink's
// handler first. The log shipping sink is the one sink of this system.
//
// Attach is called once per logger built, on the thread that builds it;
// Close once, at the end of the process, by tressle's Close; Release from
// any thread, at any time.
#pragma once

#include <memory>

#include "corvane/error.h"
#include "tressle/handler.h"

namespace tressle {

class Sink {
 public:
  virtual ~Sink() = default;
  // A handler that wraps `next`.
  virtual std::shared_ptr<const Handler> Attach(std::shared_ptr<const Handler> next) = 0;
  virtual corvane::Error Close() = 0;
  // The process is stopping: from now on logging never waits for the sink
  // (for room in a store that is full, say). Never waits itself.
  virtual void Release() {}
};

// Marks the thread that makes it as holding, for as long as it lives, a
// lock that other threads wait for (a panel request changing a job, say): a
// sink never makes that thread wait for room, which would hold the others
// too. Its records are taken past the sink's bounds as far as they go.
// Made and destroyed on the same thread; moving it moves the mark.
class LockHeld {
 public:
  LockHeld();
  ~LockHeld();
  LockHeld(LockHeld&& o) noexcept : active_(o.active_) { o.active_ = false; }
  LockHeld(const LockHeld&) = delete;
  LockHeld& operator=(const LockHeld&) = delete;
  LockHeld& operator=(LockHeld&&) = delete;

  // Whether the calling thread holds one now.
  static bool Here();

 private:
  bool active_ = true;
};

}  // namespace tressle
