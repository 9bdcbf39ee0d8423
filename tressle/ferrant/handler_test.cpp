#include "tressle/ferrant/handler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <system_error>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tressle/ferrant/sink.h"
#include "tressle/ferrant/testserver_test.h"
#include "tressle/logger.h"
#include "tressle/testing_writers_test.h"
#include "tressle/text_handler.h"

namespace tressle::ferrant {
namespace {

// A sink posting to a local server, wrapping a console formatter at INFO
// that writes into `console`.
struct Fixture {
  testing::Server srv;
  std::shared_ptr<tressle::testing::Capture> console = std::make_shared<tressle::testing::Capture>();
  std::shared_ptr<Sink> sink;
  std::shared_ptr<const Handler> inner;
  Logger log;

  // queueCap: the queue's bound (the program's by default). spooled: the
  // records go through a spool, whose writer encodes them.
  explicit Fixture(size_t queueCap = defaultConfig("", "").queueCap, bool spooled = false) {
    config c = defaultConfig("pw", "vantrel");
    c.endpoint = srv.url();
    c.queueCap = queueCap;
    if (spooled) {
      spoolDir = std::filesystem::path(::testing::TempDir()) /
                 fmt::format("handler-spool-{}-{}", ::getpid(),
                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(spoolDir);
      c.spoolDir = spoolDir.string();
      c.dedupToken = true;  // as the program ships from a spool
    }
    c.batchSize = 20000;  // nothing leaves the queue before Close
    c.batchBytes = 1 << 30;
    c.errors = std::make_shared<tressle::testing::Capture>();
    sink = newSink(c);
    inner = std::make_shared<TextHandler>(console, TextHandler::Options{});
    log = Logger(sink->Attach(inner));
    // The spool opened (a spool that fails to open leaves the queue alone).
    if (spooled) {
      EXPECT_TRUE(std::filesystem::exists(spoolDir / "lock"));
    }
  }
  ~Fixture() {
    if (spoolDir.empty()) return;
    // The spool's files close with the sink, and on Windows a directory
    // holding an open file cannot be removed: the sink goes first.
    log = Logger();
    inner.reset();
    sink.reset();
    std::error_code ec;
    std::filesystem::remove_all(spoolDir, ec);
    EXPECT_FALSE(ec) << "remove " << spoolDir.string() << ": " << ec.message();
  }
  std::filesystem::path spoolDir;

  // Closes the sink, which answers `closed` ("" for none), and answers the
  // shipped rows.
  std::vector<nlohmann::json> rows(const std::string& closed = "") {
    const corvane::Error err = sink->Close();
    if (closed.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
    } else {
      EXPECT_EQ(err.text(), closed);
    }
    std::vector<nlohmann::json> out;
    std::set<std::string> seen;  // the targets, with their deduplication tokens
    for (const auto& in : srv.inserts()) {
      // Delivery is at least once: a post cut short at shutdown after the
      // server took it goes again, under the same token, which the store
      // drops as a repeat.
      if (in.target.find("insert_deduplication_token=") != std::string::npos && !seen.insert(in.target).second) {
        continue;
      }
      size_t start = 0;
      for (size_t nl; (nl = in.body.find('\n', start)) != std::string::npos; start = nl + 1) {
        out.push_back(nlohmann::json::parse(in.body.substr(start, nl - start)));
      }
    }
    return out;
  }
};

TEST(Handler, EveryLevelIsShippedWhateverTheConsoleShows) {
  Fixture f;
  EXPECT_TRUE(f.log.Enabled(kDump));
  f.log.Debug("hidden detail");
  f.log.Info("shown");
  const auto rows = f.rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["level"], "DEBUG");
  EXPECT_EQ(rows[0]["log"], "hidden detail");
  EXPECT_EQ(rows[1]["level"], "INFO");
  const std::string console = f.console->data();
  EXPECT_EQ(console.find("hidden detail"), std::string::npos);
  EXPECT_NE(console.find("msg=shown"), std::string::npos);
}

TEST(Handler, AFullQueueGivesUpRecordsBelowInfoFirst) {
  // Records of INFO and above fill the queue: each record below INFO logged
  // then is itself given up, and a further INFO pushes out the oldest of
  // its rank. Every drop counts.
  Fixture f(3);
  f.log.Info("info");
  f.log.Log(kWarn, "warn");
  f.log.Log(kError, "error");
  f.log.Dump("dump");
  f.log.Debug("debug");
  f.log.Log(kInfo - 1, "just below info");
  f.log.Info("late");
  std::vector<std::string> shipped;
  for (const auto& r : f.rows("ferrant: dropped 4 records")) shipped.push_back(r["log"]);
  EXPECT_EQ(shipped, (std::vector<std::string>{"warn", "error", "late"}));
}

TEST(Handler, RecordsBelowInfoAreGivenUpUnencodedOnlyWhileTheQueueIsFullOfHigherOnes) {
  // The first post is held open, so nothing leaves the queue of two while
  // a stage's worth of INFO records fills it: a DEBUG record meeting it is
  // dropped and counted, and never sent. Once the held post is answered and
  // the next batch leaves, DEBUG records ship again.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  testing::Server srv([released](size_t n) {
    if (n == 0) released.wait();
    return std::pair{200, std::string()};
  });
  config c = defaultConfig("pw", "vantrel");
  c.endpoint = srv.url();
  c.queueCap = 2;
  c.batchSize = 2;
  c.errors = std::make_shared<tressle::testing::Capture>();
  auto sink = newSink(c);
  auto console = std::make_shared<tressle::testing::Capture>();
  Logger log(sink->Attach(std::make_shared<TextHandler>(console, TextHandler::Options{})));
  log.Info("held");
  log.Info("held");
  ASSERT_TRUE(srv.WaitFor(1, std::chrono::seconds(20)));
  for (int i = 0; i < 40; ++i) log.Info("filler");
  ASSERT_TRUE(sink->tr()->lowRefused());
  log.Debug("while full");
  release.set_value();
  ASSERT_TRUE(srv.WaitFor(2, std::chrono::seconds(20)));
  EXPECT_FALSE(sink->tr()->lowRefused());
  log.Debug("after the batch left");
  const uint64_t dropped = sink->tr()->droppedCount();
  EXPECT_GE(dropped, 31u);  // the fillers beyond the queue's two, and the DEBUG record
  EXPECT_EQ(sink->Close().text(), fmt::format("ferrant: dropped {} records", dropped));
  std::string shipped;
  for (const auto& in : srv.inserts()) shipped += in.body;
  EXPECT_EQ(shipped.find("while full"), std::string::npos);
  EXPECT_NE(shipped.find("after the batch left"), std::string::npos);
}

