// The registry on the in-memory store, and Serve's refusals and stops on a
// real listening server beside a stand-in ClickHouse server.
#include "internal/daemon/daemon.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/env_testing.h"
#include "corvane/fs.h"
#include "corvane/socket_testing.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/daemon_testing.h"
#include "internal/daemon/store_testing.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

using testing::Capture;
using testing::CaptureLogger;
using testing::eventually;
using testing::memJobStore;
using corvane::testing::FreePort;

// The panel's token the daemons of these tests serve with.
constexpr const char* kPanelToken = "daemon-test-token-daemon-test-token-0123";

// As the program does it: before any thread starts, so that a SIGTERM sent
// to this process reaches only the daemon's wait.
const bool kSignalsBlocked = [] {
  signalsBlock();
  return true;
}();

// Lets `n` threads go on together once all have arrived. Made with a mutex
// and a condition variable: std::latch of the Windows build's C++ library
// waits through a shared pool of proxies, and in the registry's race test
// under wine both of its threads were left asleep in arrive_and_wait (the
// hung process held exactly those two threads).
class startGate {
 public:
  explicit startGate(int n) : left_(n) {}
  void arrive_and_wait() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) {
      cv_.notify_all();
      return;
    }
    cv_.wait(lock, [&] { return left_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;  // guarded by mu_
};

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = tressle::Default();
    tressle::SetDefault(CaptureLogger(cap));
    root = *corvane::PathResolve(tmp.path());
    d = newDaemon(serveStop, "127.0.0.1:7789", st, "");
  }
  void TearDown() override {
    st->runsKept->unblock();
    d.reset();
    tressle::SetDefault(saved);
  }
  // `rel` (written with '/') made below the scratch directory; its path in
  // the platform's form.
  std::string mkdir(const std::string& rel) {
    const std::string p = testing::PathBelow(root, rel);
    std::filesystem::create_directories(p);
    return p;
  }
  size_t logged(const std::string& m) const { return cap->withMessage(m).size(); }

  frandle::walk::testing::TempDir tmp;
  std::string root;
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  std::shared_ptr<memJobStore> st = std::make_shared<memJobStore>();
  corvane::Stop serveStop;
  std::unique_ptr<Daemon> d;
  tressle::Logger saved;
};

TEST_F(RegistryTest, AddStoresAStoppedJobAndRefusesASecondAddUnderAnySpelling) {
  const std::string dir = mkdir("Downloads");
  auto added = d->jobAdd(dir + "/");
  ASSERT_TRUE(added.has_value()) << added.error().text();
  EXPECT_EQ(*added, dir);
  ASSERT_TRUE(st->job(dir).has_value());
  EXPECT_EQ(*st->job(dir), specNew(dir));
  EXPECT_EQ(logged("job added, stopped until started"), 1u);

  auto again = d->jobAdd(root + "/./Downloads//");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "already cleaned: " + dir);
  EXPECT_EQ(d->held().size(), 1u);

  const auto list = d->statuses();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Path, dir);
  EXPECT_FALSE(list[0].Enabled);
}

TEST_F(RegistryTest, AddRefusesTheRootOfTheFileSystem) {
#if defined(_WIN32)
  // The drive the scratch directory is on, in either slash and letter case.
  const std::string drive = root.substr(0, 2);
  std::string lower = drive;
  lower[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[0])));
  const std::string want = drive + "\\";
  const std::vector<std::string> spellings = {drive + "\\", lower + "/", drive + "\\Windows\\..", lower + "/./"};
#else
  const std::string want = "/";
  const std::vector<std::string> spellings = {"/", "//", "/tmp/..", "/./"};
#endif
  for (const std::string& p : spellings) {
    auto added = d->jobAdd(p);
    ASSERT_FALSE(added.has_value()) << p;
    EXPECT_EQ(added.error().text(), "refusing to clean the root of a file system: " + want) << p;
  }
  EXPECT_EQ(st->puts(), 0u);
  EXPECT_TRUE(d->held().empty());
}

