// One lock per job directory.
#include "internal/daemon/daemon_dirlock.h"

namespace vantrel::daemon {

// Gives each directory a mutex, made on first use and dropped with its last user; destroying the
// returned held leads to unlock.
dirLocks::held dirLocks::lock(const std::string& dir) {
  entry* e = nullptr;
  {
    std::lock_guard lock(mu_);
    auto& slot = entries_[dir];
    if (!slot) slot = std::make_unique<entry>();
    // Counted before mu_ is released, so an unlock by the current holder cannot erase the entry
    // this call waits on.
    ++slot->users;
    e = slot.get();  // stays while users > 0
  }
  e->m.lock();
  return held(this, dir);
}

void dirLocks::unlock(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(dir);
  it->second->m.unlock();
  if (--it->second->users == 0) entries_.erase(it);
}

size_t dirLocks::size() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

dirLocks::held::~held() {
  if (locks_ != nullptr) locks_->unlock(key_);
}

}  // namespace vantrel::daemon
