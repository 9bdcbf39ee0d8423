// The store and the log search end to end, against the local store server
// started on a free port with a data directory of its own.
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "corvane/child_testing.h"
#include "corvane/socket_testing.h"
#include "corvane/env_testing.h"
#include "corvane/http.h"
#include "internal/daemon/jobs_capture_test.h"
#include "internal/daemon/logs.h"
#include "internal/daemon/store.h"

namespace vantrel::daemon {
namespace {

using corvane::Stop;
using corvane::Time;
using testing::DefaultCapture;
namespace fs = std::filesystem;

// Each password goes to the server through its environment at start and then signs one kind of
// request here: the first the job and run store's, the second logsInsert's, the third the log
// searches'.
constexpr char kDBPassword[] = "db-pw-for-tests";
constexpr char kWOPassword[] = "wo-pw-for-tests";
constexpr char kROPassword[] = "ro-pw-for-tests";

// The store server as a child process, for the whole suite.
class storeServer : public ::testing::Test {
 public:
  // Runs once before the first test, so all tests of the suite share one server and one data
  // directory and have to keep apart by host name. A failed ASSERT or FAIL only leaves this
  // function, which is why SetUp looks at the server again.
  static void SetUpTestSuite() {
#ifdef VANTREL_STORE_BIN
    dir_ = std::make_unique<corvane::testing::ScratchDir>("vantrel-store-test-");
    // The port has to be known before the arguments are built, since the server is told where to
    // listen and url() later builds every address from the same number.
    port_ = corvane::testing::FreePort();
    ASSERT_GT(port_, 0);
    const std::string listen = "127.0.0.1:" + std::to_string(port_);
    const std::string data = (dir_->path / "data").string();
    std::vector<std::string> args = {VANTREL_STORE_BIN, "--listen", listen, "--data", data,
                                     "--loglevel", "warn", "--no-color"};
    std::vector<std::string> env = {std::string("VANTREL_DB_PASSWORD=") + kDBPassword,
                                    std::string("VANTREL_LOGS_WO_PASSWORD=") + kWOPassword,
                                    std::string("VANTREL_LOGS_RO_PASSWORD=") + kROPassword};
#if defined(_WIN32)
    // Winsock needs the system's directory.
    if (const char* root = std::getenv("SystemRoot")) env.push_back(std::string("SystemRoot=") + root);
#else
    env.push_back("PATH=/usr/bin:/bin");
#endif
    server_ = std::make_unique<corvane::testing::Child>();
    // Its own working directory, so that no .env of the tree is read.
    ASSERT_TRUE(server_->start(args, env, dir_->path.string(), (dir_->path / "store.log").string()))
        << "the store server cannot be started";
    // start returns before the server listens, so the port is tried every 20 milliseconds for up
    // to 20 seconds. The steady clock keeps the limit right when the wall clock is set meanwhile.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!corvane::testing::Accepts(port_)) {
      // A server that has already ended will never listen, so this fails at once with its log
      // instead of waiting out the 20 seconds. The pointer is cleared so that SetUp and
      // TearDownTestSuite see that there is no server.
      if (!server_->running()) {
        server_.reset();
        FAIL() << "the store server ended at start:\n" << storeLog();
      }
      if (std::chrono::steady_clock::now() > until) FAIL() << "the store server never listened:\n" << storeLog();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
#endif
  }

  static void TearDownTestSuite() {
    // The server lets open keep-alive connections run out before it stops,
    // and the log search's client keeps its connections for the life of the
    // process; the data is thrown away, so do not wait long.
    if (server_) server_->stop(std::chrono::seconds(2));
    // The server goes before the directory, because its data and its log file lie in there.
    server_.reset();
    dir_.reset();
  }

 protected:
  // Runs, not gtest's Test::Run.
  using Run = vantrel::daemon::Run;

  // Without a server in the build each test is skipped before its body runs. Otherwise a server
  // that died during an earlier test is reported as such here, not as a puzzling request error
  // later on.
  void SetUp() override {
#ifndef VANTREL_STORE_BIN
    GTEST_SKIP() << "the local store server is not part of this build";
#endif
    ASSERT_TRUE(server_ && server_->running()) << "no store server";
  }