TEST_F(RegistryTest, RemovedDirectoryCanBeAddedAgainWhileItsOldInstanceStillEnds) {
  const std::string dir = mkdir("work");
  ASSERT_TRUE(d->jobAdd(dir).has_value());
  const auto old = d->held().at(0);
  // Hold the old instance's task inside the save of its running run.
  st->runsKept->block(RunState::Running);
  ASSERT_TRUE(d->sweepNow(dir).has_value());
  ASSERT_TRUE(eventually([&] { return st->runsKept->holding(); }));

  ASSERT_FALSE(d->jobRemove(dir));
  EXPECT_FALSE(st->job(dir).has_value());
  auto again = d->jobAdd(dir);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  ASSERT_EQ(d->held().size(), 1u);
  EXPECT_NE(d->held()[0], old);
  EXPECT_TRUE(st->runsKept->holding()) << "the old instance was still ending";

  st->runsKept->unblock();
  // The daemon's end waits for both tasks, the removed one's included.
  d.reset();
  EXPECT_FALSE(st->runsKept->holding());
}

TEST_F(RegistryTest, StoreRefusalsLeaveRegistryAndInstanceAsTheyWere) {
  const std::string dir = mkdir("a");
  ASSERT_TRUE(d->jobAdd(dir).has_value());
  const Spec before = d->held().at(0)->specCurrent();

  st->failPut = true;
  auto e = d->enabledSet(dir, true);
  EXPECT_EQ(e.text(), "put job: connection refused");
  e = d->settingsSet(dir, {{"delete_after", "P1D"}});
  EXPECT_EQ(e.text(), "put job: connection refused");
  EXPECT_EQ(d->held().at(0)->specCurrent(), before);
  EXPECT_EQ(*st->job(dir), before);

  st->failDrop = true;
  EXPECT_EQ(d->jobRemove(dir).text(), "drop job: connection refused");
  EXPECT_EQ(d->held().size(), 1u);

  const std::string other = mkdir("b");
  EXPECT_EQ(d->jobAdd(other).error().text(), "put job: connection refused");
  st->failHeld = true;
  EXPECT_EQ(d->jobAdd(other).error().text(), "read jobs: connection refused");
  EXPECT_EQ(d->held().size(), 1u);
}

TEST_F(RegistryTest, RefusedSettingsAreNotStored) {
  const std::string dir = mkdir("a");
  ASSERT_TRUE(d->jobAdd(dir).has_value());
  const size_t puts = st->puts();
  const Spec before = d->held().at(0)->specCurrent();
  auto e = d->settingsSet(dir, {{"every", "soon"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(logged("settings refused"), 1u);
  EXPECT_EQ(logged("settings changed"), 0u);
  EXPECT_EQ(st->puts(), puts);
  EXPECT_EQ(d->held().at(0)->specCurrent(), before);
}

TEST_F(RegistryTest, ChangesReachStoreAndInstance) {
  const std::string dir = mkdir("a");
  ASSERT_TRUE(d->jobAdd(dir).has_value());
  ASSERT_FALSE(d->settingsSet(dir + "/", {{"delete_after", "P1D"}}));
  ASSERT_FALSE(d->enabledSet(dir, true));
  const Spec now = d->held().at(0)->specCurrent();
  EXPECT_EQ(now.DeleteAfter, 24 * corvane::kHour);
  EXPECT_TRUE(now.Enabled);
  EXPECT_EQ(*st->job(dir), now);
  const auto rec = cap->withMessage("job started or stopped");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["enabled_before"], "false");
  EXPECT_EQ(rec[0]["enabled_after"], "true");
}

TEST_F(RegistryTest, AStoreListingOneDirectoryTwiceStartsOneInstance) {
  const std::string dir = mkdir("twice");
  st->put(specNew(dir));
  st->put(specNew(dir));
  const auto listed = st->jobs(serveStop);
  for (const Spec& s : *listed) d->start(s);
  EXPECT_EQ(d->held().size(), 1u);
  EXPECT_EQ(logged("an instance already cleans this directory, leaving it"), 1u);
}

#if !defined(_WIN32)
TEST_F(RegistryTest, AStoredJobOnARefusedDirectoryLoadsKeptButSaysItSweepsNothing) {
  // Stored before such directories were refused: it stays in the store and
  // the panel, and the operator is told once, at start, what to do.
  st->put(specNew("/etc"));
  const std::string fine = mkdir("fine");
  st->put(specNew(fine));
  const auto stored = st->jobs(serveStop);
  for (const Spec& s : *stored) d->start(s);
  EXPECT_EQ(d->held().size(), 2u);
  EXPECT_TRUE(st->job("/etc").has_value());
  const auto refused = cap->withMessage("the job's directory is refused, it sweeps nothing");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, tressle::kError);
  EXPECT_EQ(refused[0]["dir"], "/etc");
  EXPECT_EQ(refused[0]["err"], "refusing to clean a system directory: /etc lies in /etc");
  EXPECT_FALSE(refused[0]["guidance"].empty());
}
#endif

TEST_F(RegistryTest, StatusesSortByBytesAndShowTheHomeAsTilde) {
  EXPECT_TRUE(d->statuses().empty());
#if defined(_WIN32)
  const char* kHome = "USERPROFILE";
#else
  const char* kHome = "HOME";
#endif
  const char* oldHome = std::getenv(kHome);
  const std::string keep = oldHome ? oldHome : "";
  corvane::testing::EnvSet(kHome, (root + corvane::kPathSeparator).c_str());
  for (const std::string rel : {"a", "B", "b/c"}) ASSERT_TRUE(d->jobAdd(mkdir(rel)).has_value());
  const auto list = d->statuses();
  if (oldHome) {
    corvane::testing::EnvSet(kHome, keep.c_str());
  } else {
    corvane::testing::EnvUnset(kHome);
  }
  const std::string sep(1, corvane::kPathSeparator);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].Path, root + sep + "B");
  EXPECT_EQ(list[0].Display, "~" + sep + "B");
