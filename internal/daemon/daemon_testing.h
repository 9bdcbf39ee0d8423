// Test helpers for the daemon: an in-memory store of jobs and runs that can
// be told to refuse each job operation. Test code only.
#pragma once

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/daemon/run_testing.h"
#include "internal/daemon/store.h"

namespace vantrel::daemon::testing {

class memJobStore final : public store {
 public:
  std::atomic<bool> failPut{false};
  std::atomic<bool> failDrop{false};
  std::atomic<bool> failHeld{false};

  // The runs, kept by the run store of the instance tests.
  const std::shared_ptr<memStore> runsKept = std::make_shared<memStore>();

  // Stores a job as if an earlier daemon had written it; listed in the
  // order put, so a test can list one directory twice.
  void put(const Spec& s) {
    std::lock_guard lock(mu_);
    listed_.push_back(s);
    jobs_[s.Path] = s;
  }
  std::optional<Spec> job(const std::string& dir) {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(dir);
    if (it == jobs_.end()) return std::nullopt;
    return it->second;
  }
  size_t puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }

  corvane::Error jobDrop(const corvane::Stop&, const std::string& dir) override {
    if (failDrop) return corvane::Error::New("drop job: connection refused");
    std::lock_guard lock(mu_);
    jobs_.erase(dir);
    std::erase_if(listed_, [&](const Spec& s) { return s.Path == dir; });
    return {};
  }
  corvane::Result<bool> jobHeld(const corvane::Stop&, const std::string& dir) override {
    if (failHeld) return corvane::Fail(corvane::Error::New("read jobs: connection refused"));
    std::lock_guard lock(mu_);
    return jobs_.contains(dir);
  }
  corvane::Error jobPut(const corvane::Stop&, const Spec& spec) override {
    if (failPut) return corvane::Error::New("put job: connection refused");
    std::lock_guard lock(mu_);
    ++puts_;
    jobs_[spec.Path] = spec;
    // The newest row of a job replaces its older ones in the listing.
    auto it = std::find_if(listed_.begin(), listed_.end(), [&](const Spec& s) { return s.Path == spec.Path; });
    if (it == listed_.end()) {
      listed_.push_back(spec);
    } else {
      *it = spec;
    }
    return {};
  }
  corvane::Result<std::vector<Spec>> jobs(const corvane::Stop&) override {
    std::lock_guard lock(mu_);
    return listed_;
  }
  corvane::Result<std::vector<Run>> runs(const corvane::Stop& stop, const std::string& dir,
                                         int64_t limit) override {
    return runsKept->runs(stop, dir, limit);
  }
  corvane::Error save(const corvane::Stop& stop, const Run& run) override { return runsKept->save(stop, run); }
  corvane::Result<std::vector<Run>> unfinished(const corvane::Stop& stop) override {
    return runsKept->unfinished(stop);
  }

 private:
  std::mutex mu_;
  std::map<std::string, Spec> jobs_;  // guarded by mu_
  std::vector<Spec> listed_;          // guarded by mu_; what jobs() answers, in the order first put
  size_t puts_ = 0;                   // guarded by mu_
};

}  // namespace vantrel::daemon::testing