  // Gives an empty text when the log cannot be opened. It reads through dir_, so it may only be
  // called between the set-up and the tear-down of the suite.
  static std::string storeLog() {
    std::ifstream in(dir_->path / "store.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static std::string url() { return "http://127.0.0.1:" + std::to_string(port_); }
  // A store of its own per test: every test uses a host of its own.
  static clickhouseStore storeOf(const std::string& host) {
    // The returned store is built directly in the caller's variable, so its const members and
    // self-locking row versions need no copy or move. It starts with no row versions known,
    // whatever other tests have written.
    return clickhouseStore(host, kDBPassword, url());
  }

  // Ships log lines the way the sink does, as logs_vantrel_wo.
  static void logsInsert(const std::string& lines) {
    corvane::http::Client c;
    // The statement travels in the query string and the lines are the whole body, so each line has
    // to be a complete JSON object.
    corvane::http::Request req{
        .method = "POST",
        .url = url() + "/?" + corvane::http::EncodeQuery({{"database", "logs"},
                                                          {"query", "INSERT INTO vantrel FORMAT JSONEachRow"}}),
        .headers = {{"X-ClickHouse-User", "logs_vantrel_wo"}, {"X-ClickHouse-Key", kWOPassword}},
        .body = lines};
    auto resp = c.Do(req, Stop());
    // These checks leave only this helper when they fail; the calling test is marked failed but
    // goes on. On a refused insert the body is printed because it holds the server's answer.
    ASSERT_TRUE(resp) << resp.error().text();
    ASSERT_EQ(resp->status, 200) << resp->body;
  }

  // gtest makes a new fixture object for each test, so what the tests share has to be static.
  static inline std::unique_ptr<corvane::testing::Child> server_;
  static inline int port_ = 0;
  static inline std::unique_ptr<corvane::testing::ScratchDir> dir_;
};

// Only the two given fields differ from what specNew sets, so a test can compare the rest with the
// Spec it wrote.
Spec specOf(const std::string& path, bool enabled, corvane::Duration period) {
  Spec s = specNew(path);
  s.Enabled = enabled;
  s.Period = period;
  return s;
}

// The same job is put twice, first disabled with one hour, then enabled with five minutes. Two
// jobs in the list, not three, and the values of the second put show that older rows are hidden
// and that the other host's job does not leak in.
TEST_F(storeServer, JobsReadAsTheirNewestRowScopedByHost) {
  auto st = storeOf("host-jobs");
  auto other = storeOf("host-jobs-other");
  // Backslashes in the path and a tab in a pattern are characters that both the JSON row and the
  // escaped statement parameters must carry unchanged.
  Spec a = specOf("C:\\data\\a", false, std::chrono::hours(1));
  a.Includes = std::vector<std::string>{"*.log", "x\ty"};
  ASSERT_FALSE(st.jobPut(Stop(), a));
  a.Enabled = true;
  a.Period = std::chrono::minutes(5);
  ASSERT_FALSE(st.jobPut(Stop(), a));
  ASSERT_FALSE(st.jobPut(Stop(), specOf("/b", false, std::chrono::hours(2))));
  ASSERT_FALSE(other.jobPut(Stop(), specOf("/elsewhere", true, std::chrono::hours(3))));

  auto jobs = st.jobs(Stop());
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 2u);
  // The order is by path and not by time of writing: '/' sorts before 'C', so the job written last
  // comes first.
  EXPECT_EQ((*jobs)[0].Path, "/b");
  const Spec& got = (*jobs)[1];
  EXPECT_EQ(got.Path, "C:\\data\\a");
  EXPECT_TRUE(got.Enabled);
  EXPECT_EQ(got.Period, std::chrono::minutes(5));
  EXPECT_EQ(patternsOf(got.Includes), (std::vector<std::string>{"*.log", "x\ty"}));
  EXPECT_TRUE(patternsOf(got.Excludes).empty());
  EXPECT_EQ(got.DeleteAfter, a.DeleteAfter);
  EXPECT_EQ(got.Modtime, a.Modtime);

  // "/elsewhere" is held only by the other host, and "C:" is merely the beginning of a held path,
  // so both must give false: host and whole path have to match.
  for (auto [dir, want] : {std::pair{"C:\\data\\a", true}, {"/b", true}, {"/elsewhere", false}, {"C:", false}}) {
    auto held = st.jobHeld(Stop(), dir);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(*held, want) << dir;
  }
}

TEST_F(storeServer, DroppedJobIsNoLongerHeldWhileItsRunsRemain) {
  auto st = storeOf("host-drop");
  auto other = storeOf("host-drop-other");
  ASSERT_FALSE(st.jobPut(Stop(), specNew("/gone")));
  // The second put leaves two rows for one job. A drop that removed only the newest would let the
  // older one show through and the job would still be held.
  ASSERT_FALSE(st.jobPut(Stop(), specNew("/gone")));
  ASSERT_FALSE(other.jobPut(Stop(), specNew("/gone")));
  Run r = newRun("/gone", Time());
  ASSERT_FALSE(st.save(Stop(), r));

  ASSERT_FALSE(st.jobDrop(Stop(), "/gone"));
  auto held = st.jobHeld(Stop(), "/gone");
  ASSERT_TRUE(held);
  EXPECT_FALSE(*held);
  auto runs = st.runs(Stop(), "/gone", 100);
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].ID, r.ID);
  // Another machine's job of the same directory stays.
  auto theirs = other.jobHeld(Stop(), "/gone");
  ASSERT_TRUE(theirs);
  EXPECT_TRUE(*theirs);
}

// One run is saved three times under one ID, as queued, running and done, and must come back as a
// single entry with the last values.
TEST_F(storeServer, RunIsListedOnceInItsLastState) {
  auto st = storeOf("host-runs");
  Run r = newRun("/r", Time());
  ASSERT_FALSE(st.save(Stop(), r));
  r.State = RunState::Running;
  r.Started = Time::Now();
  ASSERT_FALSE(st.save(Stop(), r));
  r.State = RunState::Done;
  // Three milliseconds ahead keeps Ended apart from Started, so that a mix-up of the two columns
  // would show in the comparisons below.
  r.Ended = Time::Now().Add(std::chrono::milliseconds(3));
  // 1LL << 40 is 1099511627776, which does not fit in 32 bits, so a narrower type anywhere on the
  // way to the server and back would change it.
  r.Tally = Tally{.Seen = 10, .Matched = 8, .Archived = 2, .ArchivedBytes = 4096, .Deleted = 3,
                  .DeletedBytes = 1LL << 40, .DirsRemoved = 1, .Failures = 1};
  ASSERT_FALSE(st.save(Stop(), r));
  // Made from the first run's Queued; the checks below rely on this run being the newer of the
  // two, as the list is newest first.
  Run never = newRun("/r", r.Queued);
  ASSERT_FALSE(st.save(Stop(), never));

  auto runs = st.runs(Stop(), "/r", 100);
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 2u);
  const Run& newest = (*runs)[0];
  EXPECT_EQ(newest.ID, never.ID);
  EXPECT_EQ(newest.State, RunState::Queued);
  // An unset time is stored as null and has to come back as the zero time, not as some early
  // instant.
  EXPECT_TRUE(newest.Started.IsZero());
  EXPECT_TRUE(newest.Ended.IsZero());
  const Run& done = (*runs)[1];
  EXPECT_EQ(done.ID, r.ID);
  EXPECT_EQ(done.State, RunState::Done);
  EXPECT_EQ(done.Tally, r.Tally);
  // Times are compared in whole microseconds, so anything finer that the clock gave plays no part.
  EXPECT_EQ(done.Queued.UnixMicro(), r.Queued.UnixMicro());
  EXPECT_EQ(done.Started.UnixMicro(), r.Started.UnixMicro());
  EXPECT_EQ(done.Ended.UnixMicro(), r.Ended.UnixMicro());

