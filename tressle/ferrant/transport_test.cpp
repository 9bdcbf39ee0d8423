#include "tressle/ferrant/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tressle/ferrant/sink.h"
#include "tressle/ferrant/testserver_test.h"
#include "tressle/testing_writers_test.h"
#include "tressle/text_handler.h"

namespace tressle::ferrant {
namespace {

using namespace std::chrono_literals;
using testing::Server;
using Clock = std::chrono::steady_clock;

// The program's settings with a test endpoint, no timer tick within a test
// unless asked for, and retry waits cut down to milliseconds.
config testConfig(const std::string& url, std::shared_ptr<tressle::testing::Capture> errors) {
  config c = defaultConfig("pw", "vantrel");
  c.endpoint = url;
  c.batchInterval = std::chrono::hours(1);
  c.backoffBase = 20ms;
  c.errors = std::move(errors);
  return c;
}

std::string line(size_t size, char fill = 'x') { return std::string(size, fill); }

// Lets a handler block until the test releases it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mu_
};

// Polls `done` every millisecond; false when it still fails after `limit`.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(Transport, InsertRequestIsExactlyAsClickHouseExpectsIt) {
  // An endpoint written with its closing "/" makes the same request.
  for (const char* slash : {"", "/"}) {
    Server srv;
    auto errs = std::make_shared<tressle::testing::Capture>();
    auto sink = newSink(testConfig(srv.url() + slash, errs));
    sink->tr()->log(R"({"a":1})");
    sink->tr()->log(R"({"b":"x y"})");
    EXPECT_TRUE(sink->Close().ok());
    const auto ins = srv.inserts();
    ASSERT_EQ(ins.size(), 1u) << slash;
    EXPECT_EQ(ins[0].target, "/?database=logs&query=INSERT+INTO+vantrel+FORMAT+JSONEachRow") << slash;
    EXPECT_EQ(ins[0].user, "logs_vantrel_wo");
    EXPECT_EQ(ins[0].key, "pw");
    EXPECT_FALSE(ins[0].hasContentType);
    EXPECT_EQ(ins[0].body, "{\"a\":1}\n{\"b\":\"x y\"}\n");
    EXPECT_EQ(errs->data(), "") << slash;
  }
}

TEST(Transport, AsyncInsertAddsItsThreeSettingsBeforeTheTokenOnlyWhenAsked) {
  const std::string base = "/?database=logs&query=INSERT+INTO+vantrel+FORMAT+JSONEachRow";
  const std::string async = "&async_insert=1&wait_for_async_insert=1&async_insert_deduplicate=1";
  struct Case {
    bool asyncInsert;
    bool dedupToken;
    std::string want;  // the target up to the token's value
  } cases[] = {
      {false, false, base},
      {false, true, base + "&insert_deduplication_token="},
      {true, false, base + async},
      {true, true, base + async + "&insert_deduplication_token="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("async ") + (c.asyncInsert ? "on" : "off") + ", token " + (c.dedupToken ? "on" : "off"));
    Server srv;
    auto errs = std::make_shared<tressle::testing::Capture>();
    config cfg = testConfig(srv.url(), errs);
    cfg.asyncInsert = c.asyncInsert;
    cfg.dedupToken = c.dedupToken;
    auto sink = newSink(std::move(cfg));
    sink->tr()->log(R"({"a":1})");
    EXPECT_TRUE(sink->Close().ok());
    const auto ins = srv.inserts();
    ASSERT_EQ(ins.size(), 1u);
    if (c.dedupToken) {
      // The token last, as without the settings: the body's hash and size.
      ASSERT_TRUE(ins[0].target.starts_with(c.want)) << ins[0].target;
      const std::string token = ins[0].target.substr(c.want.size());
      EXPECT_EQ(token.size(), 18u) << token;
      EXPECT_TRUE(token.ends_with("_8")) << token;
    } else {
      EXPECT_EQ(ins[0].target, c.want);
    }
    EXPECT_EQ(ins[0].body, "{\"a\":1}\n");
    EXPECT_EQ(errs->data(), "");
  }
}

