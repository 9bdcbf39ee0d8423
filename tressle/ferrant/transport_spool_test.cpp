#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tressle/ferrant/gunzip_test.h"
#include "tressle/ferrant/packer.h"
#include "tressle/ferrant/segment.h"
#include "tressle/ferrant/sink.h"
#include "tressle/ferrant/spool_faults_test.h"
#include "tressle/ferrant/testserver_test.h"
#include "tressle/ferrant/transport.h"
#include "tressle/testing_writers_test.h"

namespace tressle::ferrant {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::Server;
using spoolfile::op;
using testing::occurrences;

// Waits until check() holds; a bound for a loaded machine only.
template <class F>
bool eventually(F check) {
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!check()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class TransportSpool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("tspool-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // No timer tick and no timed flush within a test; retry waits cut short.
  config spoolConfig(const std::string& url, std::shared_ptr<tressle::testing::Capture> errs) {
    config c = defaultConfig("pw", "vantrel");
    c.endpoint = url;
    c.batchInterval = std::chrono::hours(1);
    c.spoolFlush = std::chrono::hours(1);
    c.backoffBase = 1ms;
    c.errors = std::move(errs);
    c.spoolDir = dir_.string();
    c.gzip = true;
    c.dedupToken = true;
    return c;
  }

  static std::vector<std::string> lines(const std::vector<testing::Insert>& ins) {
    std::vector<std::string> out;
    for (const auto& in : ins) {
      size_t start = 0;
      for (size_t i = 0; i < in.body.size(); ++i) {
        if (in.body[i] == '\n') {
          out.push_back(in.body.substr(start, i - start));
          start = i + 1;
        }
      }
    }
    return out;
  }

  // Delivery is at least once: a post repeated (its answer lost) carries
  // the token of the first and counts once, as a server keeps it. Every
  // post must carry one.
  static std::vector<testing::Insert> byToken(const std::vector<testing::Insert>& ins) {
    std::vector<testing::Insert> kept;
    std::set<std::string> tokens;
    for (const auto& in : ins) {
      const size_t at = in.target.find("&insert_deduplication_token=");
      EXPECT_NE(at, std::string::npos) << in.target;
      if (at != std::string::npos && tokens.insert(in.target.substr(at)).second) kept.push_back(in);
    }
    return kept;
  }

  fs::path dir_;
};

TEST_F(TransportSpool, WhatAStopCouldNotShipIsShippedByTheNextStartBeforeItsOwnRecords) {
  std::vector<std::string> want;
  {
    auto errs = std::make_shared<tressle::testing::Capture>();
    auto sink = newSink(spoolConfig(testing::DeadURL(), errs));
    for (int i = 0; i < 50; ++i) {
      want.push_back(R"({"n":)" + std::to_string(i) + "}");
      sink->tr()->log(want.back(), i % 2 ? rank::low : rank::high);
    }
    const corvane::Error err = sink->Close();
    EXPECT_EQ(err.text(), "ferrant: 50 records wait in the spool " + dir_.string() + " for the next start");
    EXPECT_EQ(errs->data().find("lost"), std::string::npos) << errs->data();
  }
  Server srv;
  auto errs = std::make_shared<tressle::testing::Capture>();
  auto sink = newSink(spoolConfig(srv.url(), errs));
  for (int i = 50; i < 60; ++i) {
    want.push_back(R"({"n":)" + std::to_string(i) + "}");
    sink->tr()->log(want.back());
  }
  EXPECT_FALSE(sink->Close());
  EXPECT_EQ(lines(byToken(srv.inserts())), want);
  EXPECT_EQ(errs->data(), "");
  // Everything shipped: no segment is left.
  for (const auto& e : fs::directory_iterator(dir_)) EXPECT_NE(e.path().extension(), ".seg") << e.path();
}

TEST_F(TransportSpool, TheLastRecordsOfAThreadThatLogsNoMoreReachTheDiskWithoutAClose) {
  // A logging thread keeps its latest records to itself for a moment (so
  // that threads logging at once do not meet at the spool for each one).
  // Those of a thread that then logs no more, and ends, must still be
  // written, as a kill of the process would find them: nothing closes here.
  // The chunk in making is closed at each flush: one comes soon here.
  auto errs = std::make_shared<tressle::testing::Capture>();
  config c = spoolConfig(testing::DeadURL(), errs);
  c.spoolFlush = 10ms;
  auto sink = newSink(c);
  const std::vector<std::string> want = {R"({"n":"first"})", R"({"n":"last"})"};
  std::thread([&] {
    for (const auto& l : want) sink->tr()->log(l);
  }).join();
  const auto written = [&] {
    std::string all;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().extension() != ".seg") continue;
      std::ifstream in(e.path(), std::ios::binary);
      const std::string bytes{std::istreambuf_iterator<char>(in), {}};
      for (size_t pos = 0; pos < bytes.size();) {
        const segment::step s = segment::read(bytes, pos, false);
        if (s.k != segment::kind::record) break;
        all += testing::gunzip(s.line);
        pos = s.next;
      }
    }
    const size_t a = all.find(want[0]);
    return a != std::string::npos && all.find(want[1], a) != std::string::npos;
  };
  // A bound for a loaded machine: the write is due within milliseconds.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!written() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(written());
  EXPECT_EQ(sink->Close().text(), "ferrant: 2 records wait in the spool " + dir_.string() + " for the next start");
}

