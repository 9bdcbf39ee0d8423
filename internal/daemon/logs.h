// The log search of the panel's log pane: reads the daemon's own shipped
// records back from the log table `vantrel` of the database "logs", as the
// read-only user logs_vantrel_ro.
//
// A search gives the records of one machine (the `host` column: this
// daemon's host name) and of one job (those whose `dir` attribute is the
// job's directory) or, for an empty directory, the daemon's records that
// belong to no job; optionally only those of one run, of a lowest level and
// up, and those whose message, path or error holds a text (case-insensitive);
// at most `limit` of them. Only records strictly older than `before`
// (microseconds since the Unix epoch) when it is above 0, and strictly newer
// than `after` when that is above 0. Newest first, or oldest first when
// `after` is given: passing the `_timestamp` of the oldest record shown as
// `before` gives the next, older page, that of the newest as `after` the
// next, newer one. Every filter runs in the statement, with its values bound
// as parameters, so a page is as full as the table allows.
//
// One search takes at most 10 seconds, answer included; it is never retried.
// Searches hold no state: any number may run at once from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "corvane/error.h"
#include "corvane/http.h"
#include "corvane/stop.h"
#include "internal/daemon/store.h"

namespace vantrel::daemon {

// Limit of one whole search.
inline constexpr corvane::Duration kLogSearchLimit = 10 * corvane::kSecond;

// One record as the log pane gets it; JSON keys _timestamp, level, log,
// scope, path and err, in that order.
struct Record {
  int64_t Timestamp = 0;  // microseconds since the Unix epoch
  std::string Level;
  std::string Log;
  std::string Scope;
  std::string Path;  // the record's `path` attribute; "" when it has none
  std::string Err;   // the record's `err` attribute; "" when it has none

  friend bool operator==(const Record&, const Record&) = default;
};

void to_json(nlohmann::ordered_json& j, const Record& r);
void to_json(nlohmann::json& j, const Record& r);

// What a search asks for.
struct logFilter {
  std::string host;  // this machine; rows of other machines and rows without one are not read
  std::string dir;   // "" for the daemon's own records
  std::string run;   // "" for all runs
  int64_t before = 0;
  int64_t after = 0;
  int64_t limit = 500;
  std::string level;  // the lowest level, "dump", "debug", "info", "warn" or "error"; "" for all
  std::string text;   // the message, path or error holds it; "" for any
};

// The level names a lowest level takes in ("warn" gives WARN and ERROR);
// none for "" and "dump", which take every record; an error for any other
// name.
corvane::Result<std::vector<std::string>> logLevelsFrom(std::string_view lowest);

// One row of the search's answer.
struct logRow {
  int64_t Timestamp = 0;
  std::string Level;
  std::string Log;
  std::string Scope;
  struct {
    std::string Path;
    std::string Err;
  } Attrs;  // only path and err are read; other keys are ignored
};

// Reads one row strictly: `_timestamp` only as a bare integer, texts only
// as strings; unknown keys ignored.
corvane::Result<logRow> logRowDecode(std::string_view text);

// The search statement and its parameters; the level must be one that
// logLevelsFrom takes.
std::pair<std::string, queryParams> logsSQL(const logFilter& f);

// The request of a search against the server at `base_url`. Fails without
// a password.
corvane::Result<corvane::http::Request> logsRequest(const std::string& password,
                                                    const std::string& statement,
                                                    const queryParams& params,
                                                    const std::string& base_url = clickhouseURL());

// Runs the search within its 10 seconds (or less when `stop` is raised
// first), decoding the rows as they arrive.
corvane::Result<std::vector<Record>> logsQuery(const corvane::Stop& stop, const std::string& password,
                                               const std::string& statement, const queryParams& params,
                                               const std::string& base_url = clickhouseURL());

// The error of an answer whose status is not 200, from its status and body
// (`read_err`: why the body could not be read whole, if it could not).
corvane::Error logsSearchError(int status, const std::string& body, const corvane::Error& read_err);

// The search as the daemon runs it: logged, and failures logged at ERROR.
corvane::Result<std::vector<Record>> logsSearch(const corvane::Stop& stop, const std::string& password,
                                                const logFilter& f,
                                                const std::string& base_url = clickhouseURL());

}  // namespace vantrel::daemon