TEST(Transport, BatchOfRecordsOrBytesWakesTheTaskAtOnce) {
  struct Case {
    const char* name;
    size_t records;
    size_t size;
  };
  for (const Case& c : {Case{"200th record", 200, 10}, Case{"record reaching 819200 bytes", 8, 102400}}) {
    {
      // One short of a batch waits for the timer's first tick: the first
      // post comes with it, not at once.
      Server srv;
      auto cfg = testConfig(srv.url(), std::make_shared<tressle::testing::Capture>());
      cfg.batchInterval = 500ms;
      const auto start = Clock::now();
      auto sink = newSink(cfg);
      for (size_t i = 0; i + 1 < c.records; ++i) sink->tr()->log(line(c.size));
      ASSERT_TRUE(srv.WaitFor(1, 5s)) << c.name;
      EXPECT_GE(srv.inserts()[0].at - start, 500ms) << c.name << ": one short of a batch must wait for the tick";
      EXPECT_TRUE(sink->Close().ok());
    }
    {
      // The last record wakes the task at once: the tick is an hour away.
      Server srv;
      auto sink = newSink(testConfig(srv.url(), std::make_shared<tressle::testing::Capture>()));
      for (size_t i = 0; i < c.records; ++i) sink->tr()->log(line(c.size));
      ASSERT_TRUE(srv.WaitFor(1, 5s)) << c.name;
      EXPECT_EQ(srv.inserts()[0].lines(), c.records) << c.name;
      EXPECT_TRUE(sink->Close().ok());
    }
  }
}

TEST(Transport, FewRecordsGoOutOnTheTimerTick) {
  Server srv;
  auto cfg = testConfig(srv.url(), std::make_shared<tressle::testing::Capture>());
  cfg.batchInterval = 200ms;
  auto sink = newSink(cfg);
  const auto start = Clock::now();
  sink->tr()->log("{}");
  ASSERT_TRUE(srv.WaitFor(1, 5s));
  EXPECT_GE(srv.inserts()[0].at - start, 150ms);
  sink->tr()->log("{}");
  ASSERT_TRUE(srv.WaitFor(2, 5s));  // and on every tick after
  EXPECT_TRUE(sink->Close().ok());
}

TEST(Transport, ChunksAreCutAtTheByteLimit) {
  // The task is held by a first post while the 200 records are queued, so
  // that the byte-limit wake cannot take a batch before all are there.
  auto gate = std::make_shared<Gate>();
  Server srv([gate](size_t n) {
    if (n == 0) gate->Wait();
    return std::pair<int, std::string>{200, ""};
  });
  auto sink = newSink(testConfig(srv.url(), std::make_shared<tressle::testing::Capture>()));
  for (int i = 0; i < 200; ++i) sink->tr()->log("{}");
  ASSERT_TRUE(srv.WaitFor(1, 5s));
  for (int i = 0; i < 200; ++i) sink->tr()->log(line(5000));
  gate->Open();
  ASSERT_TRUE(srv.WaitFor(3, 5s));
  auto ins = srv.inserts();
  EXPECT_EQ(ins[1].lines(), 163u);
  EXPECT_EQ(ins[1].body.size(), 163u * 5001);
  EXPECT_EQ(ins[2].lines(), 37u);

  // A record above the limit goes alone, between its neighbours' posts.
  const std::string big = line(1000000, 'b');
  sink->tr()->log("{\"before\":1}");
  sink->tr()->log(big);
  sink->tr()->log("{\"after\":1}");
  EXPECT_TRUE(sink->Close().ok());
  ins = srv.inserts();
  ASSERT_EQ(ins.size(), 6u);
  EXPECT_EQ(ins[3].body, "{\"before\":1}\n");
  EXPECT_EQ(ins[4].body, big + "\n");
  EXPECT_EQ(ins[5].body, "{\"after\":1}\n");
}

TEST(Transport, AnyTwoHundredStatusIsSuccess) {
  for (int status : {200, 204, 299}) {
    Server srv([&](size_t) { return std::pair<int, std::string>{status, ""}; });
    auto errs = std::make_shared<tressle::testing::Capture>();
    auto sink = newSink(testConfig(srv.url(), errs));
    sink->tr()->log("{}");
    EXPECT_TRUE(sink->Close().ok());
    EXPECT_EQ(srv.inserts().size(), 1u) << status;
    EXPECT_EQ(errs->data(), "") << status;
  }
}