TEST_F(TransportSpool, WhenFullDebugIsGivenUpAndInfoWaitsUntilRecordsShipOrTheProcessStops) {
  // Full at the cap; or, while the spool cannot be written, full in memory
  // (a sweep the server keeps up with never meets that: the server holds
  // its answers here). Each ends by a post taken, or by the stop's release.
  const struct {
    const char* name;
    bool memory;
    bool release;
    size_t more;  // records of each rank logged into the full spool
    const char* waits;
  } cases[] = {
      {"cap, shipped", false, false, 32, "is full"},
      {"cap, released", false, true, 32, "is full"},
      {"memory, shipped", true, false, 4, "cannot be written and memory holds"},
      // Released, memory takes twice its bound.
      {"memory, released", true, true, 4, "cannot be written and memory holds"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fs::remove_all(dir_);
    // The server holds its first answer until the test opens the gate, so
    // the spool fills and stays full.
    std::atomic<bool> open{false};
    Server srv([&](size_t) {
      while (!open.load()) std::this_thread::sleep_for(1ms);
      return std::pair<int, std::string>{200, ""};
    });
    auto errs = std::make_shared<tressle::testing::Capture>();
    config c = spoolConfig(srv.url(), errs);
    (k.memory ? c.spoolMemory : c.spoolCap) = 8192;
    c.batchBytes = 1000;  // a chunk per record
    testing::Faults faults;
    auto sink = newSink(c);
    auto* tr = sink->tr().get();
    if (k.memory) faults.fail({op::create, op::write}, ENOSPC);
    // Records of 1000 bytes, each its own (a server drops a post equal to
    // one it took), that do not compress: the spool holds about as many
    // bytes as they have.
    const auto line = [](char kind, size_t i) {
      std::string l = std::string(1, kind) + fmt::format("{:09}", i);
      for (uint32_t x = static_cast<uint32_t>(i * 2 + kind); l.size() < 1000;) {
        x = x * 1103515245u + 12345u;
        const char b = static_cast<char>(x >> 23);
        if (b != '\n') l.push_back(b);
      }
      return l;
    };
    // As many as fit: the spool is full, and the task, woken by a spool
    // near its bound, holds a post of them.
    packer one(spool::options{}.level);
    one.add(line('i', 0) + "\n", 1);
    std::string chunk;
    one.close(chunk);
    const size_t fit = 8192 / chunk.size();
    for (size_t i = 0; i < fit; ++i) tr->log(line('i', i));
    ASSERT_TRUE(srv.WaitFor(1, 10s));
    // Records of rank low are given up, and counted.
    for (size_t i = 0; i < k.more; ++i) tr->log(line('d', i), rank::low);
    EXPECT_EQ(tr->droppedCount(), k.more);
    // A record of rank high waits for room, its thread with it.
    std::atomic<bool> through{false};
    std::thread info([&] {
      for (size_t i = 0; i < k.more; ++i) tr->log(line('j', i));
      through = true;
    });
    // The warning is written just before the thread starts to wait.
    ASSERT_TRUE(eventually([&] { return errs->data().find(k.waits) != std::string::npos; }));
    EXPECT_FALSE(through.load());
    if (k.release) {
      // The process stops: the wait ends although the server still holds.
      sink->Release();
      info.join();
      open = true;
    } else {
      open = true;
      info.join();
    }
    EXPECT_TRUE(through.load());
    EXPECT_EQ(sink->Close().text(), fmt::format("ferrant: dropped {} records", k.more));
    std::vector<std::string> want;
    for (size_t i = 0; i < fit; ++i) want.push_back(line('i', i));
    for (size_t i = 0; i < k.more; ++i) want.push_back(line('j', i));
    EXPECT_EQ(lines(byToken(srv.inserts())), want);
    const std::string e = errs->data();
    if (!k.memory) {
      EXPECT_NE(e.find("ferrant: WARN log spool " + dir_.string() + " is full"), std::string::npos) << e;
    }
    if (!k.release) {
      EXPECT_NE(e.find("ferrant: WARN log spool " + dir_.string() + " has room again"), std::string::npos) << e;
    }
  }
}

TEST_F(TransportSpool, WhileTheSpoolCannotBeWrittenRecordsShipFromMemoryAndTheStopSaysWhatIsWhere) {
  for (bool up : {true, false}) {
    SCOPED_TRACE(up ? "server up" : "server down");
    fs::remove_all(dir_);
    Server srv;
    auto errs = std::make_shared<tressle::testing::Capture>();
    testing::Faults faults;
    auto sink = newSink(spoolConfig(up ? srv.url() : testing::DeadURL(), errs));
    faults.fail({op::create, op::write}, ENOSPC);
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) {
      want.push_back(R"({"n":)" + std::to_string(i) + "}");
      sink->tr()->log(want.back());
    }
    const corvane::Error err = sink->Close();
    const std::string e = errs->data();
    EXPECT_EQ(occurrences(e, "ferrant: WARN log spool " + dir_.string() + " cannot be written"), 1u) << e;
    if (up) {
      EXPECT_FALSE(err) << err.text();
      EXPECT_EQ(lines(byToken(srv.inserts())), want);
      EXPECT_EQ(e.find("lost"), std::string::npos) << e;
    } else {
      // None is on disk: the stop says they were in memory.
      EXPECT_EQ(err.text().find("wait in the spool"), std::string::npos) << err.text();
      EXPECT_NE(err.text().find("ferrant: 50 records held in memory are lost: "), std::string::npos) << err.text();
    }
  }
}

