// The store's requests, answers and rows against a stand-in server, and the
// failing of abandoned runs against an in-memory run store.
#include "internal/daemon/store.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/daemon/jobs_capture_test.h"
#include "internal/daemon/run_testing.h"
#include "internal/daemon/store_testing.h"
#include "internal/daemon/store_values.h"

namespace vantrel::daemon {
namespace {

using corvane::Error;
using corvane::Stop;
using corvane::Time;
using testing::DefaultCapture;
using testing::fakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// storeFixture searches the log attributes of its tests for this exact text, so it has to be a
// string that no ordinary path, address or error message contains.
constexpr char kPassword[] = "s3cret-pw";

// The offset is in seconds east of UTC and changes the written text: at(1700000000, 250000000,
// 3600) is encoded as 2023-11-14T23:13:20.25+01:00.
Time at(int64_t sec, int64_t nsec = 0, int32_t offset = 0) { return Time::FromUnix(sec, nsec, offset); }

// Member order matters. The store takes srv.url() when it is built, so srv must come first, and
// since members are destroyed in reverse, the store is gone before the log capture and the server.
// Answers are set per test with srv.answer, and what the store sent is read back with
// srv.requests.
class storeFixture : public ::testing::Test {
 protected:
  fakeServer srv;
  DefaultCapture logs;
  clickhouseStore st{"box1", kPassword, srv.url(), std::chrono::seconds(5)};