TEST(Transport, RefusedInsertIsRetriedThreeTimesWithGrowingWaitsThenReportedLost) {
  Server srv([](size_t) { return std::pair<int, std::string>{401, "  Code: 516. Authentication failed\n"}; });
  auto errs = std::make_shared<tressle::testing::Capture>();
  auto cfg = testConfig(srv.url(), errs);
  cfg.backoffBase = 50ms;
  auto sink = newSink(cfg);
  sink->tr()->log("{}");
  sink->tr()->log("{}");
  EXPECT_TRUE(sink->Close().ok());
  const auto ins = srv.inserts();
  ASSERT_EQ(ins.size(), 4u);
  EXPECT_GE(ins[1].at - ins[0].at, 50ms);
  EXPECT_GE(ins[2].at - ins[1].at, 150ms);
  EXPECT_GE(ins[3].at - ins[2].at, 450ms);
  EXPECT_EQ(errs->data(),
            "ferrant: lost 2 records after 3 attempts: ferrant: insert into vantrel as "
            "logs_vantrel_wo: status 401: Code: 516. Authentication failed\n");
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t p = 0; (p = text.find(what, p)) != std::string::npos; ++p) ++n;
  return n;
}

TEST(Transport, AtCloseARefusedConnectionIsGivenUpAtOnce) {
  const std::string url = testing::DeadURL();  // nothing listens on the port
  {
    // The background task retries a refused post like any other failure...
    auto errs = std::make_shared<tressle::testing::Capture>();
    auto sink = newSink(testConfig(url, errs));
    for (int i = 0; i < 200; ++i) sink->tr()->log("{}");
    EXPECT_TRUE(eventually([&] { return count(errs->data(), "\n") == 1; }, 5s)) << errs->data();
    EXPECT_TRUE(sink->Close().ok());
    const std::string out = errs->data();
    EXPECT_EQ(out.rfind("ferrant: lost 200 records after 3 attempts: ", 0), 0u) << out;
    EXPECT_EQ(count(out, "\n"), 1u) << out;
  }
  {
    // ...but the last drain reports its chunk lost at the first refusal,
    // without waiting for the close deadline.
    auto errs = std::make_shared<tressle::testing::Capture>();
    auto cfg = testConfig(url, errs);
    cfg.closeTimeout = 5s;
    auto sink = newSink(cfg);
    sink->tr()->log("{}");
    const auto start = Clock::now();
    EXPECT_TRUE(sink->Close().ok());
    EXPECT_LT(Clock::now() - start, 2500ms);
    const std::string out = errs->data();
    EXPECT_EQ(out.rfind("ferrant: lost 1 records after 1 attempts: ", 0), 0u) << out;
    EXPECT_EQ(count(out, "\n"), 1u) << out;
    EXPECT_EQ(count(out, "retries stopped"), 0u) << out;
  }
}

TEST(Transport, AtCloseAnUnansweredPostHasTheWholeDeadline) {
  // The server takes the connection and does not answer: the post hangs
  // until the close deadline cuts it.
  auto gate = std::make_shared<Gate>();
  Server srv([gate](size_t) {
    gate->Wait();
    return std::pair<int, std::string>{200, ""};
  });
  auto errs = std::make_shared<tressle::testing::Capture>();
  auto cfg = testConfig(srv.url(), errs);
  cfg.backoffBase = 200ms;
  cfg.closeTimeout = 500ms;
  auto sink = newSink(cfg);
  sink->tr()->log("{}");
  const auto start = Clock::now();
  EXPECT_TRUE(sink->Close().ok());
  const auto took = Clock::now() - start;
  gate->Open();
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(errs->data(),
            "ferrant: lost 1 records after 1 attempts: context deadline exceeded; retries stopped: "
            "context deadline exceeded\n");
}