TEST(Handler, LoggerAttributesAndGroupsAreFlattenedForShippingAndPassedOnToTheConsole) {
  for (const bool spooled : {false, true}) {
    SCOPED_TRACE(spooled ? "spooled" : "queued");
    Fixture f(defaultConfig("", "").queueCap, spooled);
    const Logger run = f.log.With(Str("scope", "sweepRun"), Str("dir", "C:/data"))
                           .WithGroup("g")
                           .With(Int("a", 1), Group("p", Str("q", "x")));
    const int line = __LINE__ + 1;
    run.WithGroup("h").Info("file archived", Int("n", 2), Str("scope", "walk"));
    run.Info("second", Str("dir", "again"));
    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0]["scope"], "sweepRun");  // a scope inside a group is a key of its own
    EXPECT_EQ(rows[0]["attrs"]["dir"], "C:/data");
    EXPECT_EQ(rows[0]["attrs"]["g.a"], 1);
    EXPECT_EQ(rows[0]["attrs"]["g.p.q"], "x");
    EXPECT_EQ(rows[0]["attrs"]["g.h.n"], 2);
    EXPECT_EQ(rows[0]["attrs"]["g.h.scope"], "walk");
    EXPECT_EQ(rows[0]["attrs"]["source"], "handler_test.cpp:" + std::to_string(line));
    EXPECT_EQ(rows[1]["attrs"]["g.dir"], "again");
    EXPECT_EQ(rows[1]["attrs"]["dir"], "C:/data");
    const std::string console = f.console->data();
    EXPECT_NE(console.find("scope=sweepRun dir=C:/data g.a=1 g.p.q=x g.h.n=2 g.h.scope=walk"), std::string::npos)
        << console;
  }
}