  // No record of any test may carry the password.
  void TearDown() override {
    for (const auto& r : logs->records()) {
      // The leading :: is needed. Inside this namespace a plain testing means
      // vantrel::daemon::testing, which holds the helpers and not the gmock matchers.
      for (const auto& [k, v] : r.attrs) EXPECT_THAT(v, ::testing::Not(HasSubstr(kPassword))) << k;
    }
  }
};

// Backslashes and control characters have to be escaped in one pass. Were tabs replaced first and
// backslashes doubled afterwards, the backslash just added for a tab would be doubled too, and a
// real tab would look like a literal backslash and t. Quotes and braces stay as they are because
// the value travels as a parameter, apart from the statement.
TEST(paramEscape, DoublesBackslashesAndEscapesControlCharacters) {
  struct {
    std::string in, want;
  } cases[] = {
      {"C:\\data\\logs", "C:\\\\data\\\\logs"},
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {"\\t", "\\\\t"},  // a literal backslash and t stays two characters, escaped
      {"plain 'quoted' {x:String}", "plain 'quoted' {x:String}"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(paramEscape(c.in), c.want) << c.in;
}

// Values are split by nesting depth, and brackets or escaped quotes inside a string do not count
// towards it. The stray } after true comes out as a value of its own, not as an error, so that the
// decoder that gets it can refuse it.
TEST(valueReader, SplitsTheSameWhateverThePiecesAre) {
  const std::string stream =
      " {\"a\":\"}{\\\"[\",\"b\":[1,{\"c\":[]}]}\n\n[\"x]\"]\t\"s\\\\\" 42 true}{\"z\":1} 7";
  const std::vector<std::string> want = {"{\"a\":\"}{\\\"[\",\"b\":[1,{\"c\":[]}]}", "[\"x]\"]",
                                         "\"s\\\\\"", "42", "true", "}", "{\"z\":1}", "7"};
  // One-byte pieces are the hardest case: 42 arrives as 4 and then 2, so the reader must hold a
  // number back until a following byte shows that it has ended.
  for (size_t piece : {stream.size(), size_t{1}, size_t{3}}) {
    valueReader r;
    std::vector<std::string> got;
    for (size_t i = 0; i < stream.size(); i += piece) {
      r.feed(std::string_view(stream).substr(i, piece));
      while (true) {
        // The result has three outcomes: an error, an empty optional when more input is needed, or
        // the text of one complete value. One feed can complete several values, so the loop drains
        // the reader before the next piece.
        auto v = r.next();
        ASSERT_TRUE(v) << v.error().text();
        if (!*v) break;
        got.push_back(**v);
      }
    }
    // Nothing follows the final 7, so only finish can tell the reader that the number is complete.
    // Without it the last value of a stream might be left waiting.
    r.finish();
    auto last = r.next();
    ASSERT_TRUE(last);
    if (*last) got.push_back(**last);
    EXPECT_EQ(got, want) << "pieces of " << piece;
  }
  valueReader cut;
  cut.feed("{\"a\":1} {\"b\":");
  // After finish an incomplete value becomes an error instead of a request for more input. The
  // complete value before it is still handed out first.
  cut.finish();
  EXPECT_TRUE(cut.next().value());
  auto err = cut.next();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "unexpected end of JSON input");
}

// The path is encoded twice. paramEscape turns the tab into a backslash and t and doubles the
// other backslashes, then the form encoding turns each backslash into %5C. The server undoes only
// the form encoding, so param shows the first stage and target shows both.
TEST_F(storeFixture, SelectCarriesStatementParametersAndCredentials) {
  srv.answer(200, "");
  auto held = st.jobHeld(Stop(), "C:\\data\\logs\tx");
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_FALSE(*held);
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.param("database"), "vantrel");
  EXPECT_EQ(r.param("query"),
            "SELECT * FROM jobs FINAL WHERE host = {host:String} AND path = {path:String} FORMAT "
            "JSONEachRow");
  EXPECT_EQ(r.param("date_time_input_format"), "best_effort");
  EXPECT_EQ(r.param("date_time_output_format"), "iso");
  EXPECT_EQ(r.param("param_host"), "box1");
  EXPECT_EQ(r.param("param_path"), "C:\\\\data\\\\logs\\tx");
  // Escaped before the form encoding: each backslash arrives doubled.
  EXPECT_THAT(r.target, HasSubstr("param_path=C%3A%5C%5Cdata%5C%5Clogs%5Ctx"));
  EXPECT_THAT(r.target, StartsWith("/?"));
  // The six are the statement, the database, the two date settings and the two parameters. An
  // exact count also shows that the credentials travel in headers and not in the URL.
  EXPECT_EQ(r.query.size(), 6u);
  EXPECT_EQ(r.header("X-ClickHouse-User"), "vantrel_app");
  EXPECT_EQ(r.header("X-ClickHouse-Key"), kPassword);
  EXPECT_EQ(logs->withMessage("job looked up").size(), 1u);
}

// The caller passes a host of its own under the same key, and the store's must replace it;
// otherwise a select could read the rows of another machine.
TEST_F(storeFixture, SelectScopesByTheStoresHostWhateverTheCallerSays) {
  srv.answer(200, "");
  auto rows = rowsSelect<jobRow>(Stop(), st, "SELECT 1", {{"host", "elsewhere"}});
  ASSERT_TRUE(rows) << rows.error().text();
  EXPECT_EQ(srv.requests().at(0).param("param_host"), "box1");
}

TEST_F(storeFixture, InsertCarriesOnlyTheFixedKeysAndOneJSONLine) {
  srv.answer(200, "");
  Spec s = specNew("/srv/data");
  s.Excludes = std::vector<std::string>{"*.keep", "a\\b"};
  s.ArchiveAfter = std::chrono::hours(24);
  s.Modtime = true;
  s.Enabled = true;
  // Error and Result convert to bool in opposite ways: an Error is true when something failed, a
  // Result is true when it holds a value. Hence ASSERT_FALSE for writes and ASSERT_TRUE for reads.
  ASSERT_FALSE(st.jobPut(Stop(), s));
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.query.size(), 4u);
  EXPECT_EQ(r.param("query"), "INSERT INTO jobs FORMAT JSONEachRow");
  EXPECT_EQ(r.param("database"), "vantrel");
  EXPECT_EQ(r.param("date_time_input_format"), "best_effort");
  EXPECT_EQ(r.param("date_time_output_format"), "iso");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  // The first newline is also the last byte, so the row takes exactly one line, as JSONEachRow
  // input is laid out here.
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);
  // Durations are written in nanoseconds: 24 hours is 86400 s, or 86400000000000. The 30 days of
  // delete_after and the hour of period are not set above, so they come from specNew. An unset
  // list is written as null, and the comparison stops before updated_at, which depends on the
  // clock.
  EXPECT_THAT(r.body, StartsWith("{\"host\":\"box1\",\"path\":\"/srv/data\",\"includes\":null,"
                                 "\"excludes\":[\"*.keep\",\"a\\\\b\"],\"archive_after\":86400000000000,"
                                 "\"delete_after\":2592000000000000,\"period\":3600000000000,"
                                 "\"modtime\":true,\"keep_under\":0,\"enabled\":true,\"updated_at\":\""));
  auto written = logs->withMessage("job written");
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0]["path"], "/srv/data");
  EXPECT_EQ(written[0]["enabled"], "true");
}

