// The log search's statement, request and answers, against a stand-in
// server.
#include "internal/daemon/logs.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/daemon/jobs_capture_test.h"
#include "internal/daemon/store_testing.h"

namespace vantrel::daemon {
namespace {

using corvane::Stop;
using testing::DefaultCapture;
using testing::fakeServer;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Written out again here instead of shared with the code under test, so a changed column, alias or
// table name fails the comparison. The column names matter beyond the statement: logRowDecode
// looks them up as the keys of each row.
constexpr char kSelect[] =
    "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel WHERE ";

// Whole statements and whole parameter maps are compared, so a condition or parameter too many
// fails just as a missing one does.
TEST(logsSQL, ConditionAndParametersFollowTheSearch) {
  // Every value is a bound parameter; the statement holds only names.
  const std::string text =
      " AND (positionCaseInsensitiveUTF8(log, {text:String}) > 0"
      " OR positionCaseInsensitiveUTF8(attrs.path.:String, {text:String}) > 0"
      " OR positionCaseInsensitiveUTF8(attrs.err.:String, {text:String}) > 0)";
  // `cond` is what follows the host condition, which every search has. The text "it's {x:String}"
  // holds a quote and something shaped like a placeholder; both must turn up in the parameters
  // alone. The case with both bounds shows that `after` by itself decides the ascending order. An
  // empty host is still bound, as an empty value.
  struct {
    logFilter f;
    std::string cond, order;
    queryParams params;
  } cases[] = {
      {{.host = "box", .limit = 200}, "attrs.dir IS NULL", "DESC", {{"limit", "200"}, {"host", "box"}}},
      {{.host = "box", .dir = "C:\\data", .limit = 5},
       "attrs.dir.:String = {dir:String}",
       "DESC",
       {{"limit", "5"}, {"host", "box"}, {"dir", "C:\\data"}}},
      {{.host = "box", .dir = "/srv/x", .run = "RUN1", .before = 1700000000123456, .limit = 50},
       "attrs.dir.:String = {dir:String} AND attrs.run.:String = {run:String} AND ts < "
       "fromUnixTimestamp64Micro({before:Int64})",
       "DESC",
       {{"limit", "50"}, {"host", "box"}, {"dir", "/srv/x"}, {"run", "RUN1"}, {"before", "1700000000123456"}}},
      {{.host = "box", .run = "RUN2", .limit = 1},
       "attrs.dir IS NULL AND attrs.run.:String = {run:String}",
       "DESC",
       {{"limit", "1"}, {"host", "box"}, {"run", "RUN2"}}},
      // Newer than `after`, oldest first; a level and up; a text.
      {{.host = "", .dir = "/d", .after = 17, .limit = 9, .level = "warn", .text = "it's {x:String}"},
       "attrs.dir.:String = {dir:String} AND ts > fromUnixTimestamp64Micro({after:Int64}) AND level IN "
       "({level1:String}, {level2:String})" + text,
       "ASC",
       {{"limit", "9"}, {"host", ""}, {"dir", "/d"}, {"after", "17"}, {"level1", "WARN"}, {"level2", "ERROR"},
        {"text", "it's {x:String}"}}},
      {{.host = "box", .before = 30, .after = 20, .limit = 9, .level = "DEBUG"},
       "attrs.dir IS NULL AND ts < fromUnixTimestamp64Micro({before:Int64}) AND ts > "
       "fromUnixTimestamp64Micro({after:Int64}) AND level IN ({level1:String}, {level2:String}, {level3:String}, "
       "{level4:String})",
       "ASC",
       {{"limit", "9"}, {"host", "box"}, {"before", "30"}, {"after", "20"}, {"level1", "DEBUG"}, {"level2", "INFO"},
        {"level3", "WARN"}, {"level4", "ERROR"}}},
      // The lowest level of all takes every record: no condition.
      {{.host = "box", .limit = 3, .level = "dump"}, "attrs.dir IS NULL", "DESC", {{"limit", "3"}, {"host", "box"}}},
  };
  for (const auto& c : cases) {
    auto [statement, params] = logsSQL(c.f);
    EXPECT_EQ(statement, kSelect + ("host = {host:String} AND " + c.cond) + " ORDER BY ts " + c.order +
                             " LIMIT {limit:UInt32}");
    EXPECT_EQ(params, c.params);
  }
}

TEST(logsRequest, CarriesTheReadersKeysAndRefusesAnEmptyPassword) {
  // No server is running for this call; the empty password must fail while the request is being
  // built.
  auto none = logsRequest("", "SELECT 1", {}, "http://h:1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "VANTREL_LOGS_RO_PASSWORD is not set, and the log pane reads as logs_vantrel_ro with it");

  fakeServer srv;
  auto [statement, params] = logsSQL({.host = "box", .dir = "C:\\data\\logs", .limit = 10});
  auto got = logsQuery(Stop(), "ro-pw", statement, params, srv.url());
  ASSERT_TRUE(got) << got.error().text();
  // at() throws when no request came in, which fails the test instead of reading past the end.
  auto r = srv.requests().at(0);
  EXPECT_EQ(r.method, "POST");
  // The statement and its parameters all travel in the URL, even though the method is POST.
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(r.param("database"), "logs");
  EXPECT_EQ(r.param("query"), statement + " FORMAT JSONEachRow");
  EXPECT_EQ(r.param("output_format_json_quote_64bit_integers"), "0");
  // The value after URL decoding, still with the escaping for ClickHouse: each single backslash of
  // the directory arrives as two.
  EXPECT_EQ(r.param("param_dir"), "C:\\\\data\\\\logs");
  EXPECT_EQ(r.param("param_limit"), "10");
  EXPECT_EQ(r.param("param_host"), "box");
  // Three fixed keys, which are database, query and the integer setting, plus limit, host and dir.
  EXPECT_EQ(r.query.size(), 6u);  // no date and time keys
  EXPECT_EQ(r.header("X-ClickHouse-User"), "logs_vantrel_ro");
  EXPECT_EQ(r.header("X-ClickHouse-Key"), "ro-pw");
}

TEST(logsQuery, RowsBecomeRecordsInTheAnswersOrder) {
  fakeServer srv;
  // The first row carries attributes that are not read, one of them nested, and the second an
  // unknown key at the top level; none of them may disturb the decoding. The second row has
  // neither path nor err, so both must come out as empty strings.
  srv.answer(200,
             "{\"_timestamp\":1700000000000002,\"level\":\"ERROR\",\"log\":\"file kept\","
             "\"scope\":\"sweepFile\",\"attrs\":{\"dir\":\"/d\",\"path\":\"a/b\",\"err\":\"busy\","
             "\"size\":12,\"nested\":{\"x\":[1]}}}\n"
             "{\"_timestamp\":1700000000000001,\"level\":\"INFO\",\"log\":\"sweep done\","
             "\"scope\":\"sweepRun\",\"attrs\":{\"dir\":\"/d\"},\"extra\":true}\n");
  auto got = logsQuery(Stop(), "pw", "SELECT", {}, srv.url());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (Record{1700000000000002, "ERROR", "file kept", "sweepFile", "a/b", "busy"}));
  EXPECT_EQ((*got)[1], (Record{1700000000000001, "INFO", "sweep done", "sweepRun", "", ""}));
  // The target type selects the ordered overload. A plain json would sort the keys and put err
  // ahead of level.
  nlohmann::ordered_json j = (*got)[1];
  EXPECT_EQ(j.dump(),
            "{\"_timestamp\":1700000000000001,\"level\":\"INFO\",\"log\":\"sweep done\","
            "\"scope\":\"sweepRun\",\"path\":\"\",\"err\":\"\"}");
}

TEST(logsQuery, ARecordNamingAFileOfInvalidUTF8StillReads) {
  fakeServer srv;
  srv.answer(200, std::string("{\"_timestamp\":1,\"level\":\"INFO\",\"log\":\"file deleted\","
                              "\"scope\":\"sweepFile\",\"attrs\":{\"dir\":\"/d\",\"path\":\"a\xff\"}}\n"));
  auto got = logsQuery(Stop(), "pw", "SELECT", {}, srv.url());
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 1u);
  // The byte FF cannot occur in UTF-8 and is replaced by U+FFFD, encoded as EF BF BD. The row is
  // read with the mark in the name instead of failing the page.
  EXPECT_EQ((*got)[0].Path, "a\xEF\xBF\xBD");
}

TEST(logsQuery, FailuresNameTheirCause) {
  fakeServer srv;
  const std::string good = "{\"_timestamp\":1,\"level\":\"INFO\",\"log\":\"x\",\"scope\":\"s\"}\n";
  // `want` is compared as a prefix, because in some cases more detail follows it. The two cases
  // that begin with good rows show that the number counts the rows before the failure, and that
  // one bad row fails the whole search, earlier rows included. The row cut short is only found out
  // once the answer has ended.
  struct {
    std::string name;
    int status;
    std::string body, want;
  } cases[] = {
      {"forbidden", 403, "Code: 497. DB::Exception: logs_vantrel_ro: Not enough privileges\n",
       "log search: http 403: Code: 497. DB::Exception: logs_vantrel_ro: Not enough privileges"},
      {"quoted timestamp", 200, good + "{\"_timestamp\":\"2\",\"level\":\"INFO\"}\n",
       "parse log record 2: field \"_timestamp\": an integer is expected, not \"2\""},
      {"path not a text", 200, "{\"_timestamp\":1,\"attrs\":{\"path\":3}}\n", "parse log record 1: "},
      {"cut short", 200, good + good + "{\"_timestamp\":3,", "parse log record 3: "},
  };
  for (const auto& c : cases) {
    // Replaces the answer of the same server for each case.
    srv.answer(c.status, c.body);
    auto got = logsQuery(Stop(), "pw", "SELECT", {}, srv.url());
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().text(), StartsWith(c.want)) << c.name;
  }
}

