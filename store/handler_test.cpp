/*
 * Sends whole requests through Handler::Serve on a temporary store and checks status, exception
 * code and output text, so parsing, rights, storage and writing are tested together. Rows go in
 * through one request and are mostly read back through another, which shows what was really kept.
 * Where an insert must keep nothing, the check is a search or a job listing that answers with an
 * empty body. Each test makes its own TempStore, so no rows pass from one test to the next.
 */
#include "store/handler.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "store/store_testing_test.h"

namespace vantrel::store {
namespace {

using testing::Req;
using testing::TempStore;

const char* kJobs = "SELECT * FROM jobs FINAL WHERE host = {host:String} ORDER BY path FORMAT JSONEachRow";
// Filters on the directory alone, so its requests need param_dir and param_limit and no more. It
// names the table without a database, which comes from the request.
const char* kSearch =
    "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel WHERE "
    "attrs.dir.:String = {dir:String} ORDER BY ts DESC LIMIT {limit:UInt32} FORMAT JSONEachRow";
const std::vector<std::pair<std::string, std::string>> kStoreKeys = {
    {"date_time_input_format", "best_effort"}, {"date_time_output_format", "iso"}};

// The period is the largest signed 64-bit number. A double cannot hold it exactly, so reading or
// writing it through one would change its digits.
std::string job(const std::string& path, bool enabled, const std::string& at) {
  return R"({"host":"h","path":")" + path + R"(","enabled":)" + (enabled ? "true" : "false") +
         R"(,"period":9223372036854775807,"updated_at":")" + at + "\"}\n";
}

Answer put(TempStore& s, const std::string& body) {
  return s.handler().Serve(Req("vantrel_app", "vantrel", "INSERT INTO jobs FORMAT JSONEachRow", kStoreKeys, body));
}

// With no job kept for host h this answers 200 with an empty body, which other tests use as proof
// that nothing was stored.
Answer jobs(TempStore& s) {
  auto keys = kStoreKeys;
  keys.emplace_back("param_host", "h");
  return s.handler().Serve(Req("vantrel_app", "vantrel", kJobs, keys));
}

TEST(Handler, FinalKeepsTheLatestUpdatedAtAndTheLastOfEquals) {
  TempStore s;
  // 09:00:02+01:00 is 08:00:02Z, one second later than the next row's 08:00:01Z, and the output
  // below shows it in UTC.
  ASSERT_EQ(put(s, job("a", true, "2026-12-14T09:00:02+01:00")).status, 200);
  // Older than the kept row: not seen, though written later.
  ASSERT_EQ(put(s, job("a", false, "2026-12-14T08:00:01Z")).status, 200);
  // Two rows of one job in one insert with the same version: the last wins.
  ASSERT_EQ(put(s, job("b", false, "2026-12-14T08:00:00Z") + job("b", true, "2026-12-14T08:00:00Z")).status,
            200);
  const Answer a = jobs(s);
  ASSERT_EQ(a.status, 200) << a.body;
  // The rows to be dropped have enabled false, so true in both lines shows the right ones were
  // kept. Fields the rows did not send appear with their empty values: an empty list, 0 or false.
  EXPECT_EQ(a.body,
            R"({"host":"h","path":"a","includes":[],"excludes":[],"archive_after":0,"delete_after":0,)"
            R"("period":9223372036854775807,"modtime":false,"keep_under":0,"enabled":true,"updated_at":"2026-12-14T08:00:02.000000Z"})"
            "\n"
            R"({"host":"h","path":"b","includes":[],"excludes":[],"archive_after":0,"delete_after":0,)"
            R"("period":9223372036854775807,"modtime":false,"keep_under":0,"enabled":true,"updated_at":"2026-12-14T08:00:00.000000Z"})"
            "\n");
  // 64-bit integers quoted when the request asks.
  auto keys = kStoreKeys;
  keys.emplace_back("param_host", "h");
  keys.emplace_back("output_format_json_quote_64bit_integers", "1");
  // The listing above wrote the same number bare, so the quotes come from this request's setting.
  EXPECT_NE(s.handler().Serve(Req("vantrel_app", "vantrel", kJobs, keys)).body.find(R"("period":"9223372036854775807")"),
            std::string::npos);
}

// A run carries the count of files the size cap deleted; a row of a daemon
// from before the cap reads with 0, and a negative count is refused.
TEST(Handler, RunsCarryTheSizeCapsCount) {
  TempStore s;
  // capped is a piece of JSON with its own leading comma, so an empty string leaves the field out
  // altogether.
  const auto run = [](const std::string& id, const std::string& capped) {
    return R"({"host":"h","path":"/a","id":")" + id +
           R"(","state":"done","queued":"2026-12-14T08:00:00Z","deleted":7)" + capped +
           R"(,"updated_at":"2026-12-14T08:00:01Z"})" "\n";
  };
  const auto save = [&](const std::string& body) {
    return s.handler().Serve(Req("vantrel_app", "vantrel", "INSERT INTO runs FORMAT JSONEachRow", kStoreKeys, body));
  };
  // One insert holds both forms: A sends a count of 5, B sends none.
  ASSERT_EQ(save(run("A", R"(,"capped":5)") + run("B", "")).status, 200);
  const Answer bad = save(run("C", R"(,"capped":-1)"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("capped"), std::string::npos) << bad.body;
  auto keys = kStoreKeys;
  // The limit of 10 leaves room for all three runs, so C is missing because it was refused and not
  // because it was cut off.
  keys.insert(keys.end(), {{"param_host", "h"}, {"param_path", "/a"}, {"param_limit", "10"}});
  const Answer a = s.handler().Serve(
      Req("vantrel_app", "vantrel",
          "SELECT * FROM runs FINAL WHERE host = {host:String} AND path = {path:String} "
          "ORDER BY queued DESC LIMIT {limit:UInt32} FORMAT JSONEachRow",
          keys));
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_NE(a.body.find(R"("id":"A",)"), std::string::npos) << a.body;
  EXPECT_EQ(a.body.find(R"("id":"C")"), std::string::npos) << a.body;
  // The neighbouring fields are part of the pattern, so 5 cannot match the start of a longer
  // number, and the other count in each row, deleted, cannot match in its place.
  EXPECT_NE(a.body.find(R"("failures":0,"capped":5,"updated_at")"), std::string::npos) << a.body;
  EXPECT_NE(a.body.find(R"("failures":0,"capped":0,"updated_at")"), std::string::npos) << a.body;
}