TEST_F(storeFixture, UnstartedRunIsWrittenWithNullInstants) {
  srv.answer(200, "");
  // Run needs the daemon:: prefix, because test bodies are members of a class derived from
  // ::testing::Test, whose own Run would be found first.
  daemon::Run run{.ID = "ABCDEFGHIJKLMNOPQRSTUVWXYZ", .Path = "/p", .Queued = at(1700000000, 250000000, 3600)};
  ASSERT_FALSE(st.save(Stop(), run));
  const auto body = srv.requests().at(0).body;
  EXPECT_THAT(body, StartsWith("{\"host\":\"box1\",\"path\":\"/p\",\"id\":\"ABCDEFGHIJKLMNOPQRSTUVWXYZ\","
                               "\"state\":\"queued\",\"queued\":\"2023-11-14T23:13:20.25+01:00\","
                               "\"started\":null,\"ended\":null,\"error\":\"\",\"seen\":0,\"matched\":0,"
                               "\"archived\":0,\"archived_bytes\":0,\"deleted\":0,\"deleted_bytes\":0,"
                               "\"dirs_removed\":0,\"failures\":0,\"capped\":0,\"updated_at\":\""));
  // Read back, both stay unset; set ones come back as the same instants.
  auto row = runRowDecode(body);
  ASSERT_TRUE(row) << row.error().text();
  EXPECT_FALSE(row->Started);
  EXPECT_FALSE(row->Ended);
  // The 5 nanoseconds check that the text form keeps the full fraction of a second when a run is
  // written and read back.
  run.Started = at(1700000001, 5);
  run.Ended = at(1700000002);
  run.Tally.Capped = 6;
  auto again = runRowDecode(*rowEncode(rowFromRun("h", run)));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Capped, 6);
  EXPECT_TRUE(again->Started->Equal(run.Started));
  EXPECT_TRUE(again->Ended->Equal(run.Ended));
  EXPECT_TRUE(again->Queued.Equal(run.Queued));
}

// The first row has a column the decoder does not know, shard, and a null ended; the second leaves
// most columns out. Unknown columns are skipped, and null or absent ones leave the field at its
// zero value, so rows written with an older or newer set of columns still decode.
TEST_F(storeFixture, RowsDecodeInOrderIgnoringExtraColumns) {
  srv.answer(200,
             "{\"host\":\"box1\",\"path\":\"/a\",\"id\":\"R1\",\"state\":\"done\","
             "\"queued\":\"2026-01-02T03:04:05.123456Z\",\"started\":\"2026-01-02T03:04:06Z\","
             "\"ended\":null,\"error\":\"\",\"seen\":7,\"deleted_bytes\":9000000000,\"capped\":4,"
             "\"shard\":3,\"updated_at\":\"2026-01-02T03:04:07Z\"}\n"
             "{\"path\":\"/a\",\"id\":\"R0\",\"state\":\"failed\",\"queued\":\"2026-01-01T00:00:00Z\","
             "\"error\":\"boom\"}\n");
  auto runs = st.runs(Stop(), "/a", 100);
  ASSERT_TRUE(runs) << runs.error().text();
  ASSERT_EQ(runs->size(), 2u);
  const daemon::Run& a = (*runs)[0];
  EXPECT_EQ(a.ID, "R1");
  EXPECT_EQ(a.State, RunState::Done);
  EXPECT_EQ(a.Queued.UnixMicro(), Time::FromUnix(1767323045, 123456000).UnixMicro());
  EXPECT_FALSE(a.Started.IsZero());
  EXPECT_TRUE(a.Ended.IsZero());
  EXPECT_EQ(a.Tally.Seen, 7);
  // The value is above 4294967295, so it would not survive a 32-bit field anywhere between the
  // text and the tally.
  EXPECT_EQ(a.Tally.DeletedBytes, 9000000000);
  EXPECT_EQ(a.Tally.Capped, 4);
  EXPECT_EQ((*runs)[1].ID, "R0");
  EXPECT_EQ((*runs)[1].Tally.Capped, 0);  // a row from before the size cap
  EXPECT_EQ((*runs)[1].Err, "boom");
  EXPECT_TRUE((*runs)[1].Started.IsZero());
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.param("param_limit"), "100");
  EXPECT_EQ(r.param("param_path"), "/a");
}

