// Interrupt and termination notifications for the daemon's main wait.
//
// On Windows the console's control events stand for the signals: Ctrl-C is
// SIGINT, Ctrl-Break SIGBREAK, the console's close, log-off and shut-down
// SIGTERM, taken by a console control handler that hands them on to the
// same watcher (daemon_signals_win.cpp); signalsBlock installs it.
//
// The program blocks SIGINT and SIGTERM in its first thread before any other
// thread starts (signalsBlock in daemon.h), so every thread inherits the
// mask and no worker thread takes the signal and dies of it. One watcher
// thread, started with the first subscription and kept for the life of the
// process, takes the signals with sigwait and hands each one to the
// subscribers of the moment. A signal that arrives while nobody is
// subscribed is kept (one at most) for the next subscriber: a Ctrl-C before
// Serve subscribes (it does so first thing) cuts its start short as soon as
// it does, and one after Serve returned changes nothing.
//
// Threads: subscribe and the Subscription's destructor from any thread. The
// callback runs on the watcher thread under the subscribers' lock; it must
// not subscribe or unsubscribe itself.
#pragma once

#include <cstdint>
#include <functional>

namespace vantrel::daemon {

class signalSubscription {
 public:
  signalSubscription() = default;
  explicit signalSubscription(uint64_t id) : id_(id) {}
  signalSubscription(signalSubscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  signalSubscription& operator=(signalSubscription&&) = delete;
  signalSubscription(const signalSubscription&) = delete;
  // Cancels the subscription; when the callback is running, waits for it.
  ~signalSubscription();

 private:
  uint64_t id_ = 0;
};

// Calls `fn` with the signal's number for every SIGINT or SIGTERM until the
// subscription is destroyed.
[[nodiscard]] signalSubscription signalsSubscribe(std::function<void(int)> fn);

// The next notification, by its signal number; waits for one. Called by
// the watcher thread only (each platform's file defines it).
int signalNext();

}  // namespace vantrel::daemon
