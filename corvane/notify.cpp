// Reading NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID; the same on every
// platform (the sending is the platform's).
#include <charconv>
#include <cstring>

#include "corvane/notify.h"
#include "corvane/strconv.h"

namespace corvane {

namespace {

// The most bytes of a unix socket's name (sun_path less its terminating
// zero; an abstract name's leading zero takes the place of the '@').
constexpr size_t kSocketNameMax = 107;

bool positive(const char* v, uint64_t& out) {
  const char* end = v + std::strlen(v);
  auto [p, ec] = std::from_chars(v, end, out);
  return ec == std::errc() && p == end && p != v && out > 0;
}

}  // namespace

Notifier Notifier::Parse(const char* socket, const char* watchdogUsec, const char* watchdogPid, int64_t selfPid,
                         Error* err) {
  Notifier n;
  if (socket == nullptr || *socket == '\0') return n;
  const std::string_view s(socket);
  if (s[0] != '/' && s[0] != '@') {
    *err = Error::Format("NOTIFY_SOCKET {} is neither an absolute path nor an abstract name (@name)", Quote(s));
    return n;
  }
  if (s.size() > kSocketNameMax || (s[0] == '@' && s.size() < 2)) {
    *err = Error::Format("NOTIFY_SOCKET {} is no socket name: it must be 1 to {} bytes", Quote(s), kSocketNameMax);
    return n;
  }
  n.socket_ = s;
  if (watchdogUsec == nullptr || *watchdogUsec == '\0') return n;
  uint64_t usec = 0;
  if (!positive(watchdogUsec, usec) || usec > uint64_t{INT64_MAX} / 1000) {
    *err = Error::Format("WATCHDOG_USEC {} is not a positive number of microseconds", Quote(watchdogUsec));
    return n;
  }
  if (watchdogPid != nullptr && *watchdogPid != '\0') {
    uint64_t pid = 0;
    if (!positive(watchdogPid, pid)) {
      *err = Error::Format("WATCHDOG_PID {} is not a process id", Quote(watchdogPid));
      return n;
    }
    // Inherited from a parent the watchdog watches: not this process's.
    if (static_cast<int64_t>(pid) != selfPid) return n;
  }
  n.watchdog_ = Duration(static_cast<int64_t>(usec) * 1000);
  return n;
}

}  // namespace corvane