TEST(Transport, ChunksAfterTheDeadlineFailAtOnceAndAreReportedEach) {
  // The task is held by a slow post while three records that fit no post
  // together are queued behind it. Close lets the task finish its batch;
  // the last drain then meets a refusing server: its first chunk is retried
  // until the deadline cuts a wait, the other two fail at their first post.
  auto gate = std::make_shared<Gate>();
  Server srv([gate](size_t n) {
    if (n == 0) {
      gate->Wait();
      return std::pair<int, std::string>{200, ""};
    }
    return std::pair<int, std::string>{503, "busy"};
  });
  auto errs = std::make_shared<tressle::testing::Capture>();
  auto cfg = testConfig(srv.url(), errs);
  cfg.backoffBase = 200ms;
  cfg.closeTimeout = 1500ms;  // cuts the third retry wait (1.8 s)
  auto sink = newSink(cfg);
  for (int i = 0; i < 200; ++i) sink->tr()->log("{}");
  ASSERT_TRUE(srv.WaitFor(1, 5s));
  for (int i = 0; i < 3; ++i) sink->tr()->log(line(500000));
  // The held post is answered once Close has told the task to end, so that
  // the task takes no further batch.
  corvane::Error closed;
  const auto start = Clock::now();
  std::thread closer([&] { closed = sink->Close(); });
  EXPECT_TRUE(eventually([&] { return sink->tr()->stopRaised(); }, 5s));
  gate->Open();
  closer.join();
  const auto took = Clock::now() - start;
  EXPECT_TRUE(closed.ok());
  EXPECT_LT(took, 4s);
  const std::string out = errs->data();
  EXPECT_EQ(count(out, "ferrant: lost 1 records after "), 3u) << out;
  EXPECT_EQ(count(out, "; retries stopped: context deadline exceeded\n"), 3u) << out;
  // The first chunk was refused at least once before the deadline; the
  // others never reached the server.
  EXPECT_EQ(count(out, "ferrant: lost 1 records after 1 attempts: context deadline exceeded; "), 2u) << out;
  const auto ins = srv.inserts();
  ASSERT_GE(ins.size(), 2u);
  EXPECT_LE(ins.size(), 4u);
  EXPECT_EQ(ins[0].lines(), 200u);
  for (size_t i = 1; i < ins.size(); ++i) EXPECT_EQ(ins[i].body.size(), 500001u);
}

TEST(Transport, PosterIsAliveWhileItsTaskComesRoundAndNotOnceItEnded) {
  Server srv([](size_t) { return std::pair<int, std::string>{200, ""}; });
  auto cfg = testConfig(srv.url(), std::make_shared<tressle::testing::Capture>());
  // A task that comes round every few milliseconds, with a post's limit
  // far longer than any pause of a loaded machine: alive is read from the
  // task's state, never from how fast the machine runs.
  cfg.batchInterval = 5ms;
  cfg.requestTimeout = 60s;
  auto sink = newSink(cfg);
  sink->tr()->log("{}");
  EXPECT_TRUE(srv.WaitFor(1, 5000ms));
  EXPECT_TRUE(sink->tr()->posterAlive());
  EXPECT_TRUE(sink->Close().ok());
  // The ended task is found out at once, though its last sign of life is
  // well within the limits.
  EXPECT_FALSE(sink->tr()->posterAlive());
}

TEST(Transport, RetriesStoppedKeepsBothCauses) {
  const corvane::Error refused = corvane::Error::New("connection refused");
  const corvane::Error post = corvane::Error::Wrap(refused, "connect");
  const corvane::Error e = retriesStopped(post, corvane::DeadlineExceeded());
  EXPECT_EQ(e.text(), "connect: connection refused; retries stopped: context deadline exceeded");
  EXPECT_EQ(e.cause().text(), post.text());
  EXPECT_TRUE(e.Is(corvane::DeadlineExceeded()));
  // A post cut by the deadline itself keeps its whole chain.
  const corvane::Error cut = corvane::Error::Wrap(corvane::DeadlineExceeded(), "post");
  const corvane::Error c = retriesStopped(cut, corvane::DeadlineExceeded());
  EXPECT_EQ(c.cause(), cut);
  EXPECT_TRUE(c.Is(corvane::DeadlineExceeded()));
}

