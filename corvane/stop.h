// Stop signals: cancellation flags that can be waited on, derived in a tree.
//
// A Stop is a cheap handle (a shared pointer) to one signal. Raising a signal
// raises every signal derived from it, at once, with the same reason; raising
// a child leaves its parent alone. A signal may carry a deadline, after which
// it raises itself with the reason DeadlineExceeded(); a child's deadline is
// never later than its parent's.
//
// Reasons: Canceled() ("context canceled") for Raise(), DeadlineExceeded()
// ("context deadline exceeded") for deadlines. Test with err.Is(Canceled()).
//
// Every operation is safe from any thread. Raised() is one atomic load, cheap
// enough for hot loops. Callbacks registered with OnRaise run once, on the
// thread that raises (or the deadline thread), without any lock of the signal
// held.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "corvane/error.h"
#include "corvane/timeutil.h"

namespace corvane {

const Error& Canceled();
const Error& DeadlineExceeded();

class Stop {
 public:
  using Clock = std::chrono::steady_clock;
  struct Node;

  // A new root signal, raised only by Raise() on it.
  Stop();

  // A signal derived from this one.
  Stop Child() const;
  // A derived signal that also raises itself at `deadline` (or at this
  // signal's own deadline when that is earlier).
  Stop WithDeadline(Clock::time_point deadline) const;
  Stop WithTimeout(Duration d) const;

  // Raises this signal and every signal derived from it with Canceled().
  // Raising a raised signal does nothing.
  void Raise() const;
  void RaiseWith(const Error& reason) const;

  bool Raised() const;
  // Canceled() or DeadlineExceeded() once raised; the empty error before.
  Error Reason() const;
  std::optional<Clock::time_point> Deadline() const;

  // Block until raised. The timed forms answer true when the signal was
  // raised before the time ran out.
  void Wait() const;
  bool WaitFor(Duration d) const;
  bool WaitUntil(Clock::time_point t) const;

  // A registration of a callback; destroying it unregisters the callback.
  // When the callback is already running on another thread, the destructor
  // waits for it to finish, so after it returns the callback never runs.
  class Callback {
   public:
    Callback() = default;
    Callback(Callback&& o) noexcept;
    Callback& operator=(Callback&& o) noexcept;
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;
    ~Callback();
    void Reset();

   private:
    friend class Stop;
    Node* node_ = nullptr;
    std::shared_ptr<Node> keep_;
    uint64_t id_ = 0;
  };
  // Runs `fn` once when the signal is raised; at once, on this thread, when
  // it is raised already.
  [[nodiscard]] Callback OnRaise(std::function<void()> fn) const;

 private:
  explicit Stop(std::shared_ptr<Node> n) : node_(std::move(n)) {}
  std::shared_ptr<Node> node_;
};

}  // namespace corvane