TEST(logsQuery, TimeRunningOutBeforeOrWhileRowsArrive) {
  fakeServer srv;
  // No answer at all.
  srv.answer([&](const testing::seenRequest&, httplib::Response&) {
    // Holds the answer back far longer than the 200 ms the search is given, so the search can only
    // end by its time running out. The bound of 10 seconds keeps the handler from waiting forever.
    srv.release.WaitFor(std::chrono::seconds(10));
  });
  auto t0 = std::chrono::steady_clock::now();
  auto silent = logsQuery(Stop().WithTimeout(std::chrono::milliseconds(200)), "pw", "S", {}, srv.url());
  ASSERT_FALSE(silent);
  // Without any piece of an answer there is neither a status nor a row to name, so the plain
  // prefix is used.
  EXPECT_EQ(silent.error().text(), "log search: context deadline exceeded");
  // Well below the 10 seconds of both the handler and kLogSearchLimit, which shows that the
  // caller's shorter limit ended the search.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));

  // One row, then silence: the row was read as it came, the second one is
  // the one the time ran out on.
  srv.answer([&](const testing::seenRequest&, httplib::Response& w) {
    // Sent in chunks so that the first row leaves the server while the body is still open; a body
    // set as a whole would go out only after the handler had returned.
    w.set_chunked_content_provider("application/json", [&](size_t, httplib::DataSink& sink) {
      const std::string row = "{\"_timestamp\":1,\"level\":\"INFO\",\"log\":\"x\",\"scope\":\"s\"}\n";
      sink.write(row.data(), row.size());
      srv.release.WaitFor(std::chrono::seconds(10));
      sink.done();
      return true;
    });
  });
  auto halfway = logsQuery(Stop().WithTimeout(std::chrono::milliseconds(300)), "pw", "S", {}, srv.url());
  ASSERT_FALSE(halfway);
  // One record had been decoded when the time ran out, so the count of 1 plus 1 names the row
  // being waited for.
  EXPECT_EQ(halfway.error().text(), "parse log record 2: context deadline exceeded");
}