  // Of the two runs only the one still queued is left; the other was queued and running in earlier
  // rows, which must not bring it back.
  auto left = st.unfinished(Stop());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].ID, never.ID);
}

TEST_F(storeServer, StartingDaemonFailsTheRunsLeftUnfinished) {
  auto st = storeOf("host-abandon");
  Run queued = newRun("/q", Time());
  Run running = newRun("/w", Time());
  running.State = RunState::Running;
  running.Started = Time::Now();
  // Made from the Queued of the first run so that it is listed as the newer one of "/q": below,
  // index 0 is this finished run and index 1 the abandoned one.
  Run done = newRun("/q", queued.Queued);
  done.State = RunState::Done;
  for (const Run& r : {queued, running, done}) ASSERT_FALSE(st.save(Stop(), r));

  // The capture has to exist before runsAbandon is called, since the counts are read from the
  // records it logs.
  DefaultCapture logs;
  ASSERT_FALSE(runsAbandon(Stop(), st));
  EXPECT_EQ(logs->withMessage("run abandoned by a previous daemon").size(), 2u);
  auto checked = logs->withMessage("checked for abandoned runs");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["abandoned"], "2");

  auto q = st.runs(Stop(), "/q", 10);
  auto w = st.runs(Stop(), "/w", 10);
  ASSERT_TRUE(q && w);
  ASSERT_EQ(q->size(), 2u);
  ASSERT_EQ(w->size(), 1u);
  const Run& fq = (*q)[1];
  const Run& fw = (*w)[0];
  for (const Run* r : {&fq, &fw}) {
    EXPECT_EQ(r->State, RunState::Failed);
    EXPECT_EQ(r->Err, "the daemon stopped before the run finished");
    EXPECT_FALSE(r->Ended.IsZero());
  }
  // Both runs carry the very same end time, which shows that it is taken once and not for each
  // run.
  EXPECT_EQ(fq.Ended.UnixMicro(), fw.Ended.UnixMicro());
  // A run that was still queued never started, and failing it must not invent a start; the running
  // one keeps the start it had.
  EXPECT_TRUE(fq.Started.IsZero());
  EXPECT_EQ(fw.Started.UnixMicro(), running.Started.UnixMicro());
  EXPECT_EQ((*q)[0].State, RunState::Done);

  // The failed runs no longer count as unfinished, so a second pass finds none. The capture still
  // holds the records of the first pass, hence back() for the newest.
  ASSERT_FALSE(runsAbandon(Stop(), st));
  EXPECT_EQ(logs->withMessage("checked for abandoned runs").back()["abandoned"], "0");
}