#if defined(_WIN32)
  // Letter case is not told apart: b is B, and is shown as stored.
  EXPECT_EQ(list[1].Display, "~\\B\\c");
  EXPECT_EQ(list[2].Display, "~\\a");
#else
  EXPECT_EQ(list[1].Display, "~/a");
  EXPECT_EQ(list[2].Display, "~/b/c");
#endif
}

TEST_F(RegistryTest, LookupMatchesEverySpellingAndNamesTheMatchedFormWhenNoJobCleansIt) {
  const std::string dir = mkdir("real");
#if defined(_WIN32)
  // No links under wine: another spelling, in upper case and forward slashes.
  std::string other = dir;
  for (char& c : other) c = c == '\\' ? '/' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
#else
  const std::string other = root + "/link";
  std::filesystem::create_directory_symlink(dir, other);
#endif
  auto added = d->jobAdd(other);
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(*added, dir) << "stored under the link's target";
  for (const std::string& p : {dir, dir + "/", other + "/", root + "/real/../real"}) {
    auto in = d->lookup(p);
    ASSERT_TRUE(in.has_value()) << p;
    EXPECT_EQ((*in)->path, dir);
  }
  const std::string none = mkdir("none");
  EXPECT_EQ(d->jobRemove(none + "/").text(), "not a cleaned directory: " + none);
  EXPECT_EQ(d->lookup("").error().text(), "directory is required");

  // Deleted since it was added: still its job.
#if !defined(_WIN32)
  std::filesystem::remove(other);
#endif
  std::filesystem::remove(dir);
  EXPECT_TRUE(d->lookup(dir).has_value());
}

TEST_F(RegistryTest, SweepNowQueuesARunThatTheRunsListShows) {
  const std::string dir = mkdir("s");
  ASSERT_TRUE(d->jobAdd(dir).has_value());
  auto run = d->sweepNow(dir);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->Path, dir);
  auto list = d->runs(corvane::Stop(), dir);
  ASSERT_TRUE(list.has_value());
  ASSERT_FALSE(list->empty());
  EXPECT_EQ(list->back().ID, run->ID);
  EXPECT_EQ(d->runs(corvane::Stop(), mkdir("t")).error().text(), "not a cleaned directory: " + mkdir("t"));
}

