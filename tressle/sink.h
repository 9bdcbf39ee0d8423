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

}  // namespace tressle
