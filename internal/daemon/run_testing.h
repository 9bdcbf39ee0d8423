// Test helpers for runs and instances: an in-memory run store that can be
// told to fail or to hold saves back, and polling with a deadline. Test
// code only.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/error.h"
#include "corvane/stop.h"
#include "internal/daemon/run.h"
#include "internal/daemon/run_store.h"

namespace vantrel::daemon::testing {

// Polls `pred` every 2 ms until it holds or `limit` has passed. The limit
// only guards against a hang: it is far beyond what any wait should take,
// also under a sanitizer on a loaded machine.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class memStore final : public runStore {
 public:
  struct Attempt {
    Run run;
    bool stopRaised;  // whether the save's stop signal was raised when it came
  };

  std::atomic<bool> failSave{false};
  std::atomic<bool> failRuns{false};

  // Saves of runs in state `s` wait in the store until unblock() (30 s at
  // most, a guard against a hang).
  void block(RunState s) {
    std::lock_guard lock(mu_);
    blocked_ = s;
  }
  void unblock() {
    std::lock_guard lock(mu_);
    blocked_.reset();
    cv_.notify_all();
  }
  // Whether a save is waiting in the store now.
  bool holding() {
    std::lock_guard lock(mu_);
    return holding_ > 0;
  }

  // Stores a run as if it had been saved earlier.
  void put(const Run& r) {
    std::lock_guard lock(mu_);
    rows_[r.ID] = r;
  }

  std::vector<Attempt> attempts() {
    std::lock_guard lock(mu_);
    return attempts_;
  }
  // The save attempts of run `id`, in the order they came.
  std::vector<RunState> statesOf(const std::string& id) {
    std::vector<RunState> out;
    for (const auto& a : attempts()) {
      if (a.run.ID == id) out.push_back(a.run.State);
    }
    return out;
  }
  std::optional<Run> stored(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return std::nullopt;
    return it->second;
  }

  corvane::Result<std::vector<Run>> runs(const corvane::Stop&, const std::string& dir, int64_t limit) override {
    if (failRuns) return corvane::Fail(corvane::Error::New("read runs: connection refused"));
    std::vector<Run> out;
    {
      std::lock_guard lock(mu_);
      for (const auto& [id, r] : rows_) {
        if (r.Path == dir) out.push_back(r);
      }
    }
    std::sort(out.begin(), out.end(), [](const Run& a, const Run& b) { return b.Queued.Before(a.Queued); });
    if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
    return out;
  }

  corvane::Error save(const corvane::Stop& stop, const Run& run) override {
    std::unique_lock lock(mu_);
    attempts_.push_back({run, stop.Raised()});
    ++holding_;
    // Held at most 30 s, so that a fault shows as a failed test, not a hang.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !blocked_ || *blocked_ != run.State; });
    --holding_;
    if (failSave) return corvane::Error::New("save run: connection refused");
    rows_[run.ID] = run;
    return {};
  }

  corvane::Result<std::vector<Run>> unfinished(const corvane::Stop&) override {
    std::vector<Run> out;
    std::lock_guard lock(mu_);
    for (const auto& [id, r] : rows_) {
      if (!r.finished()) out.push_back(r);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<RunState> blocked_;   // guarded by mu_
  int holding_ = 0;                   // guarded by mu_
  std::vector<Attempt> attempts_;     // guarded by mu_
  std::map<std::string, Run> rows_;   // guarded by mu_; the last saved state of each run
};

}  // namespace vantrel::daemon::testing
