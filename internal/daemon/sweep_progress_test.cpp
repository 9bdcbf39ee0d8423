#include "internal/daemon/sweep_progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vantrel::daemon {
namespace {

// Walker threads count into their own shares while the panel reads: every
// change is seen whole (a file's two counters move together), none is
// lost, and the sum at the end is exact.
TEST(SweepProgress, CountsFromManyThreadsAddUpWholeWhileRead) {
  sweepProgress p;
  constexpr int kThreads = 24, kFiles = 5000;  // more threads than shares
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const Tally t = p.snapshot(corvane::Time::Now()).Tally;
      ASSERT_EQ(t.Matched, t.Deleted);
      ASSERT_EQ(t.DeletedBytes, 3 * t.Deleted);
    }
  });
  std::vector<std::thread> walkers;
  for (int i = 0; i < kThreads; ++i) {
    walkers.emplace_back([&] {
      for (int f = 0; f < kFiles; ++f) {
        p.count([](Tally& t) {
          t.Matched++;
          t.Deleted++;
          t.DeletedBytes += 3;
        });
      }
    });
  }
  for (auto& w : walkers) w.join();
  done = true;
  reader.join();
  Tally want;
  want.Matched = want.Deleted = int64_t{kThreads} * kFiles;
  want.DeletedBytes = 3 * want.Deleted;
  EXPECT_EQ(p.tally(), want);
  EXPECT_EQ(p.snapshot(corvane::Time::Now()).Tally, want);
}

}  // namespace
}  // namespace vantrel::daemon
