// The daemon's health for the service manager's status line and watchdog.
#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_notify.h"

namespace vantrel::daemon {

namespace {

std::mutex posterMu;
std::function<bool()> posterAlive;  // guarded by posterMu; empty: always alive
std::function<double()> logLag;     // guarded by posterMu; empty: no lag told

}  // namespace

void posterAliveSet(std::function<bool()> alive) {
  std::lock_guard lock(posterMu);
  posterAlive = std::move(alive);
}

void logLagSet(std::function<double()> seconds) {
  std::lock_guard lock(posterMu);
  logLag = std::move(seconds);
}

health healthCheck(Daemon& d) {
  // A job's task counts itself into the group before its instance can be
  // seen in the registry, and a removed job leaves the registry before its
  // task may end: an instance registered both before and after the group
  // is read, whose task the group does not hold, has a task that ended on
  // its own.
  const std::vector<std::shared_ptr<instance>> before = d.held();
  const std::vector<std::string> running = d.tasks()->running();
  const std::vector<std::shared_ptr<instance>> after = d.held();
  const std::set<std::string> names(running.begin(), running.end());
  int64_t sweeping = 0;
  for (const auto& in : after) {
    if (std::find(before.begin(), before.end(), in) != before.end() && !names.contains("job " + in->path) &&
        !d.ctx().Raised()) {
      return {"the task of the job on " + in->path + " has ended", false};
    }
    if (in->status().Phase == Phase::Sweeping) sweeping++;
  }
  std::function<bool()> poster;
  std::function<double()> lag;
  {
    std::lock_guard lock(posterMu);
    poster = posterAlive;
    lag = logLag;
  }
  if (poster && !poster()) return {"the log poster is stuck", false};
  const size_t jobs = after.size();
  std::string status =
      std::to_string(jobs) + (jobs == 1 ? " job, " : " jobs, ") + std::to_string(sweeping) + " sweeping";
  // Whole seconds: the line is read by people, and it changes less often.
  if (lag) status += ", log lag " + std::to_string(static_cast<int64_t>(std::max(0.0, lag()))) + " s";
  return {status, true};
}

corvane::Duration notifyTick(const corvane::Notifier& n) {
  const corvane::Duration most = corvane::kSecond * 5;
  if (n.watchdog() <= corvane::Duration::zero()) return most;
  return std::min(most, n.watchdog() / 2);
}

}  // namespace vantrel::daemon
