// The rows of the three tables and the reading of an insert's body
// (JSONEachRow: JSON objects one after the other, separated by white space)
// into them, with the column types of the ClickHouse tables:
//   jobs:  host, path String; includes, excludes Array(String);
//          archive_after, delete_after, period Int64; modtime Bool;
//          keep_under Int64 (default 0); enabled Bool;
//          updated_at DateTime64(6, 'UTC')
//   runs:  host, path, id, state String; queued DateTime64(6, 'UTC');
//          started, ended Nullable(DateTime64(6, 'UTC')); error String;
//          eight Int64 counters; capped UInt64 (default 0);
//          updated_at DateTime64(6, 'UTC')
//   logs.vantrel: ts DateTime64(6, 'UTC'); level, log, scope String;
//          attrs JSON; host String (empty for rows written without one)
// A key the table does not have is ignored, a missing key or a null gives
// the column's default (null for the nullable ones), and a value that the
// column cannot take refuses the whole body: among them a number of seconds
// whose microseconds pass the signed 64-bit range of DateTime64(6), and an
// attrs path of more parts than the JSON reader's nesting limit.
//
// Plain functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json.h"
#include "store/params.h"
#include "store/refusal.h"

namespace vantrel::store {

struct JobRow {
  std::string host, path;
  std::string includes = "[]", excludes = "[]";  // JSON arrays of texts, as written out
  int64_t archive_after = 0, delete_after = 0, period = 0;
  bool modtime = false, enabled = false;
  int64_t updated_at = 0;  // microseconds since the Unix epoch
  int64_t keep_under = 0;  // bytes; 0: no size cap
};

inline constexpr std::array<const char*, 8> kRunCounters = {
    "seen", "matched", "archived", "archived_bytes", "deleted", "deleted_bytes", "dirs_removed",
    "failures"};

struct RunRow {
  std::string host, path, id, state;
  int64_t queued = 0;
  std::optional<int64_t> started, ended;
  std::string error;
  std::array<int64_t, 8> counters{};  // in the order of kRunCounters
  int64_t capped = 0;                 // files deleted to keep under the size cap; never negative
  int64_t updated_at = 0;
};

struct LogRow {
  int64_t ts = 0;
  std::string level, log, scope;
  std::string attrs = "{}";  // the JSON column as written out, integers bare
  bool hasDir = false;       // the path "dir" is present
  std::optional<std::string> dir, run;  // the paths "dir" and "run" when they are texts
  std::string host;                      // the machine that logged it; "" when not given
  std::optional<std::string> path, err;  // the paths "path" and "err" when they are texts
};

Answered<std::vector<JobRow>> ParseJobRows(std::string_view body, TimeInput in);
Answered<std::vector<RunRow>> ParseRunRows(std::string_view body, TimeInput in);
// Log rows are read without building a JSON tree for the rows the log sink
// writes; a row of another shape (nested or dotted attrs, nulls, escaped
// top-level keys, non-text values where texts go, any fault) is read again
// through the tree below, which gives it its answer. Both give the same
// rows and the same refusals. `treeRows`, when given, is increased by the
// number of rows handed to the tree reader.
Answered<std::vector<LogRow>> ParseLogRows(std::string_view body, TimeInput in,
                                           size_t* treeRows = nullptr);
// The same through a JSON tree per row.
Answered<std::vector<LogRow>> ParseLogRowsTree(std::string_view body, TimeInput in);
// One row of the tree reader: the object `o`, row number `row` (from 1).
Answered<LogRow> LogRowFromTree(const JsonValue& o, size_t row, TimeInput in);
// Reads the JSON value at `pos` (white space before it skipped) as row
// number `row` and moves `pos` past it; refuses what is not JSON or not an
// object, as every table's reader does.
Answered<JsonValue> ReadRowTree(std::string_view body, size_t& pos, size_t row);

// The JSON column's form of an object: paths split at ".", nulls and empty
// objects left out, members sorted by name at every level. Nothing when a
// path has more than kJsonMaxDepth parts ("a.b" inside "c" has three), so
// that the walks over the paths stay within that depth.
std::optional<std::string> CanonicalAttrs(const JsonValue& object);

}  // namespace vantrel::store
