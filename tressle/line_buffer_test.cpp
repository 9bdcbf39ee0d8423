/*
 * Exercises the line buffer through writers that record or refuse each write. Tests that need a
 * line to stay put use an hour-long interval, so that only Flush, Close or the size limit can
 * write it; tests of the buffer's own thread use a millisecond and poll for the result. The last
 * test lets all these paths race and then parses the output to prove that no line was lost,
 * repeated, split or reordered within its thread.
 */
#include "tressle/line_buffer.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tressle/testing_writers_test.h"

namespace tressle {
namespace {

using namespace std::chrono_literals;

constexpr corvane::Duration kNever = std::chrono::hours(1);

// Waits for a condition the buffer's thread brings about; the limit is only
// there so that a fault ends the test instead of hanging it.
template <class F>
bool eventually(F ok) {
  // Sleeps at least 20 seconds in total before giving up, then asks once more for the answer.
  for (int i = 0; i < 20000 && !ok(); ++i) std::this_thread::sleep_for(1ms);
  return ok();
}

TEST(LineBuffer, TheThreadWritesWaitingLinesOnItsOwnBatchAfterBatch) {
  auto cap = std::make_shared<testing::Capture>();
  lineBuffer b(cap, corvane::kMillisecond, nullptr);
  ASSERT_EQ(b.Write("a\n").n, 2u);
  ASSERT_TRUE(eventually([&] { return cap->data() == "a\n"; })) << cap->data();
  // The thread sleeps again once the buffer is empty; the next line wakes it.
  b.Write("b\n");
  // This line may join the batch of "b" or start the next one, so the test compares the joined
  // data and not the pieces.
  b.Write("c\n");
  ASSERT_TRUE(eventually([&] { return cap->data() == "a\nb\nc\n"; })) << cap->data();
}

TEST(LineBuffer, LinesWaitForFlushAndGoInOneWrite) {
  auto cap = std::make_shared<testing::Capture>();
  lineBuffer b(cap, kNever, nullptr);
  for (const char* l : {"one\n", "two\n", "three\n"}) b.Write(l);
  EXPECT_EQ(cap->data(), "");
  ASSERT_TRUE(b.Flush().ok());
  EXPECT_EQ(cap->pieces(), (std::vector<std::string>{"one\ntwo\nthree\n"}));
  ASSERT_TRUE(b.Flush().ok());  // nothing waits: no empty write
  EXPECT_EQ(cap->pieces().size(), 1u);
}

TEST(LineBuffer, ALineThatFillsTheBufferIsWrittenByItsCaller) {
  auto cap = std::make_shared<testing::Capture>();
  // With a limit of 16, the first 11 bytes wait; 7 more make 18, so the second Write sends both
  // lines as one batch.
  lineBuffer b(cap, kNever, nullptr, 16);
  b.Write("0123456789\n");
  EXPECT_EQ(cap->data(), "");
  EXPECT_EQ(b.Write("abcdef\n").n, 7u);
  EXPECT_EQ(cap->pieces(), (std::vector<std::string>{"0123456789\nabcdef\n"}));
}

TEST(LineBuffer, CloseWritesWhatWaitsAndLaterLinesGoStraightThrough) {
  auto cap = std::make_shared<testing::Capture>();
  lineBuffer b(cap, kNever, nullptr);
  b.Write("before\n");
  ASSERT_TRUE(b.Close().ok());
  EXPECT_EQ(cap->data(), "before\n");
  b.Write("after\n");
  EXPECT_EQ(cap->pieces(), (std::vector<std::string>{"before\n", "after\n"}));
  EXPECT_TRUE(b.Close().ok());
}

TEST(LineBuffer, AFailedBatchIsAnsweredToTheCallerOrReportedByTheThread) {
  auto failing = std::make_shared<testing::Failing>("disk full");
  {
    lineBuffer b(failing, kNever, nullptr);
    b.Write("x\n");
    EXPECT_EQ(b.Flush().text(), "disk full");
    // Flush drops a batch even when its write fails, so Close needs a new line to have something
    // to fail on.
    b.Write("y\n");
    EXPECT_EQ(b.Close().text(), "disk full");
  }
  std::mutex mu;
  std::vector<std::string> seen;
  // mu and seen are declared before b, so they outlive the thread that uses them in this callback.
  lineBuffer b(failing, corvane::kMillisecond, [&](const corvane::Error& e) {
    std::lock_guard lock(mu);
    seen.push_back(e.text());
  });
  b.Write("z\n");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !seen.empty();
  }));
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.front(), "disk full");
}

TEST(LineBuffer, ManyThreadsLinesArriveWholeOnceAndInEachThreadsOrder) {
  auto cap = std::make_shared<testing::Capture>();
  constexpr int kThreads = 4, kLines = 2000;
  {
    // A small limit, a short interval and flushes from the writers
    // themselves: all three ways of writing a batch race.
    lineBuffer b(cap, corvane::kMillisecond, nullptr, 256);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) {
          b.Write("t" + std::to_string(t) + " " + std::to_string(i) + "\n");
          if (i % 97 == 0) (void)b.Flush();
        }
      });
    }
    // The writers must end before b leaves its scope, as they use it by reference.
    for (auto& t : ts) t.join();
  }  // the destructor writes the rest
  // next[t] is the number expected on thread t's next line; a gap, a repeat or a swap breaks the
  // match.
  std::vector<int> next(kThreads, 0);
  const std::string out = cap->data();
  size_t lines = 0;
  for (size_t p = 0; p < out.size();) {
    const size_t nl = out.find('\n', p);
    ASSERT_NE(nl, std::string::npos);
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(out.substr(p, nl - p).c_str(), "t%d %d", &t, &i), 2) << out.substr(p, nl - p);
    ASSERT_TRUE(t >= 0 && t < kThreads);
    ASSERT_EQ(i, next[t]) << "thread " << t;
    ++next[t];
    ++lines;
    p = nl + 1;
  }
  // The order check cannot notice lines missing from a thread's end; the total of 4 * 2000 = 8000
  // does.
  EXPECT_EQ(lines, size_t{kThreads} * kLines);
}

}  // namespace
}  // namespace tressle
