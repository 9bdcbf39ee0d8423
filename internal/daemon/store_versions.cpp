// The updated_at of the rows this daemon writes.
#include "internal/daemon/store_versions.h"

namespace vantrel::daemon {

corvane::Time rowVersions::next(const std::string& key) {
  // Read before the lock is taken: a thread that waits here may hold an older time than the entry,
  // which the floor makes up for.
  corvane::Time at = clock_();
  std::lock_guard lock(mu_);
  auto [it, fresh] = last_.try_emplace(key, at);
  if (!fresh) {
    const corvane::Time floor = it->second.Add(corvane::kMicrosecond);
    // Last 10:00:05, clock back at 10:00:03: the row gets 10:00:05.000001, in the clock's offset.
    if (at.Before(floor)) at = floor.In(at.Offset());
    it->second = at;
  }
  return at;
}

void rowVersions::seen(const std::string& key, const corvane::Time& at) {
  std::lock_guard lock(mu_);
  auto [it, fresh] = last_.try_emplace(key, at);
  if (!fresh && it->second.Before(at)) it->second = at;
}

void rowVersions::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  last_.erase(key);
}

}  // namespace vantrel::daemon