TEST_F(storeServer, RunsGivesTheNewestUpToItsLimit) {
  auto st = storeOf("host-limit");
  const Time base = Time::FromUnix(1760000000, 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 250; ++i) {
    Run r = newRun("/many", Time());
    // Fixed times one second apart replace the clock's, so the expected order does not depend on
    // how fast the runs are made.
    r.Queued = base.Add(std::chrono::seconds(i));
    ids.push_back(r.ID);
    ASSERT_FALSE(st.save(Stop(), r));
  }
  auto runs = st.runs(Stop(), "/many", 100);
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 100u);
  for (int k = 0; k < 100; ++k) {
    // ids is oldest first and the answer newest first: k = 0 is the run at base + 249 s, and k =
    // 99 is ids[150], the last within the limit.
    EXPECT_EQ((*runs)[k].ID, ids[249 - k]) << k;
  }
}

TEST_F(storeServer, WrongPasswordIsRefused) {
  clickhouseStore st("host-pw", "not-the-password", url());
  auto jobs = st.jobs(Stop());
  ASSERT_FALSE(jobs);
  // rfind with position 0 tests only the beginning of the text, so the status and the server's own
  // words after it may vary.
  EXPECT_EQ(jobs.error().text().rfind("read jobs: clickhouse returned ", 0), 0u) << jobs.error().text();
  auto logs = logsSearch(Stop(), "wrong", {.host = "host-pw", .limit = 10}, url());
  ASSERT_FALSE(logs);
  EXPECT_EQ(logs.error().text().rfind("log search: http ", 0), 0u) << logs.error().text();
}

