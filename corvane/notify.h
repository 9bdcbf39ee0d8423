// The service manager's readiness and watchdog notifications: one datagram
// of "KEY=value" lines per notification, sent to the unix datagram socket
// that NOTIFY_SOCKET names (an absolute path, or an abstract name written
// with a leading '@'). WATCHDOG_USEC asks for a "WATCHDOG=1" at least that
// often; WATCHDOG_PID, when set, names the one process it is meant for.
//
// Outside a service manager (no NOTIFY_SOCKET) a notifier is disabled and
// Send does nothing. On Windows there is no such socket: every notifier is
// disabled.
//
// Threads: a Notifier is a value, read-only once made; Send may be called
// from any thread at once (each call opens, sends on and closes a socket of
// its own).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/error.h"
#include "corvane/timeutil.h"

namespace corvane {

class Notifier {
 public:
  // Disabled.
  Notifier() = default;

  // From the variables' values (null: not set) and this process's id. A
  // value that does not read is named in *err and leaves its part off: a
  // bad NOTIFY_SOCKET disables the notifier, a bad WATCHDOG_USEC or
  // WATCHDOG_PID the watchdog alone, so that readiness is still told.
  static Notifier Parse(const char* socket, const char* watchdogUsec, const char* watchdogPid, int64_t selfPid,
                        Error* err);
  // Parse of this process's environment.
  static Notifier FromEnv(Error* err);

  bool enabled() const { return !socket_.empty(); }
  // The socket as NOTIFY_SOCKET names it; empty when disabled.
  const std::string& socket() const { return socket_; }
  // How often the watchdog wants to hear from this process; zero when it
  // does not.
  Duration watchdog() const { return watchdog_; }

  // Sends one notification, "READY=1" or several lines joined by '\n'.
  // Disabled: does nothing and answers none.
  Error Send(std::string_view state) const;

 private:
  std::string socket_;
  Duration watchdog_{0};
};

}  // namespace corvane