TEST_F(RegistryTest, ChangesRacingARemoveLeaveStoreAndRegistryAgreeingAfterARestart) {
  // Each round adds a directory, then runs a change and a remove of it at
  // once. Whatever order they take, the store holds the job exactly when the
  // registry does, so a new daemon over the same store starts the same jobs.
  struct {
    std::string name;
    std::function<void(Daemon&, const std::string&)> change;
    bool removed;  // the job is always gone at the end
  } cases[] = {
      {"enable", [](Daemon& dm, const std::string& dir) { (void)dm.enabledSet(dir, true); }, true},
      {"settings", [](Daemon& dm, const std::string& dir) { (void)dm.settingsSet(dir, {{"every", "PT2H"}}); },
       true},
      {"add again", [](Daemon& dm, const std::string& dir) { (void)dm.jobAdd(dir); }, false},
  };
  for (const auto& c : cases) {
    std::vector<std::string> dirs;
    for (int i = 0; i < 200; ++i) {
      const std::string dir = mkdir(c.name + "/" + std::to_string(i));
      dirs.push_back(dir);
      ASSERT_TRUE(d->jobAdd(dir).has_value());
      startGate go(2);
      std::thread change([&] {
        go.arrive_and_wait();
        c.change(*d, dir);
      });
      go.arrive_and_wait();
      const corvane::Error removed = d->jobRemove(dir);
      change.join();
      if (c.removed) {
        EXPECT_FALSE(removed) << dir;
      }
    }
    std::set<std::string> registered;
    for (const auto& in : d->held()) registered.insert(in->path);
    for (const std::string& dir : dirs) {
      EXPECT_EQ(st->job(dir).has_value(), registered.contains(dir)) << c.name << ": " << dir;
      if (c.removed) {
        EXPECT_FALSE(st->job(dir).has_value()) << c.name << ": the job came back: " << dir;
      }
    }

    // A restart: a new daemon over the same store starts what it lists.
    corvane::Stop again;
    auto restarted = newDaemon(again, "127.0.0.1:7789", st, "");
    const auto listed = st->jobs(again);
    ASSERT_TRUE(listed.has_value());
    for (const Spec& s : *listed) restarted->start(s);
    std::set<std::string> started;
    for (const auto& in : restarted->held()) started.insert(in->path);
    EXPECT_EQ(started, registered) << c.name;
    for (const auto& in : restarted->held()) {
      EXPECT_FALSE(in->specCurrent().Enabled) << c.name << ": " << in->path << " came back enabled";
    }
    restarted.reset();
    for (const std::string& dir : registered) ASSERT_FALSE(d->jobRemove(dir));
  }
}

// ---- Serve ---------------------------------------------------------------

TEST(ServeChecks, PortsAndListenAddresses) {
  struct {
    int64_t port;
    bool ok;
  } ports[] = {{0, false}, {1, true}, {7789, true}, {65535, true}, {65536, false}, {-1, false}};
  for (const auto& c : ports) {
    const auto e = portValidate(c.port);
    EXPECT_EQ(e.ok(), c.ok) << c.port;
    if (!c.ok) {
      EXPECT_EQ(e.text(), "port " + std::to_string(c.port) +
                              " is not a port to serve on: set VANTREL_PORT or --port to 1-65535");
    }
  }
  EXPECT_EQ(listenAddr("::1", 7789), "[::1]:7789");
  EXPECT_EQ(listenAddr("0.0.0.0", 7789), "0.0.0.0:7789");
  EXPECT_EQ(listenAddr("127.0.0.1", 1), "127.0.0.1:1");
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = tressle::Default();
    tressle::SetDefault(CaptureLogger(cap));
  }
  void TearDown() override { tressle::SetDefault(saved); }

  // Serve on its own thread against the stand-in ClickHouse server, which
  // knows no jobs and no runs.
  std::future<corvane::Error> serve(const std::string& host, int64_t port) {
    return std::async(std::launch::async, [this, host, port] {
      return serveAt(stop, host, port, "db", "wo", "ro", kPanelToken, clickhouse.url());
    });
  }
  bool serving() {
    return eventually([&] { return !cap->withMessage("serving the control panel").empty(); });
  }
  // The messages logged so far, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const auto& r : cap->records()) out.push_back(r.message);
    return out;
  }

  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  testing::fakeServer clickhouse;
  corvane::Stop stop;
  tressle::Logger saved;
};