TEST_F(storeServer, LogSearchPagesAndSeparatesOwners) {
  // Records of the daemon itself, of two jobs, and of runs of one job; the
  // times are distinct microseconds far in the past of other tests' rows.
  const Time t0 = Time::FromUnix(1750000000, 0, 3600);
  // The process ID in the names keeps these records apart from those of another process.
  const std::string kHost = "box-" + std::to_string(::getpid());
  // Builds one log line at t0 + i microseconds. An empty host means this test's own, "-" leaves
  // the key out, and an empty message becomes "record i". The parts are joined without escaping,
  // so attrs must already be valid JSON and the other texts free of quotes and backslashes.
  auto line = [&](int i, const std::string& attrs, const std::string& host = "", const std::string& level = "INFO",
                  const std::string& message = "") {
    return "{\"ts\":\"" + corvane::FormatRFC3339Fixed(t0.Add(std::chrono::microseconds(i)), 6) + "\",\"level\":\"" +
           level + "\",\"log\":\"" + (message.empty() ? "record " + std::to_string(i) : message) +
           "\",\"attrs\":" + attrs + ",\"scope\":\"s" + std::to_string(i) + "\"" +
           (host == "-" ? "" : ",\"host\":\"" + (host.empty() ? kHost : host) + "\"") + "}\n";
  };
  const std::string jobDir = "/srv/search-" + std::to_string(::getpid());
  const std::string winDir = "C:\\search\\" + std::to_string(::getpid());
  std::string body;
  body += line(1, "{\"source\":\"a:1\"}");
  // Has a path but no dir, so it belongs to the daemon itself and not to a job.
  body += line(2, "{\"path\":\"own\",\"count\":3}");
  body += line(3, "{\"dir\":\"" + jobDir + "\",\"path\":\"a/b\",\"err\":\"busy\"}");
  body += line(4, "{\"dir\":\"" + jobDir + "\",\"run\":\"RUNA\"}");
  body += line(5, "{\"dir\":\"" + jobDir + "\",\"run\":\"RUNA\",\"path\":\"c\"}");
  body += line(6, "{\"dir\":\"" + jobDir + "\",\"run\":\"RUNB\"}");
  body += line(7, "{\"dir\":\"" + jobDir + "\"}");
  // The backslashes of this directory need escaping in JSON, so the attributes are made by the
  // library and not joined by hand.
  nlohmann::json winAttrs = {{"dir", winDir}};
  body += line(8, winAttrs.dump());
  // Another machine's records, and one from before records carried their
  // machine, of the same directory and of none: never read here.
  body += line(9, "{\"dir\":\"" + jobDir + "\"}", "other-box");
  body += line(10, "{}", "other-box");
  body += line(11, "{\"dir\":\"" + jobDir + "\"}", "-");
  body += line(12, "{}", "-");
  logsInsert(body);

  // Gives the messages for easy comparison and the whole records beside them. An empty run means
  // any run and a before of 0 no upper bound; a failed search marks the test failed and gives
  // empty lists.
  auto search = [&](const std::string& dir, const std::string& run, int64_t before, int64_t limit) {
    auto got =
        logsSearch(Stop(), kROPassword, {.host = kHost, .dir = dir, .run = run, .before = before, .limit = limit}, url());
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> logs;
    if (got) {
      for (const auto& r : *got) logs.push_back(r.Log);
    }
    return std::make_pair(logs, got ? *got : std::vector<Record>{});
  };
  auto [jobLogs, jobRecs] = search(jobDir, "", 0, 100);
  // Newest first, with and without a run. Records 9 and 11 name the same directory but not this
  // host, so they are missing.
  EXPECT_EQ(jobLogs, (std::vector<std::string>{"record 7", "record 6", "record 5", "record 4", "record 3"}));
  ASSERT_EQ(jobRecs.size(), 5u);
  // The path and the error come out of the attributes into fields of their own; the timestamp is
  // in microseconds, here t0 + 3.
  EXPECT_EQ(jobRecs[4], (Record{t0.UnixMicro() + 3, "INFO", "record 3", "s3", "a/b", "busy"}));
  EXPECT_EQ(search(jobDir, "RUNA", 0, 100).first, (std::vector<std::string>{"record 5", "record 4"}));
  EXPECT_TRUE(search(jobDir, "NORUN", 0, 100).first.empty());
  EXPECT_EQ(search(winDir, "", 0, 100).first, (std::vector<std::string>{"record 8"}));

  // The daemon's own records never include a job's; other tests may have
  // added records of their own, so look only at this test's.
  auto [own, ownRecs] = search("", "", t0.UnixMicro() + 100, 5000);
  std::vector<std::string> mine;
  for (size_t i = 0; i < own.size(); ++i) {
    // Records 1 to 12 lie strictly between t0 and t0 + 100 microseconds. Of those without a dir,
    // 10 and 12 lack this host, which leaves 2 and 1.
    if (ownRecs[i].Timestamp > t0.UnixMicro() && ownRecs[i].Timestamp < t0.UnixMicro() + 100) {
      mine.push_back(own[i]);
    }
  }
  EXPECT_EQ(mine, (std::vector<std::string>{"record 2", "record 1"}));

  // Pages of two, each older than the last one shown, give the whole list.
  std::vector<std::string> paged;
  int64_t before = 0;
  // Five records in pages of two give 7 6, then 5 4, then 3, and the fourth search is empty and
  // ends the loop. The bound of five stops a search that ignored before from going round for good.
  for (int page = 0; page < 5; ++page) {
    auto [logs, recs] = search(jobDir, "", before, 2);
    if (recs.empty()) break;
    EXPECT_LE(recs.size(), 2u);
    paged.insert(paged.end(), logs.begin(), logs.end());
    // Pages run newest first, so the last record is the oldest shown and the next page starts
    // below it.
    before = recs.back().Timestamp;
  }
  EXPECT_EQ(paged, jobLogs);
  // A record's own timestamp as before leaves it out.
  EXPECT_EQ(search(jobDir, "", t0.UnixMicro() + 5, 100).first,
            (std::vector<std::string>{"record 4", "record 3"}));
}

