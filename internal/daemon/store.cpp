/*
 * Keeps the daemon's jobs and runs in ClickHouse over its HTTP interface, one POST per statement.
 * Reads go through rowsSelect and writes through rowInsert or exec, and these all end in send,
 * which adds the credentials, the bound parameters and the time limit. Rows are tied to the
 * store's host name, so each machine works on its own. A change is a new row with a fresh
 * UpdatedAt from jobVersions_ or runVersions_, and reads use FINAL, which merges the versions of a
 * row. runsAbandon settles the runs that a stopped daemon left in a runStore.
 */
#include "internal/daemon/store.h"

#include <chrono>
#include <utility>

#include "corvane/host.h"
#include "corvane/strconv.h"
#include "internal/daemon/store_meter.h"
#include "internal/daemon/store_values.h"
#include "tressle/logger.h"

#ifndef VANTREL_CLICKHOUSE_URL
#error "VANTREL_CLICKHOUSE_URL must name the server's base URL"
#endif

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using corvane::Stop;
using corvane::Time;
namespace http = corvane::http;

namespace {

constexpr std::string_view kDatabase = "vantrel";
constexpr std::string_view kUser = "vantrel_app";

// Lets rowsSelect pick the decoder from its Row type. The primary template has no body, so a new
// row type needs its own specialization before it links.
template <class Row>
Result<Row> rowDecode(std::string_view text);
template <>
Result<jobRow> rowDecode<jobRow>(std::string_view text) {
  return jobRowDecode(text);
}
template <>
Result<runRow> rowDecode<runRow>(std::string_view text) {
  return runRowDecode(text);
}

// Moves the path and lists out of the row, so a caller that still needs r.Path must use it first,
// as jobs() does. Host and UpdatedAt are not carried over: they belong to the stored row, not to
// the job's settings.
Spec specFromRow(jobRow&& r) {
  Spec s;
  s.Path = std::move(r.Path);
  s.Includes = std::move(r.Includes);
  s.Excludes = std::move(r.Excludes);
  s.ArchiveAfter = r.ArchiveAfter;
  s.DeleteAfter = r.DeleteAfter;
  s.Period = r.Period;
  s.Modtime = r.Modtime;
  s.KeepUnder = r.KeepUnder;
  s.Enabled = r.Enabled;
  return s;
}

Run runFromRow(runRow&& r) {
  Run run;
  run.ID = std::move(r.ID);
  run.Path = std::move(r.Path);
  run.State = r.State;
  run.Queued = r.Queued;
  run.Started = r.Started.value_or(Time());
  run.Ended = r.Ended.value_or(Time());
  run.Err = std::move(r.Err);
  run.Tally.Seen = r.Seen;
  run.Tally.Matched = r.Matched;
  run.Tally.Archived = r.Archived;
  run.Tally.ArchivedBytes = r.ArchivedBytes;
  run.Tally.Deleted = r.Deleted;
  run.Tally.DeletedBytes = r.DeletedBytes;
  run.Tally.DirsRemoved = r.DirsRemoved;
  run.Tally.Failures = r.Failures;
  run.Tally.Capped = r.Capped;
  return run;
}

}  // namespace

const std::string& clickhouseURL() {
  static const std::string url = VANTREL_CLICKHOUSE_URL;
  return url;
}