TEST(Transport, RecordsLoggedAfterCloseBeganAreNeitherSentNorCounted) {
  auto gate = std::make_shared<Gate>();
  Server srv([gate](size_t) {
    gate->Wait();
    return std::pair<int, std::string>{200, ""};
  });
  auto sink = newSink(testConfig(srv.url(), std::make_shared<tressle::testing::Capture>()));
  sink->tr()->log("{\"n\":1}");
  corvane::Error closed;
  std::thread closer([&] { closed = sink->Close(); });
  ASSERT_TRUE(srv.WaitFor(1, 5s));  // Close's last drain is posting
  sink->tr()->log("{\"n\":2}");
  gate->Open();
  closer.join();
  EXPECT_TRUE(closed.ok());
  sink->tr()->log("{\"n\":3}");
  EXPECT_TRUE(sink->Close().ok());
  // Close has returned: every post was answered, nothing more can arrive.
  const auto ins = srv.inserts();
  ASSERT_EQ(ins.size(), 1u);
  EXPECT_EQ(ins[0].body, "{\"n\":1}\n");
  EXPECT_EQ(sink->tr()->droppedCount(), 0u);
}

TEST(Transport, FullQueueDropsTheOldestAndCloseReportsTheCount) {
  Server srv;
  auto cfg = testConfig(srv.url(), std::make_shared<tressle::testing::Capture>());
  cfg.batchSize = 20000;  // nothing leaves the queue before Close
  cfg.batchBytes = 1 << 30;
  auto sink = newSink(cfg);
  for (int i = 0; i <= 10000; ++i) sink->tr()->log(std::to_string(i));
  const corvane::Error err = sink->Close();
  EXPECT_EQ(err.text(), "ferrant: dropped 1 records");
  EXPECT_EQ(sink->Close().text(), "ferrant: dropped 1 records");  // a second Close answers it again
  size_t lines = 0;
  std::string first;
  for (const auto& in : srv.inserts()) {
    if (first.empty()) first = in.body.substr(0, in.body.find('\n'));
    lines += in.lines();
  }
  EXPECT_EQ(lines, 10000u);
  EXPECT_EQ(first, "1");
}

// Each case logs its records in order, then closes the sink: "D<n>" records
// are of rank low (DEBUG and DUMP), "I<n>" of rank high (INFO and above).
// Nothing leaves the queue before Close, so the queue's choices alone decide
// what ships.
TEST(Transport, FullQueueGivesUpLowRankFirstOldestFirstAndShipsInLoggingOrder) {
  struct Case {
    const char* name;
    size_t cap;
    std::vector<std::string> logged;
    std::string shipped;
  };
  const std::vector<Case> cases = {
      {"a debug record goes before an older info one", 4, {"I0", "D1", "I2", "I3", "I4"}, "I0 I2 I3 I4"},
      {"the oldest debug record goes first", 4, {"D0", "D1", "I2", "I3", "D4", "D5"}, "I2 I3 D4 D5"},
      {"a debug record meeting only info ones is itself dropped", 3, {"I0", "I1", "I2", "D3", "I4"},
       "I1 I2 I4"},
      {"the ranks ship in logging order", 4, {"I0", "D1", "D2", "I3", "D4"}, "I0 D2 I3 D4"},
      {"debug only: the oldest goes", 3, {"D0", "D1", "D2", "D3"}, "D1 D2 D3"},
      {"info only: the oldest goes", 3, {"I0", "I1", "I2", "I3"}, "I1 I2 I3"},
  };
  for (const Case& c : cases) {
    Server srv;
    auto cfg = testConfig(srv.url(), std::make_shared<tressle::testing::Capture>());
    cfg.batchSize = 20000;
    cfg.batchBytes = 1 << 30;
    cfg.queueCap = c.cap;
    auto sink = newSink(cfg);
    for (const std::string& l : c.logged) sink->tr()->log(l, l[0] == 'D' ? rank::low : rank::high);
    const size_t dropped = c.logged.size() - (c.shipped.size() + 1) / 3;
    const corvane::Error err = sink->Close();
    EXPECT_EQ(err.text(), "ferrant: dropped " + std::to_string(dropped) + " records") << c.name;
    std::string got;
    for (const auto& in : srv.inserts()) got += in.body;
    std::replace(got.begin(), got.end(), '\n', ' ');
    EXPECT_EQ(got, c.shipped + " ") << c.name;
  }
}