TEST_F(storeServer, LogSearchFiltersInsideTheQuerySoEveryPageIsFull) {
  const Time t0 = Time::FromUnix(1760000000, 0, 0);
  const std::string kHost = "filter-" + std::to_string(::getpid());
  const std::string dir = "/srv/filter-" + std::to_string(::getpid());
  struct Row {
    const char* level;
    const char* log;
    const char* path;
    const char* err;
  };
  // Ten rows a microsecond apart; texts with the characters a pattern or a
  // quoted literal would take for syntax.
  const Row rows[] = {
      {"DEBUG", "file kept", "keep/a.LOG", ""},    {"INFO", "file deleted", "x/100%_done", ""},
      {"WARN", "file left", "y/it's", "Busy"},     {"ERROR", "sweep failed", "", "disk FULL"},
      {"DUMP", "job found", "", ""},               {"INFO", "File Deleted", "z/b\\c", ""},
      {"DEBUG", "decided", "q/Ünïcode", ""},        {"INFO+2", "odd level", "", ""},
      {"INFO", "run started", "", ""},              {"WARN", "retry", "", "busy again"},
  };
  std::string body;
  // Row i is stamped t0 + i + 1, so the first is at t0 + 1 and the last at t0 + 10; the bounds in
  // the cases below count from this. Empty paths and errors are left out of the attributes
  // altogether.
  for (size_t i = 0; i < std::size(rows); ++i) {
    nlohmann::json attrs = {{"dir", dir}};
    if (*rows[i].path) attrs["path"] = rows[i].path;
    if (*rows[i].err) attrs["err"] = rows[i].err;
    nlohmann::json j = {{"ts", corvane::FormatRFC3339Fixed(t0.Add(std::chrono::microseconds(i + 1)), 6)},
                        {"level", rows[i].level}, {"log", rows[i].log}, {"attrs", attrs}, {"scope", "s"},
                        {"host", kHost}};
    body += j.dump() + "\n";
  }
  logsInsert(body);

  // Sets host and directory itself, so that a case names only the filter it is about.
  auto search = [&](logFilter f) {
    f.host = kHost;
    f.dir = dir;
    auto got = logsSearch(Stop(), kROPassword, f, url());
    EXPECT_TRUE(got) << got.error().text();
    std::vector<std::string> logs;
    if (got) {
      for (const auto& r : *got) logs.push_back(r.Log);
    }
    return logs;
  };
  using L = std::vector<std::string>;
  // In the first case the three newest rows are "retry", "run started" and "odd level"; limiting
  // before filtering would leave just "retry", while filtering first fills the page with three.
  // "INFO+2" shows up only under "dump". "%" and "_" must match themselves, hence only
  // "100%_done". With after set, the rows nearest the bound come first: t0 + 2 with limit 2 gives
  // rows 3 and 4, and both bounds are exclusive.
  struct {
    logFilter f;
    L want;
  } cases[] = {
      {{.limit = 3, .level = "warn"}, {"retry", "sweep failed", "file left"}},
      {{.limit = 100, .level = "error"}, {"sweep failed"}},
      {{.limit = 4, .level = "info"}, {"retry", "run started", "File Deleted", "sweep failed"}},
      {{.limit = 100, .level = "dump"},
       {"retry", "run started", "odd level", "decided", "File Deleted", "job found", "sweep failed", "file left",
        "file deleted", "file kept"}},
      // In the message, any case; in the path; in the error.
      {{.limit = 100, .text = "FILE DEL"}, {"File Deleted", "file deleted"}},
      {{.limit = 100, .text = ".log"}, {"file kept"}},
      {{.limit = 100, .text = "busy"}, {"retry", "file left"}},
      {{.limit = 100, .text = "%_"}, {"file deleted"}},
      {{.limit = 100, .text = "it's"}, {"file left"}},
      {{.limit = 100, .text = "b\\c"}, {"File Deleted"}},
      {{.limit = 100, .text = "%"}, {"file deleted"}},
      {{.limit = 100, .text = "_"}, {"file deleted"}},
      {{.limit = 100, .text = "no such text"}, {}},
      {{.limit = 100, .level = "warn", .text = "busy"}, {"retry", "file left"}},
      {{.limit = 100, .level = "error", .text = "busy"}, {}},
      {{.limit = 100, .level = "info", .text = "deleted"}, {"File Deleted", "file deleted"}},
      // Newer than `after`, oldest first; with `before`, a window.
      {{.after = t0.UnixMicro() + 7, .limit = 100}, {"odd level", "run started", "retry"}},
      {{.after = t0.UnixMicro() + 2, .limit = 2}, {"file left", "sweep failed"}},
      {{.before = t0.UnixMicro() + 6, .after = t0.UnixMicro() + 3, .limit = 100}, {"sweep failed", "job found"}},
      {{.after = t0.UnixMicro() + 1, .limit = 2, .level = "warn"}, {"file left", "sweep failed"}},
  };
  for (const auto& c : cases) {
    // The cases share one loop, so the trace tells which filter a failure belongs to.
    SCOPED_TRACE("level=" + c.f.level + " text=" + c.f.text + " after=" + std::to_string(c.f.after));
    EXPECT_EQ(search(c.f), c.want);
  }

  // Paging forward from the start, two at a time, gives every record once.
  L forward;
  // t0 itself is one microsecond before the first row, so nothing is skipped.
  int64_t after = t0.UnixMicro();
  for (int page = 0; page < 10; ++page) {
    auto got = logsSearch(Stop(), kROPassword, {.host = kHost, .dir = dir, .after = after, .limit = 2}, url());
    ASSERT_TRUE(got) << got.error().text();
    if (got->empty()) break;
    for (const auto& r : *got) forward.push_back(r.Log);
    // With after set the page runs oldest first, so its last record is the newest and the next
    // page starts above it. Ten rows make five full pages, and the sixth, empty one ends the loop.
    after = got->back().Timestamp;
  }
  EXPECT_EQ(forward.size(), 10u);
  EXPECT_EQ(forward.front(), "file kept");
  EXPECT_EQ(forward.back(), "retry");
}

}  // namespace
}  // namespace vantrel::daemon