// ClickHouse reads param_ values in its tab-separated escaped form, so a raw tab or line break
// would end the value early and a lone backslash would start an escape. A single backslash
// therefore goes out as two.
std::string paramEscape(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// clock is copied for jobVersions_ and then moved into runVersions_. Members are built in the
// order the class declares them, so jobVersions_ must stay declared before runVersions_, or it
// would copy a clock already moved from.
clickhouseStore::clickhouseStore(std::string host, std::string password, std::string base_url,
                                 corvane::Duration limit, clockFn clock)
    : host_(std::move(host)),
      password_(std::move(password)),
      base_(std::move(base_url)),
      limit_(limit),
      jobVersions_(clock),
      runVersions_(std::move(clock)) {}

// Runs one statement and gives back the answer text. Values travel as param_ entries beside the
// statement, which names them as {name:Type}; params may be null, and body carries the row for an
// INSERT.
Result<std::string> clickhouseStore::send(const Stop& stop, const std::string& statement,
                                          const queryParams* params, const std::string& body) {
  const auto log = tressle::With(tressle::Str("scope", "clickhouseStore.send"),
                                 tressle::Str("statement", statement));
  http::Params query{{"database", std::string(kDatabase)},
                     {"query", statement},
                     {"date_time_input_format", "best_effort"},
                     {"date_time_output_format", "iso"}};
  if (params != nullptr) {
    for (const auto& [name, value] : *params) query.emplace_back("param_" + name, paramEscape(value));
  }
  http::Request req{.method = "POST",
                    .url = http::QueryURL(base_, query),
                    .headers = {{"X-ClickHouse-User", std::string(kUser)},
                                {"X-ClickHouse-Key", password_}},
                    .body = body,
                    .timeout = limit_};
  if (Error e = http::RequestCheck(req)) return Fail(Error::Wrap(e, "build clickhouse request"));

  // The answer is read whole as it arrives; a failure after its first bytes
  // is a failure to read it, before them one to get it.
  std::string answer;
  bool answered = false;
  const auto began = std::chrono::steady_clock::now();
  auto status = http_.Receive(req, stop, [&](int, std::string_view piece) {
    answered = true;
    answer.append(piece);
    return true;
  });
  // Counted before the outcome is looked at, so each request made adds one result with its time:
  // failed without a status, ok for 200, refused for another status.
  storeMeter::process().count(!status ? storeResult::failed : *status == 200 ? storeResult::ok : storeResult::refused,
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  if (!status) {
    if (answered) return Fail(Error::Wrap(status.error(), "read clickhouse answer"));
    log.Error("clickhouse request failed", tressle::Err(status.error()));
    return Fail(Error::Wrap(status.error(), "clickhouse request"));
  }
  if (*status == 200) {
    // Reads are what the panel's polls make every second; only a write
    // tells what the daemon did.
    const bool read = statement.starts_with("SELECT");
    log.Log(read ? tressle::kDump : tressle::kDebug, "statement ran",
            tressle::Int("bytes", static_cast<int64_t>(answer.size())));
    return answer;
  }
  log.Error("clickhouse refused the statement", tressle::Int("status", *status),
            tressle::Str("answer", answer));
  return Fail(Error::Format("clickhouse returned {}: {}", *status, corvane::TrimSpace(answer)));
}

Error clickhouseStore::exec(const Stop& stop, const std::string& statement,
                            const queryParams* params, const std::string& body) {
  auto answer = send(stop, statement, params, body);
  if (!answer) return answer.error();
  tressle::With(tressle::Str("scope", "clickhouseStore.exec"))
      .Debug("statement accepted", tressle::Str("statement", statement),
             tressle::Str("answer", *answer));
  return {};
}

// host is set here over whatever the caller passed, so statements can use {host:String} without
// binding it. The FORMAT clause is added here too, so a statement must not end in its own. One bad
// row fails the whole read; no partial list is returned.
template <class Row>
Result<std::vector<Row>> rowsSelect(const Stop& stop, clickhouseStore& s,
                                    const std::string& statement, queryParams params) {
  params["host"] = s.host();
  auto answer = s.send(stop, statement + " FORMAT JSONEachRow", &params, std::string());
  if (!answer) return Fail(answer.error());
  valueReader values;
  values.feed(*answer);
  values.finish();
  std::vector<Row> rows;
  for (int k = 1;; ++k) {
    // next() has three results: an error, a row's text, or an empty value at the end of the
    // answer. k starts at 1, so the first row is reported as row 1.
    auto text = values.next();
    if (!text) return Fail(Error::Wrapf(text.error(), "decode row {}", k));
    if (!*text) break;
    auto row = rowDecode<Row>(**text);
    if (!row) return Fail(Error::Wrapf(row.error(), "decode row {}", k));
    rows.push_back(std::move(*row));
  }
  return rows;
}

// Sends one row as a line of JSON in the request body, so its values need no parameters. table
// goes into the statement as it is; the callers here pass fixed names.
template <class Row>
Error rowInsert(const Stop& stop, clickhouseStore& s, const std::string& table, const Row& row) {
  auto encoded = rowEncode(row);
  if (!encoded) return Error::Wrapf(encoded.error(), "encode {} row", table);
  std::string body = std::move(*encoded);
  body.push_back('\n');
  tressle::With(tressle::Str("scope", "rowInsert"))
      .Debug("inserting a row", tressle::Str("table", table),
             tressle::Int("bytes", static_cast<int64_t>(body.size())));
  return s.exec(stop, "INSERT INTO " + table + " FORMAT JSONEachRow", nullptr, body);
}

// The templates are defined in this file, so code elsewhere can link only against the row types
// instantiated here.
template Result<std::vector<jobRow>> rowsSelect<jobRow>(const Stop&, clickhouseStore&,
                                                        const std::string&, queryParams);
template Result<std::vector<runRow>> rowsSelect<runRow>(const Stop&, clickhouseStore&,
                                                        const std::string&, queryParams);
template Error rowInsert<jobRow>(const Stop&, clickhouseStore&, const std::string&, const jobRow&);
template Error rowInsert<runRow>(const Stop&, clickhouseStore&, const std::string&, const runRow&);

Result<std::vector<Spec>> clickhouseStore::jobs(const Stop& stop) {
  auto rows = rowsSelect<jobRow>(
      stop, *this, "SELECT * FROM jobs FINAL WHERE host = {host:String} ORDER BY path", {});
  if (!rows) return Fail(Error::Wrap(rows.error(), "read jobs"));
  std::vector<Spec> specs;
  specs.reserve(rows->size());
  for (auto& r : *rows) {
    // Done before the row is moved from, since r.Path is still needed. It passes on the stored
    // version, so that the next jobPut on this path can take it into account.
    jobVersions_.seen(r.Path, r.UpdatedAt);
    specs.push_back(specFromRow(std::move(r)));
  }
  tressle::With(tressle::Str("scope", "clickhouseStore.jobs"))
      .Info("read jobs", tressle::Str("host", host_),
            tressle::Int("jobs", static_cast<int64_t>(specs.size())));
  return specs;
}

Result<bool> clickhouseStore::jobHeld(const Stop& stop, const std::string& dir) {
  auto rows = rowsSelect<jobRow>(
      stop, *this,
      "SELECT * FROM jobs FINAL WHERE host = {host:String} AND path = {path:String}",
      {{"path", dir}});
  if (!rows) return Fail(Error::Wrapf(rows.error(), "read job {}", dir));
  const bool held = !rows->empty();
  tressle::With(tressle::Str("scope", "clickhouseStore.jobHeld"))
      .Debug("job looked up", tressle::Str("path", dir), tressle::Bool("held", held));
  return held;
}

// Adding and changing a job are the same insert: a whole new row for this host and path, told from
// the older one by UpdatedAt. Fields are not merged, so spec must be complete.
Error clickhouseStore::jobPut(const Stop& stop, const Spec& spec) {
  const Time now = jobVersions_.next(spec.Path);
  jobRow row{.Host = host_,
             .Path = spec.Path,
             .Includes = spec.Includes,
             .Excludes = spec.Excludes,
             .ArchiveAfter = spec.ArchiveAfter,
             .DeleteAfter = spec.DeleteAfter,
             .Period = spec.Period,
             .Modtime = spec.Modtime,
             .KeepUnder = spec.KeepUnder,
             .Enabled = spec.Enabled,
             .UpdatedAt = now};
  if (Error e = rowInsert(stop, *this, "jobs", row)) {
    return Error::Wrapf(e, "write job {}", spec.Path);
  }
  tressle::With(tressle::Str("scope", "clickhouseStore.jobPut"))
      .Info("job written", tressle::Str("path", spec.Path), tressle::Bool("enabled", spec.Enabled));
  return {};
}

Error clickhouseStore::jobDrop(const Stop& stop, const std::string& dir) {
  // exec doesn't add the host as rowsSelect does, so it is bound here; without it the statement's
  // {host:String} would have no value.
  const queryParams params{{"host", host_}, {"path", dir}};
  if (Error e = exec(stop, "DELETE FROM jobs WHERE host = {host:String} AND path = {path:String}",
                     &params, std::string())) {
    return Error::Wrapf(e, "delete job {}", dir);
  }
  // Its rows are gone; a job added there again starts afresh.
  jobVersions_.forget(dir);
  tressle::With(tressle::Str("scope", "clickhouseStore.jobDrop"))
      .Info("job deleted", tressle::Str("path", dir));
  return {};
}

Error clickhouseStore::save(const Stop& stop, const Run& run) {
  runRow row = rowFromRun(host_, run);
  // next() comes before the forget below, so the last write of a run still gets its version while
  // the earlier ones are remembered.
  row.UpdatedAt = runVersions_.next(run.ID);
  // A settled run is not written again.
  if (run.finished()) runVersions_.forget(run.ID);
  if (Error e = rowInsert(stop, *this, "runs", row)) {
    return Error::Wrapf(e, "save run {}", run.ID);
  }
  return {};
}

// Newest first by queue time. limit is bound as UInt32, so it must lie between 0 and 4294967295.
Result<std::vector<Run>> clickhouseStore::runs(const Stop& stop, const std::string& dir,
                                               int64_t limit) {
  return runQuery(stop,
                  "SELECT * FROM runs FINAL WHERE host = {host:String} AND path = {path:String} "
                  "ORDER BY queued DESC LIMIT {limit:UInt32}",
                  {{"path", dir}, {"limit", std::to_string(limit)}});
}

// Both states are bound as text and must match the stored state names. Unlike runs(), it passes
// each version to runVersions_, because runsAbandon saves these same runs again.
Result<std::vector<Run>> clickhouseStore::unfinished(const Stop& stop) {
  auto rows = rowsSelect<runRow>(stop, *this,
                                 "SELECT * FROM runs FINAL WHERE host = {host:String} AND state IN "
                                 "({queued:String}, {running:String})",
                                 {{"queued", "queued"}, {"running", "running"}});
  if (!rows) return Fail(rows.error());
  std::vector<Run> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    // The daemon that wrote these may have had a clock ahead of this one's.
    runVersions_.seen(r.ID, r.UpdatedAt);
    out.push_back(runFromRow(std::move(r)));
  }
  return out;
}

Result<std::vector<Run>> clickhouseStore::runQuery(const Stop& stop, const std::string& statement,
                                                   queryParams params) {
  auto rows = rowsSelect<runRow>(stop, *this, statement, std::move(params));
  if (!rows) return Fail(rows.error());
  std::vector<Run> out;
  out.reserve(rows->size());
  for (auto& r : *rows) out.push_back(runFromRow(std::move(r)));
  return out;
}

Result<std::shared_ptr<clickhouseStore>> newClickhouseStore(const std::string& password) {
  return newClickhouseStore(password, clickhouseURL());
}

// Nothing is sent here, so a wrong password shows only at the first statement; just an empty one
// is refused at once. Since rows are kept by host name, a renamed machine no longer finds the ones
// it wrote before.
Result<std::shared_ptr<clickhouseStore>> newClickhouseStore(const std::string& password,
                                                            const std::string& base_url) {
  if (password.empty()) {
    return Fail(Error::New(
        "VANTREL_DB_PASSWORD is not set, and the daemon keeps its runs as vantrel_app with it"));
  }
  auto name = corvane::HostName();
  if (!name) return Fail(name.error());
  std::string host = std::move(*name);
  tressle::With(tressle::Str("scope", "newClickhouseStore"))
      .Debug("store scoped to this machine", tressle::Str("host", host),
             tressle::Str("db", kDatabase), tressle::Str("user", kUser));
  return std::make_shared<clickhouseStore>(std::move(host), password, base_url);
}

// Must run before this daemon queues runs of its own, since each unfinished run the store returns
// is taken as left behind and marked failed. The first save that fails ends the loop: runs already
// saved stay failed, and the others are left for a later call.
Error runsAbandon(const Stop& stop, runStore& store) {
  const auto log = tressle::With(tressle::Str("scope", "runsAbandon"));
  auto left = store.unfinished(stop);
  if (!left) return left.error();
  const Time now = Time::Now();
  for (Run& run : *left) {
    run.State = RunState::Failed;
    run.Ended = now;
    run.Err = "the daemon stopped before the run finished";
    if (Error e = store.save(stop, run)) return e;
    log.Warn("run abandoned by a previous daemon", tressle::Str("run", run.ID),
             tressle::Str("dir", run.Path));
  }
  log.Info("checked for abandoned runs", tressle::Int("abandoned", static_cast<int64_t>(left->size())));
  return {};
}

}  // namespace vantrel::daemon