TEST_F(storeFixture, EmptyAnswerGivesNoRows) {
  srv.answer(200, "");
  auto runs = st.unfinished(Stop());
  ASSERT_TRUE(runs) << runs.error().text();
  EXPECT_TRUE(runs->empty());
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.param("param_queued"), "queued");
  EXPECT_EQ(r.param("param_running"), "running");
}

// One bad row fails the whole read, even with good rows around it, and rows are counted from 1.
// The row cut short swallows the good line after it as a nested object and is still open at the
// end of the answer, so it too is reported as row 2.
TEST_F(storeFixture, StrictDecodingNamesTheRowThatFailed) {
  const std::string good = "{\"path\":\"/a\",\"period\":1000}\n";
  struct {
    std::string name, second;
  } cases[] = {
      {"quoted integer", "{\"path\":\"/b\",\"period\":\"1000\"}"},
      {"real number", "{\"path\":\"/b\",\"period\":1.5}"},
      {"number for a text", "{\"path\":7}"},
      {"text for a flag", "{\"enabled\":\"true\"}"},
      {"not an instant", "{\"updated_at\":\"yesterday\"}"},
      {"not an object", "[1,2]"},
      {"cut short", "{\"path\":\"/b\""},
      {"garbage", "nope"},
  };
  for (const auto& c : cases) {
    srv.answer(200, good + c.second + "\n" + good);
    auto jobs = st.jobs(Stop());
    ASSERT_FALSE(jobs) << c.name;
    EXPECT_THAT(jobs.error().text(), StartsWith("read jobs: decode row 2: ")) << c.name;
  }
}

// The error text drops the newline that ends the server's message, while the log record keeps the
// answer as received. An empty body leaves the error ending in a colon and a space.
TEST_F(storeFixture, RefusalGivesStatusAndTrimmedMessageAndIsLogged) {
  struct {
    int status;
    std::string body, want;
  } cases[] = {
      {500, "Code: 62. DB::Exception: Syntax error\n",
       "read jobs: clickhouse returned 500: Code: 62. DB::Exception: Syntax error"},
      {516, "Code: 516. DB::Exception: vantrel_app: Authentication failed: password is incorrect\n",
       "read jobs: clickhouse returned 516: Code: 516. DB::Exception: vantrel_app: Authentication "
       "failed: password is incorrect"},
      {404, "", "read jobs: clickhouse returned 404: "},
  };
  for (const auto& c : cases) {
    srv.answer(c.status, c.body);
    auto jobs = st.jobs(Stop());
    ASSERT_FALSE(jobs);
    EXPECT_EQ(jobs.error().text(), c.want);
  }
  auto refused = logs->withMessage("clickhouse refused the statement");
  ASSERT_EQ(refused.size(), 3u);
  EXPECT_EQ(refused[0].level, tressle::kError);
  EXPECT_EQ(refused[0]["status"], "500");
  EXPECT_EQ(refused[0]["answer"], "Code: 62. DB::Exception: Syntax error\n");
  EXPECT_EQ(refused[0]["scope"], "clickhouseStore.send");
  EXPECT_THAT(refused[0]["statement"], StartsWith("SELECT * FROM jobs FINAL"));
}

