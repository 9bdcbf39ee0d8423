/*
 * Checks the meter by itself and through a sink posting to a local test server. The level test
 * calls the static counters from short-lived threads. The others log through the sink's transport
 * and read its meter: after Close, where drops must be final, or by polling, where the poster is
 * still at work.
 */
#include "tressle/ferrant/meter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tressle/ferrant/sink.h"
#include "tressle/ferrant/testserver_test.h"
#include "tressle/ferrant/transport.h"
#include "tressle/testing_writers_test.h"

namespace tressle::ferrant {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The interval of an hour keeps time from triggering a batch during a test, and the short backoff
// keeps refused posts from slowing it.
config meterConfig(const std::string& url) {
  config c = defaultConfig("pw", "vantrel");
  c.endpoint = url;
  c.batchInterval = std::chrono::hours(1);
  c.backoffBase = 1ms;
  c.errors = std::make_shared<tressle::testing::Capture>();
  return c;
}

// Tests the condition before the clock, so it is tried at least once even with a limit of zero.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ShipMeter, RecordsTakenAreCountedByLevelAlsoForThreadsThatEnded) {
  // The counts belong to the whole process and other tests may have added to them, so only the
  // difference is compared.
  const auto before = shipMeter::takenCounts();
  // Two threads one after the other: the second reuses the first's block.
  std::thread([] {
    for (Level l : {kDump - 1, kDebug, kInfo + 1, kWarn, kWarn, kError + 3}) shipMeter::taken(l);
  }).join();
  std::thread([] {
    for (Level l : {kError, kInfo}) shipMeter::taken(l);
  }).join();
  const auto after = shipMeter::takenCounts();
  std::vector<uint64_t> added;
  for (size_t k = 0; k < kMeterLevels; ++k) added.push_back(after[k] - before[k]);
  // First thread: one each of dump, debug and info, two warn, one error. The second adds one error
  // and one info, giving 1, 1, 2, 2, 2.
  EXPECT_EQ(added, (std::vector<uint64_t>{1, 1, 2, 2, 2}));
  EXPECT_STREQ(meterLevelName(1), "debug");
}

TEST(ShipMeter, DroppedRecordsAreCountedByRank) {
  struct Case {
    const char* name;
    std::vector<std::string> logged;  // into a queue of three
    uint64_t low, high;
  };
  const std::vector<Case> cases = {
      {"info only: the oldest info record goes", {"I0", "I1", "I2", "I3"}, 0, 1},
      {"a debug record meeting only info ones goes", {"I0", "I1", "I2", "D3"}, 1, 0},
      {"a debug record goes before an info one", {"D0", "I1", "I2", "I3"}, 1, 0},
  };
  for (const Case& c : cases) {
    testing::Server srv;
    auto cfg = meterConfig(srv.url());
    cfg.batchSize = 20000;  // nothing leaves the queue before Close
    cfg.batchBytes = 1 << 30;
    cfg.queueCap = 3;
    auto sink = newSink(cfg);
    // The first letter picks the rank: D is low, anything else high.
    for (const std::string& l : c.logged) sink->tr()->log(l, l[0] == 'D' ? rank::low : rank::high);
    (void)sink->Close();
    const auto m = sink->tr()->meter().read();
    EXPECT_EQ(m.droppedLow, c.low) << c.name;
    EXPECT_EQ(m.droppedHigh, c.high) << c.name;
    // Three records remain of the four, far below the batch size, so Close ships them in a single
    // post.
    EXPECT_EQ(m.postsOk, 1u) << c.name;
  }
}

// Each test gets a spool directory named after it, emptied beforehand too, so that records left by
// an aborted run are not shipped into this one.
class ShipMeterSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("meter-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ShipMeterSpool, TheWaitLastsWhilePostsAreRefusedAndEndsOnceTheyShip) {
  // Declared before the server, so it is destroyed after the handler that refers to it; atomic
  // because the test flips it while the server may be answering.
  std::atomic<bool> refuse{true};
  testing::Server srv([&](size_t) {
    return refuse.load() ? std::pair<int, std::string>{503, "busy"} : std::pair<int, std::string>{200, ""};
  });
  auto cfg = meterConfig(srv.url());
  cfg.spoolDir = dir_.string();
  cfg.batchSize = 1;  // every record wakes the poster
  auto sink = newSink(cfg);
  auto& tr = *sink->tr();
  EXPECT_EQ(tr.meter().read().waitingSeconds, 0);
  tr.log("{}", rank::high);
  // Every post of the chunk refused: the record stays in the spool, and
  // the figure goes on counting its wait.
  const auto posts = static_cast<uint64_t>(cfg.maxRetries + 1);
  // The first try plus maxRetries repeats: with 4 retries, 5 refusals. At least that many, since
  // the poster may already have started again.
  ASSERT_TRUE(eventually([&] { return tr.meter().read().postsRefused >= posts; }, 30s));
  const auto refused = tr.meter().read();
  EXPECT_GT(refused.waitingSeconds, 0);
  EXPECT_EQ(refused.postsOk, 0u);
  EXPECT_GT(tr.spoolBytes(), 0u);
  EXPECT_EQ(tr.spoolLimit(), cfg.spoolCap);
  refuse = false;
  // With a batch size of one, this record wakes the poster, which then has both records to ship.
  tr.log("{}", rank::high);
  ASSERT_TRUE(eventually([&] { return tr.meter().read().waitingSeconds == 0; }, 30s));
  // The two records may leave in one post or in two.
  EXPECT_GE(tr.meter().read().postsOk, 1u);
  EXPECT_TRUE(sink->Close().ok());
}

}  // namespace
}  // namespace tressle::ferrant