TEST(Handler, MalformedRowKeepsNothingOfItsInsert) {
  TempStore s;
  // Each body starts with a good row and fails in its second: a word for a number, a time that
  // cannot be read, JSON that breaks off, and an array where an object is due.
  const std::string bad[] = {
      job("a", true, "2026-12-14T08:00:00Z") + R"({"host":"h","path":"b","period":"soon"})" "\n",
      job("a", true, "2026-12-14T08:00:00Z") + R"({"host":"h","path":"b","updated_at":"someday"})" "\n",
      job("a", true, "2026-12-14T08:00:00Z") + R"({"host":"h","path":)" "\n",
      job("a", true, "2026-12-14T08:00:00Z") + "[1]\n",
  };
  for (const std::string& body : bad) {
    const Answer a = put(s, body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_TRUE(a.body.starts_with("Code: ")) << a.body;
    // The good first row must be gone too. The store is shared by the whole loop, so a row kept
    // from an earlier body would also show up here.
    EXPECT_EQ(jobs(s).body, "") << body;
  }
}

// Times are kept as signed 64-bit microseconds, which end at 9223372036854.775807 seconds. As
// whole seconds, 9223372036854 still fits and 9223372036855 does not, and the same holds below
// zero.
TEST(Handler, OutOfRangeTimesAndTooDeepKeysKeepNothingOfTheirInsert) {
  TempStore s;
  // ts goes in as it is, so a caller passes either a bare number of seconds or a text with its own
  // quotes. The directory is D in every row, which lets one search find whatever was kept.
  const auto logRow = [](const std::string& ts, const std::string& attrs) {
    return R"({"ts":)" + ts + R"(,"level":"INFO","log":"x","attrs":{"dir":"D",)" + attrs + "}}\n";
  };
  const std::string good = logRow(R"("2026-12-14T08:00:00Z")", R"("k":1)");
  // Joins that many parts with dots: three parts give a.a.a.
  auto dots = [](size_t parts) {
    std::string k = "a";
    for (size_t i = 1; i < parts; ++i) k += ".a";
    return k;
  };
  // The depth counts nested keys and dotted parts together: 60 keys n, one outside the loop and 59
  // from it, and the five parts of the last key make 65, one more than the 64 accepted further
  // down. The 60 closing braces match the 59 objects of the loop and the innermost one.
  std::string nested = R"("n":)";  // 60 objects deep, then a key of five parts
  for (int i = 0; i < 59; ++i) nested += R"({"n":)";
  nested += R"({"a.b.c.d.e":1)" + std::string(60, '}');
  struct Case {
    std::string name, body;
    int code;
  };
  // The last two times test the arithmetic itself: 18446744073709551615 is past the signed 64-bit
  // range, while 9223372036854775807 fits it but would overflow once multiplied by a million.
  const Case cases[] = {
      {"seconds past the range", logRow("9223372036855", R"("k":1)"), kDecimalOverflow},
      {"seconds before the range", logRow("-9223372036855", R"("k":1)"), kDecimalOverflow},
      {"seconds past 64 bits", logRow("18446744073709551615", R"("k":1)"), kDecimalOverflow},
      {"seconds far past the range", logRow("9223372036854775807", R"("k":1)"), kDecimalOverflow},
      {"key of 65 parts", logRow("1", "\"" + dots(65) + "\":1"), kIncorrectData},
      {"key of a million parts", logRow("1", "\"" + dots(1000000) + "\":1"), kIncorrectData},
      {"dotted key inside nested objects", logRow("1", nested), kIncorrectData},
  };
  for (const Case& c : cases) {
    const Answer a = s.handler().Serve(
        Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", {}, good + c.body));
    EXPECT_EQ(a.status, 400) << c.name << ": " << a.body;
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_TRUE(a.body.starts_with(fmt::format("Code: {}. DB::Exception: ", c.code))) << a.body;
    // Rows are counted from 1 and the good row comes first, so the faulty one is row 2.
    EXPECT_NE(a.body.find("(at row 2)"), std::string::npos) << a.body;
  }
  // A job's time is read the same way.
  const Answer job = put(s, R"({"host":"h","path":"a","updated_at":-9223372036855})" "\n");
  EXPECT_EQ(job.code, kDecimalOverflow) << job.body;
  EXPECT_EQ(jobs(s).body, "");
  const Answer none = s.handler().Serve(Req("logs_vantrel_ro", "logs", kSearch, {{"param_dir", "D"}, {"param_limit", "10"}}));
  ASSERT_EQ(none.status, 200) << none.body;
  // The good row sent ahead of each fault has directory D as well, so an empty result shows that
  // it went with its insert.
  EXPECT_EQ(none.body, "");

  // The edges themselves are taken.
  const std::string edges = logRow("9223372036854", "\"" + dots(64) + "\":1") +
                            logRow("-9223372036854", R"("k":1)");
  // One row has the last whole second of the range and a key of 64 parts, the other the first
  // whole second.
  ASSERT_EQ(s.handler()
                .Serve(Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", {}, edges))
                .status,
            200);
  const Answer two = s.handler().Serve(Req("logs_vantrel_ro", "logs", kSearch,
                                           {{"param_dir", "D"}, {"param_limit", "10"},
                                            {"output_format_json_quote_64bit_integers", "0"}}));
  // Each row ends with a newline, so counting newlines counts rows.
  EXPECT_EQ(std::count(two.body.begin(), two.body.end(), '\n'), 2) << two.body;
  // The newest row comes first: 9223372036854 seconds times a million, written without quotes
  // because the request set quoting to 0.
  EXPECT_TRUE(two.body.starts_with(R"({"_timestamp":9223372036854000000,)")) << two.body;
}

// Many of these requests have more than one fault or stop early, so the expected codes also fix
// the order of the handler's checks.
TEST(Handler, LoginsRightsAndMethods) {
  TempStore s;
  struct Case {
    std::string name;
    Request req;
    int status;
    int code;
  };
  Request wrongKey = Req("vantrel_app", "vantrel", "INSERT INTO jobs FORMAT JSONEachRow");
  wrongKey.key = "nope";
  // Copied from the request with the wrong key and then stripped of its user, so the user is
  // absent and not merely empty.
  Request noUser = wrongKey;
  noUser.user.reset();
  // The user may delete jobs and both parameters are given, which leaves the method as the only
  // reason to refuse.
  Request get = Req("vantrel_app", "vantrel", "DELETE FROM jobs WHERE host = {h:String} AND path = {p:String}",
                    {{"param_h", "h"}, {"param_p", "p"}});
  get.method = "GET";
  // Some results rest on that order. Deleting runs is not a served statement, so it gets 501
  // before rights are looked at. The search in database vantrel fails on its missing table before
  // its missing parameters matter. The query on system.users gets 404 because the database it
  // names is unknown, while ALTER names an existing table and gets 501. The log insert that
  // succeeds has no rows, which is not an error.
  const Case cases[] = {
      {"wrong key", wrongKey, 403, kAuthenticationFailed},
      {"no user", noUser, 403, kAuthenticationFailed},
      {"unknown user", [] { auto r = Req("default", "vantrel", "x"); r.key = ""; return r; }(), 403,
       kAuthenticationFailed},
      {"ro inserts logs", Req("logs_vantrel_ro", "logs", "INSERT INTO vantrel FORMAT JSONEachRow"), 403,
       kAccessDenied},
      {"wo searches logs", Req("logs_vantrel_wo", "logs", kSearch, {{"param_dir", "d"}, {"param_limit", "1"}}),
       403, kAccessDenied},
      {"app reads logs", Req("vantrel_app", "logs", kSearch, {{"param_dir", "d"}, {"param_limit", "1"}}), 403,
       kAccessDenied},
      {"app deletes runs", Req("vantrel_app", "vantrel", "DELETE FROM runs WHERE host = {h:String} AND path = {p:String}"),
       501, kNotImplemented},
      {"wo inserts jobs", Req("logs_vantrel_wo", "vantrel", "INSERT INTO jobs FORMAT JSONEachRow"), 403,
       kAccessDenied},
      {"unknown database", Req("vantrel_app", "nope", "INSERT INTO jobs FORMAT JSONEachRow"), 404,
       kUnknownDatabase},
      {"unknown table", Req("vantrel_app", "vantrel", "INSERT INTO job FORMAT JSONEachRow"), 404, kUnknownTable},
      {"search in the wrong database", Req("vantrel_app", "vantrel", kSearch), 404, kUnknownTable},
      {"delete by GET", get, 403, kReadonly},
      {"arbitrary SQL", Req("vantrel_app", "vantrel", "SELECT * FROM system.users"), 404, kUnknownDatabase},
      {"arbitrary SQL on a table", Req("vantrel_app", "vantrel", "ALTER TABLE jobs DELETE WHERE 1"), 501,
       kNotImplemented},
      {"unknown setting", Req("vantrel_app", "vantrel", kJobs, {{"readonly", "0"}}), 400, kUnknownSetting},
      {"app reads jobs", Req("vantrel_app", "vantrel", kJobs, {{"param_host", "h"}}), 200, 0},
      {"wo inserts logs", Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow"), 200, 0},
      {"ro searches", Req("logs_vantrel_ro", "logs", kSearch, {{"param_dir", "d"}, {"param_limit", "1"}}), 200, 0},
  };
  for (const Case& c : cases) {
    const Answer a = s.handler().Serve(c.req);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(a.code, c.code) << c.name;
    // Code 0 marks an answer that succeeded, whose body is output and not an exception text.
    if (c.code != 0) {
      EXPECT_TRUE(a.body.starts_with(fmt::format("Code: {}. DB::Exception: ", c.code))) << a.body;
    }
  }
}

TEST(Handler, ShippedRowsAreSearchedByTheirDirectoryText) {
  TempStore s;
  // In these raw strings the two backslashes are JSON's escape for one, so the stored directory is
  // C:\x. Row a was logged at 08:10:44.123456Z once its offset is taken off, before row b. Row c
  // has the number 5 as its directory.
  const std::string body =
      R"({"ts":"2026-12-14T09:10:44.123456+01:00","level":"INFO","log":"a","attrs":{"dir":"C:\\x","g.h":1,"n":null,"e":{}},"scope":"run"})"
      "\n"
      R"({"ts":"2026-12-14T08:10:45Z","level":"INFO","log":"b","attrs":{"dir":"C:\\x","run":"R"},"scope":""})"
      "\n"
      R"({"ts":"2026-12-14T08:10:46Z","level":"INFO","log":"c","attrs":{"dir":5},"scope":""})"
      "\n";
  ASSERT_EQ(s.handler().Serve(Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", {}, body)).status,
            200);
  // The parameter arrives escaped: C:\\x reads as C:\x.
  const Answer a = s.handler().Serve(Req("logs_vantrel_ro", "logs", kSearch,
                                         {{"param_dir", "C:\\\\x"},
                                          {"param_limit", "5"},
                                          {"output_format_json_quote_64bit_integers", "0"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  // Row b is newer and comes first. Row c is absent, since the search compares directories that
  // are text. In row a the dotted key g.h has become an object g holding h, and the null n and the
  // empty object e are gone.
  EXPECT_EQ(a.body,
            R"({"_timestamp":1797235845000000,"level":"INFO","log":"b","scope":"","attrs":{"dir":"C:\\x","run":"R"}})"
            "\n"
            R"({"_timestamp":1797235844123456,"level":"INFO","log":"a","scope":"run","attrs":{"dir":"C:\\x","g":{"h":1}}})"
            "\n");
}

// The body is pulled from the connection only once the request has passed
// the login and every check of its statement.
TEST(Handler, BodyIsReadOnlyPastTheLoginAndTheRights) {
  TempStore s;
  const std::string row = R"({"ts":"2026-12-14T08:00:00Z","level":"INFO","log":"x","attrs":{"dir":"B"},"scope":""})" "\n";
  struct Case {
    std::string name;
    Request req;
    int status;
    bool read;
  };
  Request noUser = Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow");
  noUser.user.reset();
  Request wrongKey = Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow");
  wrongKey.key = "nope";
  Request statementInBody = Req("logs_vantrel_wo", "logs", "");
  // Replaces the whole query list, so no query key is left and the handler has to read the body to
  // find its statement. The log row it finds there is not one, hence the 400.
  statementInBody.query = {{"database", "logs"}};
  // The refused requests each stop at a different check, and the search succeeds without touching
  // the body because its statement is in the query.
  Case cases[] = {
      {"no user", noUser, 403, false},
      {"wrong key", wrongKey, 403, false},
      {"no right", Req("logs_vantrel_ro", "logs", "INSERT INTO vantrel FORMAT JSONEachRow"), 403, false},
      {"unknown table", Req("logs_vantrel_wo", "logs", "INSERT INTO nope FORMAT JSONEachRow"), 404, false},
      {"unknown setting", Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow", {{"x", "1"}}),
       400, false},
      {"a search", Req("logs_vantrel_ro", "logs", kSearch, {{"param_dir", "B"}, {"param_limit", "1"}}), 200, false},
      {"the statement as the body", statementInBody, 400, true},
      {"an insert that may", Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow"), 200, true},
  };
  for (Case& c : cases) {
    bool pulled = false;
    // This function runs only when the handler reads the body, so the flag it sets records whether
    // that happened. It hands over the same log row whatever the request.
    c.req.body = Body(
        [&](const Body::Sink& sink) {
          pulled = true;
          return sink(row);
        },
        "", kBodyMax, row.size());
    const Answer a = s.handler().Serve(c.req);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(pulled, c.read) << c.name;
  }
}

// The deduplication window outlives the store: a retry after a restart
// between the commit and the answer keeps no second copy, and a token goes
// once a thousand newer ones came.
TEST(Handler, TokensAreKeptAcrossARestartForTheLastThousandInserts) {
  TempStore s;
  // The token identifies the insert and the log text the row, so a test can repeat a token and
  // then count what was kept under that text.
  const auto insert = [&](const std::string& token, const std::string& log) {
    const std::string body =
        R"({"ts":"2026-12-14T08:00:00Z","level":"INFO","log":")" + log + R"(","attrs":{"dir":"T"},"scope":""})" "\n";
    return s.handler()
        .Serve(Req("logs_vantrel_wo", "logs", "INSERT INTO vantrel FORMAT JSONEachRow",
                   {{"insert_deduplication_token", token}}, body))
        .status;
  };
  const auto rows = [&](const std::string& log) {
    LogQuery q;
    q.dir = "T";
    q.text = log;
    // Well above the 1002 rows the test stores, so the limit cannot lower a count.
    q.limit = 10000;
    auto got = s.db().Logs(q);
    EXPECT_TRUE(got.has_value());
    // Comparing the whole message keeps the count apart from how the text search matches. A failed
    // search gives -1, which no expected count equals.
    return got ? std::count_if(got->begin(), got->end(), [&](const LogOut& o) { return o.log == log; }) : -1;
  };
  ASSERT_EQ(insert("first", "a"), 200);
  s.Reopen();
  // The repeat is answered 200 like the first insert, so only the row count shows that nothing was
  // added.
  ASSERT_EQ(insert("first", "a"), 200);
  EXPECT_EQ(rows("a"), 1);
  // 999 newer tokens: "first" is still among the last thousand.
  for (int i = 0; i < 999; ++i) ASSERT_EQ(insert("t" + std::to_string(i), "b"), 200);
  s.Reopen();
  // The window now holds first and t0 to t998, exactly 1000 tokens, and must have been read back
  // from the file after the reopening.
  ASSERT_EQ(insert("first", "a"), 200);
  EXPECT_EQ(rows("a"), 1);
  // One more, and it has left the window.
  ASSERT_EQ(insert("t999", "b"), 200);
  ASSERT_EQ(insert("first", "a"), 200);
  // With its token forgotten, the same insert counts as new and stores a second row.
  EXPECT_EQ(rows("a"), 2);
  // The tokens t0 to t999 were all different, so each of their inserts kept its row.
  EXPECT_EQ(rows("b"), 1000);
}

}  // namespace
}  // namespace vantrel::store