TEST(Transport, FloodOfDebugRecordsLosesNoInfoRecord) {
  // Every tenth record is of rank high, a hundred in all: the full queue of
  // a hundred ends holding exactly those, and every record of rank low that
  // met it was dropped and counted. The records pass through the logging
  // thread's stage in groups, as they do in a sweep.
  Server srv;
  auto cfg = testConfig(srv.url(), std::make_shared<tressle::testing::Capture>());
  cfg.batchSize = 20000;  // nothing leaves the queue before Close
  cfg.batchBytes = 1 << 30;
  cfg.queueCap = 100;
  auto sink = newSink(cfg);
  std::string want;
  for (int i = 0; i < 1000; ++i) {
    const bool info = i % 10 == 0;
    sink->tr()->log(std::to_string(i), info ? rank::high : rank::low);
    if (info) want += std::to_string(i) + "\n";
  }
  EXPECT_EQ(sink->Close().text(), "ferrant: dropped 900 records");
  std::string got;
  for (const auto& in : srv.inserts()) got += in.body;
  EXPECT_EQ(got, want);
}

TEST(Transport, FullQueueAgainstAFailingServer) {
  // The task takes its first batch at the 200th record and is then held in
  // its retries; the queue overflows behind it. Close lets the task finish
  // that batch but not drain the full queue without a deadline: the last
  // drain sends one batch, gives up at the deadline and abandons the rest.
  auto gate = std::make_shared<Gate>();
  Server srv([gate](size_t n) {
    if (n == 1) gate->Wait();  // the first retry, answered once Close has begun
    return std::pair<int, std::string>{503, "busy"};
  });
  auto errs = std::make_shared<tressle::testing::Capture>();
  auto cfg = testConfig(srv.url(), errs);
  cfg.closeTimeout = 100ms;
  auto sink = newSink(cfg);
  for (int i = 0; i < 200; ++i) sink->tr()->log("{}");
  EXPECT_TRUE(srv.WaitFor(2, 5s));  // the task is in its first retry
  for (int i = 0; i < 10001; ++i) sink->tr()->log("{}");
  corvane::Error closed;
  const auto start = Clock::now();
  std::thread closer([&] { closed = sink->Close(); });
  EXPECT_TRUE(eventually([&] { return sink->tr()->stopRaised(); }, 5s));
  gate->Open();
  closer.join();
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(closed.text(), "ferrant: dropped 1 records");
  const std::string out = errs->data();
  EXPECT_EQ(out.rfind("ferrant: lost 200 records after 3 attempts: ferrant: insert into vantrel as "
                      "logs_vantrel_wo: status 503: busy\n",
                      0),
            0u)
      << out;
  // The task's retries outlast the close deadline: the last drain takes one
  // batch, whose post fails before it is sent, and abandons the rest.
  EXPECT_EQ(count(out, "ferrant: lost"), 2u) << out;
  EXPECT_EQ(count(out, "ferrant: lost 200 records after 1 attempts: context deadline exceeded; "
                       "retries stopped: context deadline exceeded\n"),
            1u)
      << out;
  EXPECT_EQ(srv.inserts().size(), 4u);
}

// Record `i` of thread `t`: its own text, of a length that rises and falls,
// so that a buffer kept from a dropped record is reused for shorter and
// longer lines alike.
std::string numbered(int t, int i) {
  std::string s = "{\"t\":" + std::to_string(t) + ",\"i\":" + std::to_string(i) + ",\"f\":\"";
  s.append(static_cast<size_t>((i * 37) % 700), static_cast<char>('a' + (i % 26)));
  return s + "\"}";
}