TEST_F(storeFixture, OperationsWrapTheirFailures) {
  srv.answer(500, "no\n");
  daemon::Run run{.ID = "RUNID", .Path = "/p"};
  EXPECT_EQ(st.save(Stop(), run).text(), "save run RUNID: clickhouse returned 500: no");
  EXPECT_EQ(st.jobPut(Stop(), specNew("/p")).text(), "write job /p: clickhouse returned 500: no");
  EXPECT_EQ(st.jobDrop(Stop(), "/p").text(), "delete job /p: clickhouse returned 500: no");
  EXPECT_EQ(st.jobHeld(Stop(), "/p").error().text(), "read job /p: clickhouse returned 500: no");
  EXPECT_EQ(st.runs(Stop(), "/p", 5).error().text(), "clickhouse returned 500: no");
  // Requests are kept in the order they arrived, so index 2 is the jobDrop call. Adding or moving
  // a call above changes which request this looks at.
  auto drop = srv.requests().at(2);
  EXPECT_EQ(drop.param("query"), "DELETE FROM jobs WHERE host = {host:String} AND path = {path:String}");
  EXPECT_EQ(drop.param("param_host"), "box1");
  EXPECT_EQ(drop.param("param_path"), "/p");
}

// The handler holds its answer for up to 10 s, so only the store's own 300 ms limit can end the
// call within the 3 s allowed. When the fixture goes, the server raises release, which frees a
// handler still waiting.
TEST_F(storeFixture, SilentServerFailsAtTheRequestLimit) {
  clickhouseStore quick{"box1", kPassword, srv.url(), std::chrono::milliseconds(300)};
  srv.answer([this](const testing::seenRequest&, httplib::Response& w) {
    srv.release.WaitFor(std::chrono::seconds(10));
    w.set_content("late", "text/plain");
  });
  auto t0 = std::chrono::steady_clock::now();
  auto jobs = quick.jobs(Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  ASSERT_FALSE(jobs);
  EXPECT_TRUE(jobs.error().Is(corvane::http::TimedOut()));
  EXPECT_EQ(jobs.error().text(), "read jobs: clickhouse request: request timed out after 300ms");
  auto failed = logs->withMessage("clickhouse request failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, tressle::kError);
  EXPECT_EQ(failed[0]["err"], "request timed out after 300ms");
}

// The stop is raised only once the handler has set entered, so the request is known to be in
// flight. The 1 s bound lies below the store's 5 s limit, which shows that the stop ended the call
// and not the timeout.
TEST_F(storeFixture, StopEndsARequestInFlight) {
  std::atomic<bool> entered{false};
  srv.answer([&](const testing::seenRequest&, httplib::Response&) {
    entered = true;
    srv.release.WaitFor(std::chrono::seconds(10));
  });
  Stop stop;
  std::thread raiser([&] {
    while (!entered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    stop.Raise();
  });
  auto t0 = std::chrono::steady_clock::now();
  Error err = st.save(stop, daemon::Run{.ID = "R"});
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  EXPECT_EQ(err.text(), "save run R: clickhouse request: context canceled");
  EXPECT_TRUE(err.Is(corvane::Canceled()));
}

// The answer promises 1000 bytes and delivers 8. Its status has already arrived by then, so the
// failure belongs to reading the answer and gets a different prefix from a request that never got
// one.
TEST_F(storeFixture, AnswerCutShortIsAReadFailureAndNotLogged) {
  srv.answer([](const testing::seenRequest&, httplib::Response& w) {
    w.set_content_provider(1000, "application/json", [](size_t, size_t, httplib::DataSink& sink) {
      sink.write("{\"path\":", 8);
      return false;  // drops the connection with most of the promised body unsent
    });
  });
  auto jobs = st.jobs(Stop());
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().text(), StartsWith("read jobs: read clickhouse answer: "));
  EXPECT_TRUE(logs->withMessage("clickhouse request failed").empty());
}

TEST_F(storeFixture, UnreachableServerIsARequestFailure) {
  clickhouseStore gone{"box1", kPassword, "http://127.0.0.1:1", std::chrono::seconds(2)};
  auto jobs = gone.jobs(Stop());
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().text(), StartsWith("read jobs: clickhouse request: "));
}

// The password is sent as a header value, where a CR LF would end the header and begin another.
// The constructor accepts it; the refusal comes when a request is built, before anything reaches
// the server.
TEST_F(storeFixture, PasswordThatWouldSplitHeadersIsNeverSent) {
  clickhouseStore bad{"box1", "pw\r\nX-Other: 1", srv.url()};
  auto jobs = bad.jobs(Stop());
  ASSERT_FALSE(jobs);
  EXPECT_THAT(jobs.error().text(), StartsWith("read jobs: build clickhouse request: "));
  EXPECT_TRUE(srv.requests().empty());
}

// Each row is stamped with the store's clock or with one microsecond after the row's last known
// stamp, whichever is later. For /a, a stamp of t followed by a clock of t - 1h gives t + 1 µs,
// while /b has no stamp yet and takes t - 1h as it is.
TEST(rowVersions, ARowWrittenAfterTheClockWentBackStillFollowsTheOnesBefore) {
  fakeServer srv;
  DefaultCapture logs;
  const Time t = at(1700000000);
  Time now = t;
  clickhouseStore st("box1", kPassword, srv.url(), std::chrono::seconds(5), [&] { return now; });
  srv.answer(200, "");
  const auto hour = std::chrono::hours(1);
  const auto us = corvane::kMicrosecond;
  // These helpers return the write instead of doing it, so that the loop can set the clock of a
  // step before its write runs.
  auto job = [&](const std::string& p) { return [&st, p] { return st.jobPut(Stop(), specNew(p)); }; };
  auto run = [&](const std::string& id, RunState state) {
    return [&st, id, state] {
      return st.save(Stop(), daemon::Run{.ID = id, .Path = "/a", .State = state, .Queued = at(1)});
    };
  };
  // The steps build on each other through the stamps the store remembers, so their order is part
  // of the test.
  struct {
    std::string what;
    Time clock;
    std::function<Error()> write;
    Time want;  // the updated_at written
  } steps[] = {
      {"first row of /a", t, job("/a"), t},
      {"/a after the clock went back", t.Add(-hour), job("/a"), t.Add(us)},
      {"/b, a row of its own, takes the clock as it is", t.Add(-hour), job("/b"), t.Add(-hour)},
      {"/b with the clock standing still", t.Add(-hour), job("/b"), t.Add(-hour + us)},
      {"/a with the clock ahead again", t.Add(hour), job("/a"), t.Add(hour)},
      {"run R running", t, run("R", RunState::Running), t},
      {"run R done after the clock went back", t.Add(-hour), run("R", RunState::Done), t.Add(us)},
  };
  for (const auto& c : steps) {
    now = c.clock;
    ASSERT_FALSE(c.write()) << c.what;
    const std::string body = srv.requests().back().body;
    // Only run rows have a state column, so its quoted name tells which decoder fits the body.
    const Time got = body.find("\"state\"") != std::string::npos ? runRowDecode(body)->UpdatedAt
                                                                   : jobRowDecode(body)->UpdatedAt;
    EXPECT_EQ(got.UnixMicro(), c.want.UnixMicro()) << c.what;
  }

  // Rows read back from the store count too: an earlier daemon's clock may
  // have been ahead of this one's.
  now = t;
  // What the next select reads; inserts get it too and ignore it.
  srv.answer(200, "{\"path\":\"/c\",\"updated_at\":\"2023-11-15T00:00:00Z\"}\n");
  ASSERT_TRUE(st.jobs(Stop()));
  srv.answer(200, "");
  const Time stored = *corvane::ParseRFC3339("2023-11-15T00:00:00Z");
  // The stored stamp is 6400 s ahead of t. If it were not later, the clock would win and the
  // checks below would say nothing about stamps learned from a select.
  ASSERT_TRUE(stored.After(t));
  ASSERT_FALSE(st.jobPut(Stop(), specNew("/c")));
  EXPECT_EQ(jobRowDecode(srv.requests().back().body)->UpdatedAt.UnixMicro(), stored.Add(us).UnixMicro());
  srv.answer(200, "{\"path\":\"/c\",\"id\":\"Q\",\"state\":\"running\",\"queued\":\"2023-11-14T00:00:00Z\","
                  "\"updated_at\":\"2023-11-15T00:00:00Z\"}\n");
  // This makes two requests, a select of unfinished runs and then the insert of the failed run, so
  // the last body seen is the insert.
  ASSERT_FALSE(runsAbandon(Stop(), st));
  const auto failed = runRowDecode(srv.requests().back().body);
  EXPECT_EQ(failed->State, RunState::Failed);
  EXPECT_EQ(failed->UpdatedAt.UnixMicro(), stored.Add(us).UnixMicro());
}

TEST(newClickhouseStore, RefusesAnEmptyPasswordAndScopesByHostName) {
  auto none = newClickhouseStore("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "VANTREL_DB_PASSWORD is not set, and the daemon keeps its runs as vantrel_app with it");
  DefaultCapture logs;
  auto s = newClickhouseStore("pw");
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_FALSE((*s)->host().empty());
  auto scoped = logs->withMessage("store scoped to this machine");
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0]["host"], (*s)->host());
  EXPECT_EQ(scoped[0]["db"], "vantrel");
  EXPECT_EQ(scoped[0]["user"], "vantrel_app");
  EXPECT_FALSE(clickhouseURL().empty());
}

