/*
 * Exercises the signal tree through its public handles: how a raise spreads, which reason wins,
 * how deadlines are inherited, and when callbacks run. Timed cases use real clocks, so they are
 * written to hold on a slow machine. The last case races waiters, new children and several raisers
 * on one root.
 */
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
  // Raised only once the deadline is past, however slow the machine.
  if (timed.Raised()) {
    EXPECT_GE(Stop::Clock::now(), *timed.Deadline());
  }
  // Waits on the child, which has no timer entry of its own, so waking shows that the deadline's
  // raise travels down. Five seconds is just an upper limit.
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
  // The raise must come first. Where the machine is so slow that the deadline
  // passed before it, the case is made again with a longer one.
  for (auto timeout = 30 * kMillisecond;; timeout *= 2) {
    ASSERT_LT(timeout, 2 * kMinute) << "a raise never came before a deadline";
    Stop s = Stop().WithTimeout(timeout);
    s.Raise();
    // The deadline won and its reason cannot be replaced, so a fresh signal is tried with 60 ms,
    // then 120 ms and so on.
    if (!s.Reason().Is(Canceled())) continue;
    ASSERT_TRUE(s.Deadline().has_value());
    // Sleeps past the deadline to give the deadline thread time to handle its entry, which an
    // early raise does not remove.
    std::this_thread::sleep_until(*s.Deadline() + 30ms);
    EXPECT_TRUE(s.Reason().Is(Canceled()));
    return;
  }
}

TEST(Stop, TimedWaitAnswersFalseWhenNotRaised) {
  Stop s;
  EXPECT_FALSE(s.WaitFor(10 * kMillisecond));
  EXPECT_FALSE(s.WaitUntil(Stop::Clock::now() + 5ms));
}

TEST(Stop, OnRaiseRunsOnceAndAtOnceWhenAlreadyRaised) {
  Stop s;
  int calls = 0;
  // The result must be kept: dropping it would unregister the callback before the raise.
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
      // Root may already be raised here. The child is then born raised and OnRaise runs the
      // callback at once, so the totals are 8 in either order.
      Stop mine = root.Child();
      // Waiters are woken before callbacks run. The destructor of cb waits for a running callback,
      // so the count is complete once the thread is joined.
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
