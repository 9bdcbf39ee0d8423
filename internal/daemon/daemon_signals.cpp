// The subscribers of interrupt and termination notifications and the one
// watcher thread that hands each notification to them; the platform file
// blocks and takes the notifications themselves (signalNext).
#include <map>
#include <mutex>
#include <thread>

#include "internal/daemon/daemon_signals.h"

namespace vantrel::daemon {

namespace {

class watcher {
 public:
  static watcher& get() {
    static watcher* w = new watcher();  // never destroyed: its thread lives on
    return *w;
  }

  uint64_t add(std::function<void(int)> fn) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      std::thread([this] { loop(); }).detach();
    }
    const uint64_t id = next_++;
    subs_.emplace(id, std::move(fn));
    if (kept_ != 0) {
      const int sig = kept_;
      kept_ = 0;
      subs_[id](sig);
    }
    return id;
  }

  void remove(uint64_t id) {
    std::lock_guard lock(mu_);
    subs_.erase(id);
  }

 private:
  void loop() {
    while (true) {
      const int sig = signalNext();
      std::lock_guard lock(mu_);
      if (subs_.empty()) {
        kept_ = sig;
        continue;
      }
      for (auto& [id, fn] : subs_) fn(sig);
    }
  }

  std::mutex mu_;
  bool started_ = false;                              // guarded by mu_
  uint64_t next_ = 1;                                 // guarded by mu_
  std::map<uint64_t, std::function<void(int)>> subs_;  // guarded by mu_
  int kept_ = 0;                                      // guarded by mu_; a signal nobody took yet
};

}  // namespace

signalSubscription signalsSubscribe(std::function<void(int)> fn) {
  return signalSubscription(watcher::get().add(std::move(fn)));
}

signalSubscription::~signalSubscription() {
  if (id_ != 0) watcher::get().remove(id_);
}

}  // namespace vantrel::daemon
