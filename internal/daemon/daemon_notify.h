// What the daemon tells the service manager (corvane/notify.h) while Serve
// runs under one: "READY=1" once the panel's socket listens, a "STATUS="
// line with its jobs and the log's lag ("3 jobs, 1 sweeping, log lag 0 s"), "WATCHDOG=1" from the main
// wait while the daemon is healthy, and "STOPPING=1" when it stops. Outside
// a service manager (no NOTIFY_SOCKET) none of this runs.
//
// Healthy means: every registered job's instance task still runs and
// answers its status, and the log poster (posterAliveSet) is alive. The
// check takes the registry's lock and each instance's lock only as long as
// the panel's job list does (none of them is held across I/O), and reads
// the poster's sign of life without a lock; a sweep that takes long is not
// a fault (its instance answers all the same). When the daemon is not
// healthy the pings are withheld, so that the service manager restarts it
// once its watchdog interval has passed.
//
// Threads: posterAliveSet before Serve; the rest on Serve's main thread.
#pragma once

#include <functional>
#include <string>

#include "corvane/notify.h"
#include "corvane/timeutil.h"

namespace vantrel::daemon {

class Daemon;

// How the main wait learns whether the log poster is alive; by default it
// always is. Set by the entry before Serve, or by tests.
void posterAliveSet(std::function<bool()> alive);
// How the status line learns how long log records have waited to ship, in
// seconds; without it the line leaves the lag out. Set like posterAliveSet.
void logLagSet(std::function<double()> seconds);

// The state of the daemon for the service manager.
struct health {
  std::string status;  // the STATUS line: "3 jobs, 1 sweeping, log lag 0 s", or why the daemon is not healthy
  bool healthy = true;
};
health healthCheck(Daemon& d);

// How often the main wait refreshes the status and pings the watchdog: half
// the watchdog's interval, at most 5 seconds.
corvane::Duration notifyTick(const corvane::Notifier& n);

}  // namespace vantrel::daemon