TEST(runsAbandon, FailsEveryUnfinishedRunWithOneEndTime) {
  testing::memStore mem;
  daemon::Run queued = newRun("/a", Time());
  daemon::Run running = newRun("/b", Time());
  running.State = RunState::Running;
  running.Started = Time::Now();
  running.Tally.Seen = 4;
  daemon::Run done = newRun("/a", queued.Queued);
  done.State = RunState::Done;
  for (const daemon::Run& r : {queued, running, done}) ASSERT_FALSE(mem.save(Stop(), r));

  // The capture begins after the setup saves, so the records counted below come from runsAbandon
  // alone.
  DefaultCapture logs;
  ASSERT_FALSE(runsAbandon(Stop(), mem));
  auto left = mem.unfinished(Stop());
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto a = mem.runs(Stop(), "/a", 10);
  auto b = mem.runs(Stop(), "/b", 10);
  ASSERT_TRUE(a && b);
  const daemon::Run* qa = nullptr;
  for (const daemon::Run& r : *a) {
    // Path /a has both the queued and the finished run, so the one wanted is found by its ID and
    // not by its position.
    if (r.ID == queued.ID) qa = &r;
  }
  ASSERT_NE(qa, nullptr);
  const daemon::Run& rb = b->at(0);
  for (const daemon::Run* r : {qa, &rb}) {
    EXPECT_EQ(r->State, RunState::Failed);
    EXPECT_EQ(r->Err, "the daemon stopped before the run finished");
  }
  // The end time is taken once per call and shared by the runs it fails. The rest of each run is
  // kept: the queued one still has no start, and the running one keeps its start and its tally.
  EXPECT_TRUE(qa->Ended.Equal(rb.Ended));
  EXPECT_FALSE(qa->Ended.IsZero());
  EXPECT_TRUE(qa->Started.IsZero());
  EXPECT_TRUE(rb.Started.Equal(running.Started));
  EXPECT_EQ(rb.Tally.Seen, 4);
  EXPECT_EQ(logs->withMessage("run abandoned by a previous daemon").size(), 2u);
  auto checked = logs->withMessage("checked for abandoned runs");
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_EQ(checked[0]["abandoned"], "2");
  EXPECT_EQ(checked[0]["scope"], "runsAbandon");

  // Nothing left: abandoned 0.
  ASSERT_FALSE(runsAbandon(Stop(), mem));
  EXPECT_EQ(logs->withMessage("checked for abandoned runs").back()["abandoned"], "0");
}

TEST(runsAbandon, StopsAtTheFirstRunItCannotSave) {
  testing::memStore mem;
  ASSERT_FALSE(mem.save(Stop(), newRun("/a", Time())));
  // Set only after the first save, which has to succeed to leave an unfinished run behind. A run
  // is logged as abandoned only once its save has worked, and an error also skips the closing
  // summary record.
  mem.failSave = true;
  DefaultCapture logs;
  Error err = runsAbandon(Stop(), mem);
  EXPECT_TRUE(err);
  EXPECT_TRUE(logs->withMessage("run abandoned by a previous daemon").empty());
  EXPECT_TRUE(logs->withMessage("checked for abandoned runs").empty());
}

}  // namespace
}  // namespace vantrel::daemon
