// A fixture for instance tests: a temporary job directory, the in-memory
// run store, every log record captured, the instance's task on a thread of
// its own and a gate that can hold the task inside a chosen log record.
// Test code only.
#pragma once

#include <time.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/fs.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/instance.h"
#include "internal/daemon/run_testing.h"
#include "internal/daemon/sweep_testing.h"
#include "tressle/logger.h"

namespace vantrel::daemon::testing {

// Holds the first thread that arrives until it is opened.
class gate {
 public:
  void arrive() {
    std::unique_lock lock(mu_);
    hit_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  bool waitHit() {
    std::unique_lock lock(mu_);
    // A guard against a hang only.
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return hit_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hit_ = false;   // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

class InstanceTest : public ::testing::Test {
 protected:
  static constexpr int64_t kSec = 1000000000;

  void SetUp() override {
    saved_ = tressle::Default();
    tressle::SetDefault(CaptureLogger(cap));
    root = *corvane::PathResolve(dir.path());
  }
  void TearDown() override {
    stopTask();
    tressle::SetDefault(saved_);
  }

  // A job on the fixture's directory that deletes files older than an hour
  // (by modification time).
  Spec spec(bool enabled, corvane::Duration period = corvane::kHour) const {
    Spec s = specNew(root);
    s.DeleteAfter = corvane::kHour;
    s.Period = period;
    s.Modtime = true;
    s.Enabled = enabled;
    return s;
  }

  // Holds the instance's task in the first record with this message.
  void holdAt(const std::string& message) {
    cap->onRecord([this, message](const Logged& l) {
      if (l.message == message && !held_.exchange(true)) hold.arrive();
    });
  }

  void start(const Spec& s) {
    inst = newInstance(store, s);
    task = std::thread([this] { inst->run(stop); });
  }
  void stopTask() {
    hold.open();
    store->unblock();
    stop.Raise();
    if (task.joinable()) task.join();
  }

  // A file whose times lie `ageNs` in the past.
  void file(const std::string& rel, int64_t ageNs) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const int64_t now = ts.tv_sec * kSec + ts.tv_nsec;
    frandle::walk::testing::WriteFile(root + "/" + rel);
    frandle::walk::testing::SetTimes(root + "/" + rel, now - ageNs, now - ageNs);
  }
  bool exists(const std::string& rel) const { return corvane::PathLstat(root + "/" + rel).has_value(); }

  // The last save of run `id` once it is finished (waits up to 30 s).
  daemon::Run finished(const std::string& id) {
    std::optional<daemon::Run> out;
    eventually([&] {
      for (const auto& a : store->attempts()) {
        if (a.run.ID == id && a.run.finished()) out = a.run;
      }
      return out.has_value();
    });
    EXPECT_TRUE(out.has_value()) << "run " << id << " never finished";
    return out.value_or(daemon::Run{});
  }
  // The IDs of every run saved so far, in the order first seen.
  std::vector<std::string> runIDs() {
    std::vector<std::string> ids;
    for (const auto& a : store->attempts()) {
      if (std::find(ids.begin(), ids.end(), a.run.ID) == ids.end()) ids.push_back(a.run.ID);
    }
    return ids;
  }
  size_t logged(const std::string& message) const { return cap->withMessage(message).size(); }

  frandle::walk::testing::TempDir dir;
  std::string root;
  std::shared_ptr<memStore> store = std::make_shared<memStore>();
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<instance> inst;
  corvane::Stop stop;
  std::thread task;
  gate hold;

 private:
  tressle::Logger saved_;
  std::atomic<bool> held_{false};
};

}  // namespace vantrel::daemon::testing