TEST_F(ServeTest, RefusesBeforeTheStoreIsContacted) {
  auto e = serveAt(stop, "127.0.0.1", 0, "db", "", "ro", kPanelToken, clickhouse.url());
  EXPECT_EQ(e.text(), "VANTREL_LOGS_WO_PASSWORD is not set, and the daemon ships its log as logs_vantrel_wo with it");
  e = serveAt(stop, "127.0.0.1", 65536, "db", "wo", "ro", kPanelToken, clickhouse.url());
  EXPECT_EQ(e.text(), "port 65536 is not a port to serve on: set VANTREL_PORT or --port to 1-65535");
  e = serveAt(stop, "127.0.0.1", 7789, "", "wo", "ro", kPanelToken, clickhouse.url());
  EXPECT_TRUE(e.text().starts_with("VANTREL_DB_PASSWORD is not set")) << e.text();
  EXPECT_TRUE(clickhouse.requests().empty());
}

TEST_F(ServeTest, AStoreThatFailsEndsServeWithItsError) {
  clickhouse.answer(500, "Code: 516. DB::Exception: vantrel_app: Authentication failed");
  auto e = serveAt(stop, "127.0.0.1", FreePort(), "db", "wo", "ro", kPanelToken, clickhouse.url());
  EXPECT_TRUE(e.text().starts_with("read jobs: ")) << e.text();
  EXPECT_EQ(cap->withMessage("daemon stopped").size(), 0u) << "nothing had started";
}

TEST_F(ServeTest, APortAlreadyTakenStillStopsInOrderAndFails) {
  // Held by a socket that allows sharing the port, as some servers do (on
  // Windows, SO_REUSEADDR alone lets another socket take the port): the
  // daemon must still not bind beside it.
  ASSERT_TRUE(corvane::testing::socketsReady());
  const corvane::testing::socketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_TRUE(corvane::testing::socketOk(fd));
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
#if !defined(_WIN32)
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
#endif
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  auto e = serveAt(stop, "127.0.0.1", port, "db", "wo", "ro", kPanelToken, clickhouse.url());
  corvane::testing::socketClose(fd);
  EXPECT_EQ(e.text(), "serve 127.0.0.1:" + std::to_string(port) + ": address already in use");
  const auto ms = messages();
  const auto stopped = std::find(ms.begin(), ms.end(), "daemon stopped");
  ASSERT_NE(stopped, ms.end());
  EXPECT_NE(std::find(stopped, ms.end(), "daemon done"), ms.end());
  EXPECT_EQ(std::find(ms.begin(), ms.end(), "serving the control panel"), ms.end());
}

TEST_F(ServeTest, ASecondDaemonOnTheSamePortFails) {
  const int port = FreePort();
  auto first = serve("127.0.0.1", port);
  ASSERT_TRUE(serving());
  corvane::Stop other;
  auto e = serveAt(other, "127.0.0.1", port, "db", "wo", "ro", kPanelToken, clickhouse.url());
  EXPECT_EQ(e.text(), "serve 127.0.0.1:" + std::to_string(port) + ": address already in use");
  stop.Raise();
  EXPECT_FALSE(first.get());
}