TEST(Handler, ThreadsLoggingAtOnceEachShipWholeRecords) {
  for (const bool spooled : {false, true}) {
    SCOPED_TRACE(spooled ? "spooled" : "queued");
    Fixture f(defaultConfig("", "").queueCap, spooled);
    const Logger scoped = f.log.With(Str("scope", "walk"));
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&, t] {
        const Logger mine = scoped.WithGroup("t" + std::to_string(t));
        for (int i = 0; i < 500; ++i) mine.Debug("entry", Int("i", i), Str("path", std::string(i % 50, 'p')));
      });
    }
    for (auto& t : ts) t.join();
    const auto rows = f.rows();
    ASSERT_EQ(rows.size(), 2000u);
    std::map<std::string, int> next;  // per thread group, the next i expected
    for (const auto& r : rows) {
      ASSERT_EQ(r["attrs"].size(), 3u) << r.dump();  // source, t<n>.i, t<n>.path
      for (const auto& [k, v] : r["attrs"].items()) {
        if (k.ends_with(".i")) {
          const std::string g = k.substr(0, k.size() - 2);
          EXPECT_EQ(v, next[g]) << g;
          next[g] = v.get<int>() + 1;
        }
      }
    }
    EXPECT_EQ(next.size(), 4u);
  }
}

TEST(Handler, ShipsFromItsLowestLevelAndStampsEveryLineWithTheHost) {
  // The console shows INFO and above; the sink ships from `lowest`: each
  // ship level the daemon takes against a record of each level.
  struct {
    Level lowest;
    std::vector<std::string> shipped;
    bool dumpEnabled;   // whether a DUMP record is built at all
    bool debugEnabled;  // and a DEBUG one
  } cases[] = {
      {kInfo, {"info", "warn", "error"}, false, false},
      {kDebug, {"debug", "info", "warn", "error"}, false, true},
      {kDump, {"dump", "debug", "info", "warn", "error"}, true, true},
  };
  for (const auto& c : cases) {
    testing::Server srv;
    config cfg = defaultConfig("pw", "vantrel");
    cfg.endpoint = srv.url();
    cfg.errors = std::make_shared<tressle::testing::Capture>();
    auto sink = newSink(cfg, shipForm{.host = "box-\"7\"", .lowest = c.lowest});
    auto console = std::make_shared<tressle::testing::Capture>();
    const Logger log = Logger(sink->Attach(std::make_shared<TextHandler>(console, TextHandler::Options{})))
                           .With(Str("scope", "s"));
    EXPECT_EQ(log.Enabled(kDump), c.dumpEnabled);
    EXPECT_EQ(log.Enabled(kDebug), c.debugEnabled);
    log.Dump("dump");
    log.Debug("debug");
    log.Info("info");
    log.Warn("warn");
    log.Error("error");
    ASSERT_TRUE(sink->Close().ok());
    std::string body;
    for (const auto& in : srv.inserts()) body += in.body;
    std::vector<std::string> shipped;
    for (size_t start = 0, nl; (nl = body.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = body.substr(start, nl - start);
      // The host is the line's last member, after the scope.
      EXPECT_TRUE(line.ends_with(R"("scope":"s","host":"box-\"7\""})")) << line;
      shipped.push_back(nlohmann::json::parse(line)["log"]);
    }
    EXPECT_EQ(shipped, c.shipped);
    EXPECT_EQ(console->data().find("msg=dump"), std::string::npos);
    EXPECT_EQ(console->data().find("msg=debug"), std::string::npos);
    EXPECT_NE(console->data().find("msg=info"), std::string::npos);
  }
}

TEST(Handler, UnwrapAnswersTheConsoleHandler) {
  Fixture f;
  auto h = std::dynamic_pointer_cast<const handler>(f.log.handler());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->Unwrap(), f.inner);
}

}  // namespace
}  // namespace tressle::ferrant
