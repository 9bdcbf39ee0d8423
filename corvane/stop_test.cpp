#include "corvane/stop.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane {
namespace {

using namespace std::chrono_literals;

TEST(Stop, RaiseReachesEveryDescendantButNotTheParent) {
  Stop root;
  Stop child = root.Child();
  Stop grandchild = child.Child();
  Stop sibling = root.Child();
  child.Raise();
  EXPECT_TRUE(child.Raised());
  EXPECT_TRUE(grandchild.Raised());
  EXPECT_FALSE(root.Raised());
  EXPECT_FALSE(sibling.Raised());
  EXPECT_TRUE(grandchild.Reason().Is(Canceled()));
  root.Raise();
  EXPECT_TRUE(sibling.Raised());
}

TEST(Stop, ReasonTexts) {
  EXPECT_EQ(Canceled().text(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().text(), "context deadline exceeded");
  Stop s;
  EXPECT_TRUE(s.Reason().ok());
}

TEST(Stop, DeadlineRaisesWithDeadlineExceeded) {
  Stop root;
  Stop timed = root.WithTimeout(20 * kMillisecond);
  Stop below = timed.Child();
  EXPECT_FALSE(timed.Raised());
  EXPECT_TRUE(below.WaitFor(5 * kSecond));
  EXPECT_TRUE(timed.Reason().Is(DeadlineExceeded()));
  EXPECT_TRUE(below.Reason().Is(DeadlineExceeded()));
  EXPECT_FALSE(root.Raised());
}

TEST(Stop, ChildDeadlineIsNeverLaterThanTheParents) {
  Stop root;
  Stop soon = root.WithTimeout(1 * kSecond);
  Stop later = soon.WithTimeout(1 * kHour);
  ASSERT_TRUE(later.Deadline().has_value());
  EXPECT_EQ(*later.Deadline(), *soon.Deadline());
  EXPECT_FALSE(root.Deadline().has_value());
}

TEST(Stop, RaiseBeforeTheDeadlineKeepsCanceled) {
  Stop s = Stop().WithTimeout(30 * kMillisecond);
  s.Raise();
  std::this_thread::sleep_for(60ms);
  EXPECT_TRUE(s.Reason().Is(Canceled()));
}

TEST(Stop, TimedWaitAnswersFalseWhenNotRaised) {
  Stop s;
  EXPECT_FALSE(s.WaitFor(10 * kMillisecond));
  EXPECT_FALSE(s.WaitUntil(Stop::Clock::now() + 5ms));
}

TEST(Stop, OnRaiseRunsOnceAndAtOnceWhenAlreadyRaised) {
  Stop s;
  int calls = 0;
  auto cb = s.OnRaise([&] { ++calls; });
  s.Raise();
  s.Raise();
  EXPECT_EQ(calls, 1);
  int late = 0;
  auto cb2 = s.OnRaise([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(Stop, ResetCallbackNeverRuns) {
  Stop s;
  int calls = 0;
  {
    auto cb = s.OnRaise([&] { ++calls; });
  }
  auto cb2 = s.OnRaise([&] { ++calls; });
  cb2.Reset();
  s.Raise();
  EXPECT_EQ(calls, 0);
}

TEST(Stop, ConcurrentWaitersChildrenAndRaisers) {
  Stop root;
  std::atomic<int> woke{0};
  std::atomic<int> callbacks{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      Stop mine = root.Child();
      auto cb = mine.OnRaise([&] { callbacks.fetch_add(1); });
      if (i % 2) {
        mine.Wait();
      } else {
        while (!mine.WaitFor(kMillisecond)) {
        }
      }
      woke.fetch_add(1);
    });
  }
  std::vector<std::thread> raisers;
  for (int i = 0; i < 3; ++i) raisers.emplace_back([&] { root.Raise(); });
  for (auto& t : raisers) t.join();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woke.load(), 8);
  EXPECT_EQ(callbacks.load(), 8);
}

}  // namespace
}  // namespace corvane