TEST_F(ServeTest, StopSignalEndsServeWithoutAnError) {
  const int port = FreePort();
  auto done = serve("127.0.0.1", port);
  ASSERT_TRUE(serving());
  const auto rec = cap->withMessage("serving the control panel");
  EXPECT_EQ(rec[0]["addr"], "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(rec[0]["url"], "http://127.0.0.1:" + std::to_string(port));
  httplib::Client c("127.0.0.1", port);
  c.set_bearer_token_auth(kPanelToken);
  auto res = c.Get("/api/jobs");
  ASSERT_TRUE(res) << "the panel answers while the daemon runs";
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(rec[0]["open"], "vantrel url prints the address with the panel's token");

  stop.Raise();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(cap->withMessage("daemon cancelled, stopping").size(), 1u);
  EXPECT_EQ(cap->withMessage("daemon stopped").size(), 1u);
  EXPECT_TRUE(cap->withMessage("http server did not shut down cleanly").empty());
  EXPECT_FALSE(httplib::Client("127.0.0.1", port).Get("/api/jobs")) << "nothing listens after Serve";
}

TEST_F(ServeTest, StopRaisedBeforeTheServerRunsStillStopsIt) {
  // Raised once the store has answered everything at start and before the
  // server is made, so the stop reaches a server that does not run yet
  // (raised during a store request, it would fail that request instead).
  cap->onRecord([&](const testing::Logged& l) {
    if (l.message == "starting this machine's jobs") stop.Raise();
  });
  auto done = serve("127.0.0.1", FreePort());
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_TRUE(cap->withMessage("http server did not shut down cleanly").empty());
}

TEST_F(ServeTest, ARequestOutlastingTheGracePeriodIsDroppedWithAnErrorRecord) {
  const int port = FreePort();
  auto done = serve("127.0.0.1", port);
  ASSERT_TRUE(serving());
  // A request whose body comes a byte at a time holds its request thread
  // in the body's read for as long as the client goes on; the leave to send
  // the body shows the request has reached its route.
  corvane::testing::Conn conn(port);
  ASSERT_TRUE(conn.ok());
  ASSERT_TRUE(conn.send("POST /api/add HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + std::string(kPanelToken) +
                        "\r\nExpect: 100-continue\r\nContent-Length: 1000\r\n\r\n"));
  char buf[64] = {};
  ASSERT_GT(conn.receive(buf, sizeof buf - 1), 0);
  ASSERT_TRUE(std::string(buf).starts_with("HTTP/1.1 100 ")) << buf;
  std::atomic<bool> stopped{false};
  std::thread trickle([&] {
    for (int i = 0; i < 1000 && !stopped; ++i) {
      if (!conn.send("x")) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  stop.Raise();
  const corvane::Error err = done.get();
  stopped = true;
  trickle.join();
  conn.close();
  EXPECT_FALSE(err);
  const auto rec = cap->withMessage("http server did not shut down cleanly");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["guidance"], "requests still in flight after the grace period were dropped; nothing else is lost");
  EXPECT_FALSE(rec[0]["err"].empty());
  // The held request ended, its connection cut, before Serve returned:
  // nothing of the server runs on while the program ends.
  const auto ms = messages();
  const auto failed = std::find(ms.begin(), ms.end(), "request failed");
  const auto stoppedAt = std::find(ms.begin(), ms.end(), "daemon stopped");
  ASSERT_NE(stoppedAt, ms.end());
  EXPECT_LT(std::distance(ms.begin(), failed), std::distance(ms.begin(), stoppedAt))
      << "the held request was still running when Serve returned";
}

#if !defined(_WIN32)
// Signals sent to this process. On Windows the console's control events
// stand for them, and a test run has no console to raise them in; the
// smoke test of the program stops it with Ctrl-C's signal under wine.
TEST_F(ServeTest, TerminationSignalEndsServeWithoutAnError) {
  auto done = serve("127.0.0.1", FreePort());
  ASSERT_TRUE(serving());
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(done.get());
  const auto rec = cap->withMessage("daemon interrupted, stopping");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["signal"], std::to_string(SIGTERM));
}

// One enabled job, as the store lists it.
std::string jobRowOf(const std::string& dir) {
  return "{\"host\":\"h\",\"path\":\"" + dir +
         "\",\"includes\":null,\"excludes\":null,\"archive_after\":0,\"delete_after\":2592000000000000,"
         "\"period\":3600000000000,\"modtime\":false,\"enabled\":true,\"updated_at\":\"2026-01-01T00:00:00Z\"}\n";
}

bool statementHas(const testing::seenRequest& r, const std::string& what) {
  return r.param("query").find(what) != std::string::npos || r.body.find(what) != std::string::npos;
}

TEST_F(ServeTest, ASignalWhileTheStoreHoldsTheStartCutsItShortAndStartsNoJob) {
  frandle::walk::testing::TempDir tmp;
  const std::string dir = *corvane::PathResolve(tmp.path());
  // The store lists one enabled job and then never answers the question for
  // unfinished runs (until the test ends).
  clickhouse.answer([&](const testing::seenRequest& r, httplib::Response& w) {
    if (statementHas(r, "FROM jobs")) return w.set_content(jobRowOf(dir), "text/plain");
    if (statementHas(r, "FROM runs")) clickhouse.release.Wait();
  });
  auto done = serve("127.0.0.1", FreePort());
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : clickhouse.requests()) {
      if (statementHas(r, "FROM runs")) return true;
    }
    return false;
  }));
  ASSERT_EQ(::kill(::getpid(), SIGINT), 0);
  const corvane::Error e = done.get();
  EXPECT_EQ(e.text(), "interrupted while starting: no job was started");
  EXPECT_EQ(cap->withMessage("daemon stopped").size(), 1u);
  EXPECT_TRUE(cap->withMessage("instance started").empty());
  for (const auto& r : clickhouse.requests()) EXPECT_FALSE(statementHas(r, "INSERT")) << r.body;
}