TEST(Transport, ConcurrentLoggersLoseNothingUncountedAndShipEveryRecordIntact) {
  Server srv;
  auto cfg = testConfig(srv.url(), std::make_shared<tressle::testing::Capture>());
  cfg.batchInterval = 10ms;
  cfg.queueCap = 500;
  auto sink = newSink(cfg);
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      // Mixed ranks: the queue's two rings must merge back into each
      // thread's order.
      for (int i = 0; i < kEach; ++i) sink->tr()->log(numbered(t, i), i % 3 == 0 ? rank::high : rank::low);
    });
  }
  for (auto& t : ts) t.join();
  const corvane::Error err = sink->Close();
  size_t lines = 0;
  std::vector<int> last(kThreads, -1);
  for (const auto& in : srv.inserts()) {
    lines += in.lines();
    size_t at = 0;
    while (at < in.body.size()) {
      const size_t end = in.body.find('\n', at);
      const std::string got = in.body.substr(at, end - at);
      at = end + 1;
      int t = -1;
      int i = -1;
      ASSERT_EQ(std::sscanf(got.c_str(), "{\"t\":%d,\"i\":%d", &t, &i), 2) << got;
      ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kEach) << got;
      EXPECT_EQ(got, numbered(t, i));
      EXPECT_GT(i, last[t]) << "a thread's records keep their order";
      last[t] = i;
    }
  }
  const uint64_t dropped = sink->tr()->droppedCount();
  EXPECT_EQ(lines + dropped, static_cast<size_t>(kThreads * kEach));
  if (dropped > 0) {
    EXPECT_EQ(err.text(), "ferrant: dropped " + std::to_string(dropped) + " records");
  }
}

TEST(Transport, AThreadShipsToTheSinkItLogsToNow) {
  // The first sink is gone before the second is made, likely at the same
  // address: the thread's records must reach the new one, and only those.
  Server first;
  auto a = newSink(testConfig(first.url(), std::make_shared<tressle::testing::Capture>()));
  a->tr()->log("{\"to\":\"a\"}");
  EXPECT_TRUE(a->Close().ok());
  a.reset();
  Server second;
  auto b = newSink(testConfig(second.url(), std::make_shared<tressle::testing::Capture>()));
  b->tr()->log("{\"to\":\"b\"}");
  EXPECT_TRUE(b->Close().ok());
  ASSERT_EQ(second.inserts().size(), 1u);
  EXPECT_EQ(second.inserts()[0].body, "{\"to\":\"b\"}\n");
  ASSERT_EQ(first.inserts().size(), 1u);
  EXPECT_EQ(first.inserts()[0].body, "{\"to\":\"a\"}\n");
}

// Logs one record when its thread ends, after the thread's other
// thread-local objects made later are gone.
struct LogAtThreadExit {
  transport* tr = nullptr;
  ~LogAtThreadExit() {
    if (tr != nullptr) tr->log("{\"at\":\"exit\"}");
  }
};

TEST(Transport, RecordsLoggedWhileAThreadEndsAreShipped) {
  Server srv;
  auto sink = newSink(testConfig(srv.url(), std::make_shared<tressle::testing::Capture>()));
  std::thread([&] {
    thread_local LogAtThreadExit atExit;
    atExit.tr = sink->tr().get();  // made before the thread's first record
    sink->tr()->log("{\"at\":\"run\"}");
  }).join();
  EXPECT_TRUE(sink->Close().ok());
  std::string all;
  for (const auto& in : srv.inserts()) all += in.body;
  EXPECT_EQ(all, "{\"at\":\"run\"}\n{\"at\":\"exit\"}\n");
}

TEST(Sink, EmptyPasswordOrStreamDisablesShipping) {
  struct Case {
    const char* password;
    const char* stream;
  };
  for (const Case& c : {Case{"", "vantrel"}, Case{"pw", ""}}) {
    auto errs = std::make_shared<tressle::testing::Capture>();
    config cfg = defaultConfig(c.password, c.stream);
    cfg.errors = errs;
    auto sink = newSink(cfg);
    EXPECT_EQ(errs->data(), "ferrant: no password or stream, log shipping disabled\n");
    EXPECT_EQ(sink->tr(), nullptr);
    auto next = std::make_shared<TextHandler>(std::make_shared<tressle::testing::Capture>(),
                                              TextHandler::Options{});
    EXPECT_EQ(sink->Attach(next), next);
    EXPECT_TRUE(sink->Close().ok());
  }
}

}  // namespace
}  // namespace tressle::ferrant