// HTTP header names ignore case, so the key may come back spelled differently from how it was
// sent.
bool sameName(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has. The
  // casts are needed because tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

TEST(logsSearch, LogsItsFailureAndItsCount) {
  // Letters, digits and "-" only: form encoding leaves it as it is, so
  // finding it nowhere in the encoded URL means it is not there.
  const std::string kPassword = "ro-Zq7wX-pass-91";
  fakeServer srv;
  // Lives to the end of the test, so the records gathered below cover both the failed and the
  // successful search.
  DefaultCapture logs;
  srv.answer(403, "denied\n");
  auto bad = logsSearch(Stop(), kPassword, {.dir = "/d", .run = "R", .before = 5, .limit = 10}, srv.url());
  ASSERT_FALSE(bad);
  // The line break at the end of the body is trimmed away.
  EXPECT_EQ(bad.error().text(), "log search: http 403: denied");
  auto failed = logs->withMessage("cannot read the log stream");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, tressle::kError);
  EXPECT_EQ(failed[0]["err"], "log search: http 403: denied");
  EXPECT_EQ(failed[0]["scope"], "logsSearch");
  EXPECT_EQ(failed[0]["dir"], "/d");
  EXPECT_EQ(failed[0]["run"], "R");
  // The capture gives attribute values as text, integers included.
  EXPECT_EQ(failed[0]["before"], "5");
  EXPECT_EQ(failed[0]["limit"], "10");

  // An empty body with status 200 is a search that found nothing, not an error.
  srv.answer(200, "");
  auto none = logsSearch(Stop(), kPassword, {.run = "NORUN", .limit = 10}, srv.url());
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());
  auto read = logs->withMessage("read the log stream");
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0]["records"], "0");
  EXPECT_EQ(read[0].level, tressle::kDump);  // the pane asks every 10 s

  // The password travels in its header and nowhere else: not in the URL,
  // another header or the body of a request, nor in any record logged.
  const auto has = [&](std::string_view text) { return text.find(kPassword) != std::string_view::npos; };
  const auto requests = srv.requests();
  // One request for each search: the refused one was not tried again.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("X-ClickHouse-Key"), kPassword);
    // `target` is checked as it was sent and the query pairs below once more after decoding, so an
    // encoded form would be noticed too.
    EXPECT_FALSE(has(r.target)) << r.target;
    for (const auto& [k, v] : r.query) EXPECT_FALSE(has(k) || has(v)) << k;
    for (const auto& [k, v] : r.headers) {
      // The one header allowed to hold the password is skipped; its value was checked above.
      if (!sameName(k, "X-ClickHouse-Key")) {
        EXPECT_FALSE(has(k) || has(v)) << k;
      }
    }
    EXPECT_FALSE(has(r.body));
  }
  const auto records = logs->records();
  // Without this the loop below could pass by having nothing to look at.
  EXPECT_FALSE(records.empty());
  // Looks through everything logged by default during both searches, not just the two messages
  // checked above, so a record added later at any level of the call is covered as well.
  for (const auto& r : records) {
    EXPECT_FALSE(has(r.message)) << r.message;
    for (const auto& [k, v] : r.attrs) EXPECT_FALSE(has(k) || has(v)) << r.message << ": " << k;
  }
}

}  // namespace
}  // namespace vantrel::daemon