TEST_F(ServeTest, ASecondSignalWhileStoppingEndsAtOnceNamingWhatStillRuns) {
  struct {
    int first, second, status;
  } cases[] = {{SIGINT, SIGINT, 130}, {SIGTERM, SIGINT, 130}, {SIGINT, SIGTERM, 143}, {SIGTERM, SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE("signals " + std::to_string(c.first) + ", " + std::to_string(c.second));
    frandle::walk::testing::TempDir tmp;
    const std::string dir = *corvane::PathResolve(tmp.path());
    cap = std::make_shared<Capture>();
    tressle::SetDefault(CaptureLogger(cap));
    // The job sweeps at once; the save of its running run is held, so its
    // task is still running when the daemon stops.
    const corvane::Stop hold = clickhouse.release.Child();
    clickhouse.answer([&, hold](const testing::seenRequest& r, httplib::Response& w) {
      if (statementHas(r, "FROM jobs")) return w.set_content(jobRowOf(dir), "text/plain");
      if (statementHas(r, "\"state\":\"running\"")) hold.Wait();
    });
    std::atomic<int> exited{0};
    serveExitSet([&, hold](int status) {
      exited = status;
      hold.Raise();
    });
    const size_t before = clickhouse.requests().size();  // those of the cases before
    auto done = serve("127.0.0.1", FreePort());
    ASSERT_TRUE(eventually([&] {
      const auto seen = clickhouse.requests();
      for (size_t i = before; i < seen.size(); ++i) {
        if (statementHas(seen[i], "\"state\":\"running\"")) return true;
      }
      return false;
    }));
    ASSERT_EQ(::kill(::getpid(), c.first), 0);
    ASSERT_TRUE(eventually([&] { return !cap->withMessage("daemon interrupted, stopping").empty(); }));
    EXPECT_EQ(exited, 0) << "the first signal only stops";
    ASSERT_EQ(::kill(::getpid(), c.second), 0);
    const corvane::Error err = done.get();
    EXPECT_FALSE(err) << err.text();
    serveExitSet([](int status) { ::_exit(status); });

    EXPECT_EQ(exited, c.status);
    const auto rec = cap->withMessage("stopping cut short by a second signal");
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].level, tressle::kError);
    EXPECT_EQ(rec[0]["signal"], std::to_string(c.second));
    // The panel's server may still be ending too.
    EXPECT_TRUE(rec[0]["running"].starts_with("job " + dir)) << rec[0]["running"];
    EXPECT_FALSE(rec[0]["guidance"].empty());
    // Named while the job's task still ran: before its end.
    const auto ms = messages();
    const auto cut = std::find(ms.begin(), ms.end(), "stopping cut short by a second signal");
    EXPECT_NE(std::find(cut, ms.end(), "instance stopped"), ms.end());
  }
}
#endif

TEST_F(ServeTest, ListensOnIPv6Loopback) {
  const int port = FreePort(AF_INET6);
  if (port < 0) GTEST_SKIP() << "no IPv6 loopback here";
  auto done = serve("::1", port);
  ASSERT_TRUE(serving());
  EXPECT_EQ(cap->withMessage("serving the control panel")[0]["addr"], "[::1]:" + std::to_string(port));
  EXPECT_TRUE(httplib::Client("::1", port).Get("/api/jobs"));
  stop.Raise();
  EXPECT_FALSE(done.get());
}

}  // namespace
}  // namespace vantrel::daemon