TEST_F(TransportSpool, ASpoolThatCannotBeReadForAWhileShipsEveryRecordOnceItCan) {
  std::vector<std::string> want;
  {
    auto errs = std::make_shared<tressle::testing::Capture>();
    auto sink = newSink(spoolConfig(testing::DeadURL(), errs));
    for (int i = 0; i < 20; ++i) {
      want.push_back(R"({"n":)" + std::to_string(i) + "}");
      sink->tr()->log(want.back());
    }
    EXPECT_NE(sink->Close().text().find("20 records wait in the spool"), std::string::npos);
  }
  Server srv;
  auto errs = std::make_shared<tressle::testing::Capture>();
  config c = spoolConfig(srv.url(), errs);
  c.batchBytes = 1;  // the task is woken at every write
  testing::Faults faults;
  auto sink = newSink(c);
  faults.fail({op::read}, EMFILE);
  want.push_back(R"({"n":"after"})");
  sink->tr()->log(want.back());
  // Tried, and tried again, while descriptors are short.
  ASSERT_TRUE(eventually([&] { return faults.failed() >= 3; }));
  faults.clear();
  ASSERT_TRUE(eventually([&] { return lines(byToken(srv.inserts())).size() >= want.size(); }));
  EXPECT_FALSE(sink->Close());
  EXPECT_EQ(lines(byToken(srv.inserts())), want);
  EXPECT_EQ(errs->data().find("skipped"), std::string::npos) << errs->data();
}

TEST_F(TransportSpool, APostWhoseAnswerWasLostGoesAgainAfterARestartWithTheSameBytesAndToken) {
  std::vector<std::string> want;
  std::vector<testing::Insert> before;
  {
    std::atomic<bool> open{false};
    Server srv([&](size_t n) {
      while (n == 0 && !open.load()) std::this_thread::sleep_for(1ms);
      return std::pair<int, std::string>{200, ""};
    });
    auto errs = std::make_shared<tressle::testing::Capture>();
    config c = spoolConfig(srv.url(), errs);
    c.batchBytes = 50;  // a small first post, woken at once
    auto sink = newSink(c);
    for (int i = 0; i < 10; ++i) {
      want.push_back(R"({"n":)" + std::to_string(i) + "}");
      sink->tr()->log(want.back());
    }
    // The server took the post; its answer does not come.
    ASSERT_TRUE(srv.WaitFor(1, 10s));
    for (int i = 10; i < 60; ++i) {
      want.push_back(R"({"n":)" + std::to_string(i) + "}");
      sink->tr()->log(want.back());
    }
    // The process ends without its stop (no last drain).
    sink.reset();
    open = true;
    before = srv.inserts();
  }
  ASSERT_EQ(before.size(), 1u);
  Server srv;
  auto errs = std::make_shared<tressle::testing::Capture>();
  auto sink = newSink(spoolConfig(srv.url(), errs));
  EXPECT_FALSE(sink->Close());
  const std::vector<testing::Insert> after = srv.inserts();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0].body, before[0].body);
  EXPECT_EQ(after[0].target, before[0].target);
  std::vector<testing::Insert> all = before;
  all.insert(all.end(), after.begin(), after.end());
  EXPECT_EQ(lines(byToken(all)), want);
}

}  // namespace
}  // namespace tressle::ferrant
