/*
 * Turns a logFilter into a ClickHouse statement with bound parameters, posts it, and decodes the
 * streamed JSON rows into Records. logsSearch builds the statement with logsSQL and hands it to
 * logsQuery, which gets its request from logsRequest and feeds each received piece to a
 * valueReader; rowsDrain then takes out the complete rows and logRowDecode reads them. Errors
 * travel back as values, gaining a prefix that names the stage, and logsSearch logs the final one.
 * The HTTP client is the only thing searches share; the reader and the records belong to one call.
 */
#include "internal/daemon/logs.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "corvane/strconv.h"
#include "internal/daemon/store_values.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using corvane::Stop;
using nlohmann::json;
namespace http = corvane::http;

namespace {

// One client for every search: its connections are reused between searches.
// It has no limit of its own; each search's stop signal carries the limit.
http::Client& logClient() {
  // Initialising a function-local static is thread-safe, so simultaneous first searches still get
  // one client. As it is never deleted, no destructor runs at exit under a search in progress.
  static auto* client = new http::Client();  // lives as long as the process
  return *client;
}

Error textField(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  // Absent and null both leave `out` as it was, which for a fresh logRow is the empty string. Only
  // a present value of another type is an error.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Error::Format("field \"{}\": a text is expected, not {}", key, it->dump());
  out = it->get<std::string>();
  return {};
}

// Hands every complete row of `values` to `out`; the error names the row
// that could not be read.
Error rowsDrain(valueReader& values, std::vector<Record>& out) {
  while (true) {
    // Counted from the rows already in `out`, which is kept between calls, so the number refers to
    // the whole answer and not to the current piece: with two rows read, the next failure names
    // record 3.
    const int k = static_cast<int>(out.size()) + 1;
    auto text = values.next();
    if (!text) return Error::Wrapf(text.error(), "parse log record {}", k);
    // No error and no text means that no complete row is waiting; the caller feeds more and calls
    // again.
    if (!*text) return {};
    auto row = logRowDecode(**text);
    if (!row) return Error::Wrapf(row.error(), "parse log record {}", k);
    out.push_back(Record{.Timestamp = row->Timestamp,
                         .Level = std::move(row->Level),
                         .Log = std::move(row->Log),
                         .Scope = std::move(row->Scope),
                         .Path = std::move(row->Attrs.Path),
                         .Err = std::move(row->Attrs.Err)});
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const Record& r) {
  j = nlohmann::ordered_json::object();
  j["_timestamp"] = r.Timestamp;
  j["level"] = r.Level;
  j["log"] = r.Log;
  j["scope"] = r.Scope;
  j["path"] = r.Path;
  j["err"] = r.Err;
}

void to_json(json& j, const Record& r) {
  nlohmann::ordered_json o;
  to_json(o, r);
  // Keeps the key list in one place. The conversion to plain json sorts the keys.
  j = json(o);
}

Result<logRow> logRowDecode(std::string_view text) {
  json j;
  try {
    // Shipped records keep a file name's bytes as they are; the strict
    // reader would refuse the whole page for one such name.
    j = json::parse(corvane::ValidUTF8(text));
  } catch (const std::exception& e) {
    return Fail(Error::New(jsonErrorText(e.what())));
  }
  if (!j.is_object()) return Fail(Error::Format("a log record must be an object, not {}", j.dump()));
  logRow row;
  // A missing or null timestamp leaves 0.
  if (auto it = j.find("_timestamp"); it != j.end() && !it->is_null()) {
    // The parser stores non-negative integers as unsigned and negative ones as signed, hence two
    // branches. 9223372036854775808 is one above the int64_t maximum: it fails this test, fails
    // the next one for being unsigned, and ends as an error instead of wrapping to a negative
    // time. Fractions and quoted numbers end there too.
    if (it->is_number_unsigned() &&
        it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      row.Timestamp = static_cast<int64_t>(it->get<uint64_t>());
    } else if (it->is_number_integer() && !it->is_number_unsigned()) {
      row.Timestamp = it->get<int64_t>();
    } else {
      return Fail(Error::Format("field \"_timestamp\": an integer is expected, not {}", it->dump()));
    }
  }
  // The braces run all three reads, left to right, before the loop looks at the results, so the
  // first bad field in this order is the one reported.
  for (Error e : {textField(j, "level", row.Level), textField(j, "log", row.Log),
                  textField(j, "scope", row.Scope)}) {
    if (e) return Fail(e);
  }
  if (auto it = j.find("attrs"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) {
      return Fail(Error::Format("field \"attrs\": an object is expected, not {}", it->dump()));
    }
    for (Error e : {textField(*it, "path", row.Attrs.Path), textField(*it, "err", row.Attrs.Err)}) {
      // Gives nested texts such as `field "attrs": field "path": a text is expected, not 3`.
      if (e) return Fail(Error::Wrap(e, "field \"attrs\""));
    }
  }
  return row;
}

Result<std::vector<std::string>> logLevelsFrom(std::string_view lowest) {
  static constexpr std::string_view kNames[] = {"DEBUG", "INFO", "WARN", "ERROR"};
  if (lowest.empty() || corvane::EqualFold(lowest, "dump")) return std::vector<std::string>{};
  for (size_t k = 0; k < std::size(kNames); ++k) {
    // The result is the tail of kNames from the match on, so the array must stay in rising order
    // of severity: "warn" matches at index 2 and gives WARN and ERROR.
    if (corvane::EqualFold(lowest, kNames[k])) return std::vector<std::string>(kNames + k, std::end(kNames));
  }
  return Fail(Error::Format("level: {} is none of dump, debug, info, warn and error", corvane::Quote(lowest)));
}

std::pair<std::string, queryParams> logsSQL(const logFilter& f) {
  queryParams params{{"limit", std::to_string(f.limit)}, {"host", f.host}};
  std::string cond = "host = {host:String} AND ";
  if (f.dir.empty()) {
    // Without a directory the search is for records that have no `dir` at all, not for those of
    // every job.
    cond += "attrs.dir IS NULL";
  } else {
    // `.:String` reads the attribute only where it is stored as a String; a value of another type
    // reads as NULL and does not match.
    cond += "attrs.dir.:String = {dir:String}";
    params["dir"] = f.dir;
  }
  if (!f.run.empty()) {
    cond += " AND attrs.run.:String = {run:String}";
    params["run"] = f.run;
  }
  if (f.before > 0) {
    cond += " AND ts < fromUnixTimestamp64Micro({before:Int64})";
    params["before"] = std::to_string(f.before);
  }
  if (f.after > 0) {
    cond += " AND ts > fromUnixTimestamp64Micro({after:Int64})";
    params["after"] = std::to_string(f.after);
  }
  const auto levels = logLevelsFrom(f.level);
  if (levels && !levels->empty()) {
    cond += " AND level IN (";
    for (size_t k = 0; k < levels->size(); ++k) {
      // Each level gets its own placeholder, numbered from 1: "warn" gives `level IN
      // ({level1:String}, {level2:String})`, with level1 bound to WARN and level2 to ERROR.
      const std::string name = "level" + std::to_string(k + 1);
      cond += (k ? ", {" : "{") + name + ":String}";
      params[name] = (*levels)[k];
    }
    cond += ")";
  }
  // One parameter serves all three places. A record without a path or err gives NULL there, which
  // does not spoil the OR when another term is true.
  if (!f.text.empty()) {
    cond +=
        " AND (positionCaseInsensitiveUTF8(log, {text:String}) > 0"
        " OR positionCaseInsensitiveUTF8(attrs.path.:String, {text:String}) > 0"
        " OR positionCaseInsensitiveUTF8(attrs.err.:String, {text:String}) > 0)";
    params["text"] = f.text;
  }
  // The order decides which rows the limit keeps. With `after` 20, a limit of 2 and rows at 21 to
  // 24, ascending order gives 21 and 22, the page that follows directly; descending order would
  // give 24 and 23 and leave a gap.
  std::string statement =
      "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel WHERE " +
      cond + (f.after > 0 ? " ORDER BY ts ASC" : " ORDER BY ts DESC") + " LIMIT {limit:UInt32}";
  return {std::move(statement), std::move(params)};
}

Result<http::Request> logsRequest(const std::string& password, const std::string& statement,
                                  const queryParams& params, const std::string& base_url) {
  if (password.empty()) {
    return Fail(Error::New(
        "VANTREL_LOGS_RO_PASSWORD is not set, and the log pane reads as logs_vantrel_ro with it"));
  }
  // JSONEachRow writes one object per row, so rows can be decoded before the answer is complete.
  // The quoting switch is needed because logRowDecode refuses a 64-bit integer sent as a string.
  http::Params query{{"database", "logs"},
                     {"query", statement + " FORMAT JSONEachRow"},
                     {"output_format_json_quote_64bit_integers", "0"}};
  // ClickHouse takes the value of {name:Type} from `param_name` and resolves backslash escapes in
  // it, so the value is escaped before it is URL-encoded: `C:\data` goes out as `C:\\data`.
  for (const auto& [name, value] : params) query.emplace_back("param_" + name, paramEscape(value));
  http::Request req{.method = "POST",
                    .url = http::QueryURL(base_url, query),
                    .headers = {{"X-ClickHouse-User", "logs_vantrel_ro"},
                                {"X-ClickHouse-Key", password}}};
  if (Error e = http::RequestCheck(req)) return Fail(Error::Wrap(e, "build log search"));
  return req;
}

Error logsSearchError(int status, const std::string& body, const Error& read_err) {
  if (read_err) {
    return Error::WithText(
        fmt::format("log search: http {}, and its body could not be read: {}", status, read_err.text()),
        read_err);
  }
  return Error::Format("log search: http {}: {}", status, corvane::TrimSpace(body));
}

Result<std::vector<Record>> logsQuery(const Stop& stop, const std::string& password,
                                      const std::string& statement, const queryParams& params,
                                      const std::string& base_url) {
  const Stop limited = stop.WithTimeout(kLogSearchLimit);
  auto req = logsRequest(password, statement, params, base_url);
  if (!req) return Fail(req.error());

  valueReader values;
  std::vector<Record> records;
  Error parse_err;
  std::string refusal;  // the body of an answer other than 200
  bool answered = false;
  int status = 0;
  auto done = logClient().Receive(*req, limited, [&](int s, std::string_view piece) {
    answered = true;
    status = s;
    // The body of a refusal is a message and not rows, so it is collected whole and kept away from
    // the reader.
    if (s != 200) {
      refusal.append(piece);
      return true;
    }
    values.feed(piece);
    parse_err = rowsDrain(values, records);
    // False asks Receive to stop, so nothing more is read after the first bad row.
    return parse_err.ok();
  });
  // The order of these checks picks the true cause. A bad row comes first, because the callback
  // itself then broke off the transfer. With no piece received there is no status to report. A
  // refusal cut short still reports its status. What remains is a good answer that broke off,
  // named by the row it was waiting for.
  if (!done) {
    if (parse_err) return Fail(parse_err);
    if (!answered) return Fail(Error::Wrap(done.error(), "log search"));
    if (status != 200) return Fail(logsSearchError(status, refusal, done.error()));
    return Fail(Error::Wrapf(done.error(), "parse log record {}", records.size() + 1));
  }
  // Tests *done and not `status`, which stays 0 if an empty body never reached the callback.
  if (*done != 200) return Fail(logsSearchError(*done, refusal, Error()));
  // Must come before the last drain: once the reader knows that the input has ended, a
  // half-received row is an error instead of one still awaited.
  values.finish();
  if (Error e = rowsDrain(values, records)) return Fail(e);
  return records;
}

Result<std::vector<Record>> logsSearch(const Stop& stop, const std::string& password,
                                       const logFilter& f, const std::string& base_url) {
  // Both outcomes below carry these search terms; the password is not among them.
  const auto log = tressle::With(tressle::Str("scope", "logsSearch"), tressle::Str("dir", f.dir),
                                 tressle::Str("run", f.run), tressle::Int("before", f.before),
                                 tressle::Int("after", f.after), tressle::Int("limit", f.limit),
                                 tressle::Str("lowest", f.level), tressle::Str("text", f.text));
  auto [statement, params] = logsSQL(f);
  auto records = logsQuery(stop, password, statement, params, base_url);
  if (!records) {
    log.Error("cannot read the log stream", tressle::Err(records.error()));
    return Fail(records.error());
  }
  log.Dump("read the log stream", tressle::Int("records", static_cast<int64_t>(records->size())));
  return records;
}

}  // namespace vantrel::daemon
