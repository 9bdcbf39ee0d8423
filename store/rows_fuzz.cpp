// Fuzz target for the row reader: the first byte picks the table, the date
// and time input format and the output settings; the rest is an insert's
// body.
//
// Checks, beyond the absence of crashes and sanitizer reports (an overflow
// of a time, a walk as deep as a key has dots):
// - a refusal carries one of the codes the reader answers with, in a
//   ClickHouse exception text;
// - the jobs and runs read, written out as the server answers them and read
//   again, come back the same, as long as their times lie in the years 1 to
//   9999 (the four digits the written year has);
// - the log rows' reader without a tree gives the rows, or the refusal,
//   that the tree reader gives;
// - a log row's attrs is the JSON column's form: members sorted and unique,
//   no "." in a name, no nulls, no empty objects, at most kJsonMaxDepth
//   deep; and the answer of a log search that holds it is JSON (where its
//   one more level of nesting stays within the reader's limit).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/json.h"
#include "store/output.h"
#include "store/rows.h"

namespace {

using namespace vantrel::store;

// Microseconds of 0001-01-01 00:00:00 and of 9999-12-31 23:59:59.999999.
constexpr int64_t kFirst = -62135596800LL * 1000000;
constexpr int64_t kLast = 253402300799LL * 1000000 + 999999;

bool writable(int64_t t) { return t >= kFirst && t <= kLast; }
bool writable(const std::optional<int64_t>& t) { return !t || writable(*t); }

void checkRefusal(const Refusal& f) {
  if (f.code != kCannotParseInputAssertionFailed && f.code != kCannotParseDateTime &&
      f.code != kIncorrectData && f.code != kDecimalOverflow) {
    abort();
  }
  if (!f.Body().starts_with("Code: " + std::to_string(f.code) + ". DB::Exception: ")) abort();
}

bool same(const JobRow& a, const JobRow& b) {
  return a.host == b.host && a.path == b.path && a.includes == b.includes && a.excludes == b.excludes &&
         a.archive_after == b.archive_after && a.delete_after == b.delete_after && a.period == b.period &&
         a.modtime == b.modtime && a.keep_under == b.keep_under && a.enabled == b.enabled && a.updated_at == b.updated_at;
}

bool same(const RunRow& a, const RunRow& b) {
  return a.host == b.host && a.path == b.path && a.id == b.id && a.state == b.state &&
         a.queued == b.queued && a.started == b.started && a.ended == b.ended && a.error == b.error &&
         a.counters == b.counters && a.capped == b.capped && a.updated_at == b.updated_at;
}

template <class Row>
void roundTrip(const std::vector<Row>& rows, const Settings& s,
               Answered<std::vector<Row>> (*parse)(std::string_view, TimeInput),
               void (*write)(std::string&, const std::vector<Row>&, const Settings&)) {
  std::string out;
  write(out, rows, s);
  auto again = parse(out, TimeInput::BestEffort);
  if (!again || again->size() != rows.size()) abort();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!same(rows[i], (*again)[i])) abort();
  }
}

bool columnForm(const JsonValue& obj, int depth) {
  if (obj.kind != JsonValue::Kind::Object || depth > kJsonMaxDepth) return false;
  for (size_t i = 0; i < obj.members.size(); ++i) {
    const auto& [k, v] = obj.members[i];
    if (i > 0 && !(obj.members[i - 1].first < k)) return false;
    if (k.find('.') != std::string::npos || v.IsNull()) return false;
    if (v.kind == JsonValue::Kind::Object && (v.members.empty() || !columnForm(v, depth + 1))) return false;
  }
  return true;
}

// The nesting of a value: 0 for a scalar, one more than its deepest part
// for an array or object.
int depth(const JsonValue& v) {
  int d = 0;
  for (const JsonValue& it : v.items) d = std::max(d, depth(it) + 1);
  for (const auto& m : v.members) d = std::max(d, depth(m.second) + 1);
  if (d == 0 && (v.kind == JsonValue::Kind::Array || v.kind == JsonValue::Kind::Object)) d = 1;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  const TimeInput in = (pick & 4) ? TimeInput::BestEffort : TimeInput::Basic;
  Settings s;
  s.timeOut = (pick & 8) ? TimeOutput::Iso : TimeOutput::Simple;
  s.quote64 = (pick & 16) != 0;

  switch (pick % 3) {
    case 0: {
      auto rows = ParseJobRows(body, in);
      if (!rows) return checkRefusal(rows.error()), 0;
      for (const JobRow& r : *rows) {
        if (!writable(r.updated_at)) return 0;
      }
      roundTrip<JobRow>(*rows, s, ParseJobRows, WriteJobs);
      return 0;
    }
    case 1: {
      auto rows = ParseRunRows(body, in);
      if (!rows) return checkRefusal(rows.error()), 0;
      for (const RunRow& r : *rows) {
        if (!writable(r.queued) || !writable(r.started) || !writable(r.ended) || !writable(r.updated_at)) {
          return 0;
        }
      }
      roundTrip<RunRow>(*rows, s, ParseRunRows, WriteRuns);
      return 0;
    }
    default: {
      auto rows = ParseLogRows(body, in);
      const auto tree = ParseLogRowsTree(body, in);
      if (rows.has_value() != tree.has_value()) abort();
      if (!rows) {
        if (rows.error().code != tree.error().code || rows.error().message != tree.error().message) abort();
        return checkRefusal(rows.error()), 0;
      }
      if (rows->size() != tree->size()) abort();
      for (size_t k = 0; k < rows->size(); ++k) {
        const LogRow& a = (*rows)[k];
        const LogRow& b = (*tree)[k];
        if (a.ts != b.ts || a.level != b.level || a.log != b.log || a.scope != b.scope || a.attrs != b.attrs ||
            a.hasDir != b.hasDir || a.dir != b.dir || a.run != b.run || a.host != b.host || a.path != b.path ||
            a.err != b.err) {
          abort();
        }
      }
      std::vector<LogOut> found;
      for (const LogRow& r : *rows) {
        size_t pos = 0;
        auto attrs = JsonParse(r.attrs, pos);
        if (!attrs || !JsonAtEnd(r.attrs, pos) || !columnForm(*attrs, 1)) abort();
        // An answer line nests attrs one level deeper than this reader
        // takes back when attrs is as deep as it may be.
        if (depth(*attrs) < kJsonMaxDepth) found.push_back(LogOut{r.ts, r.level, r.log, r.scope, r.attrs});
      }
      std::string out;
      WriteLogs(out, found, s);
      size_t pos = 0;
      for (size_t n = 0; n < found.size(); ++n) {
        auto line = JsonParse(out, pos);
        if (!line || line->kind != JsonValue::Kind::Object) abort();
      }
      if (!JsonAtEnd(out, pos)) abort();
      return 0;
    }
  }
}
