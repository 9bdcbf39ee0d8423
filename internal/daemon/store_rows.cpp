// The JSON forms of the rows of `jobs` and `runs`, both ways.
#include <limits>

#include <nlohmann/json.hpp>

#include "corvane/jsontext.h"
#include "internal/daemon/store.h"
#include "internal/daemon/store_values.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using corvane::Time;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Instants are written as RFC 3339 text, the form that fields::instant parses back.
ordered_json timeJSON(const Time& t) { return corvane::FormatRFC3339(t); }

ordered_json optTimeJSON(const std::optional<Time>& t) {
  return t ? timeJSON(*t) : ordered_json(nullptr);
}

// An absent list becomes null and an empty one [], so the two stay distinct when fields::list
// reads them back.
ordered_json listJSON(const std::optional<std::vector<std::string>>& l) {
  return l ? ordered_json(*l) : ordered_json(nullptr);
}

// Texts of a row may hold bytes that are not UTF-8 (an error naming a file
// whose name is such bytes): they are written with U+FFFD in their place, so
// that the row is still saved.
Result<std::string> dump(const ordered_json& j) {
  // An exception of the JSON code is turned into an Error here, so rowEncode reports such a
  // failure through its Result.
  try {
    return corvane::JsonText(j);
  } catch (const std::exception& e) {
    return Fail(Error::New(jsonErrorText(e.what())));
  }
}

// Names the JSON type for error messages. Real numbers have a name of their own because integer
// fields refuse them; the default covers signed and unsigned integers.
std::string_view typeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "bool";
    case json::value_t::string: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::number_float: return "real number";
    default: return "number";
  }
}

// For example, a text under "period" gives: field "period": a string cannot be read as an integer.
Error wrongType(std::string_view key, std::string_view want, const json& v) {
  return Error::Format("field \"{}\": a {} cannot be read as {}", key, typeName(v), want);
}

// Field readers: a missing key or null leaves the field as it is (zero).
class fields {
 public:
  // Only a reference is kept, so the parsed object has to outlive the reader; the decode functions
  // hold both in the same scope.
  explicit fields(const json& obj) : obj_(obj) {}

  Error text(const char* key, std::string& out) const {
    const json* v = at(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return wrongType(key, "a text", *v);
    out = v->get_ref<const std::string&>();
    return {};
  }

  // The library keeps non-negative integers as unsigned and negative ones as signed, so the two
  // are read separately.
  Error integer(const char* key, int64_t& out) const {
    const json* v = at(key);
    if (v == nullptr) return {};
    if (v->is_number_unsigned()) {
      // 9223372036854775807 is still taken; one more would turn negative in the cast below and is
      // refused instead.
      if (v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Error::Format("field \"{}\": {} is out of range", key, v->dump());
      }
      out = static_cast<int64_t>(v->get<uint64_t>());
      return {};
    }
    // Refuses 1.0 and 1e3 as well as texts, since the parser holds both as real numbers. Integers
    // too large for 64 bits also arrive as real numbers and end here.
    if (!v->is_number_integer()) return wrongType(key, "an integer", *v);
    out = v->get<int64_t>();
    return {};
  }

  Error duration(const char* key, corvane::Duration& out) const {
    // Starts from the present value, so that a missing key or null, which integer leaves alone,
    // writes the same duration back.
    int64_t n = out.count();
    if (Error e = integer(key, n)) return e;
    out = corvane::Duration(n);
    return {};
  }

  Error flag(const char* key, bool& out) const {
    const json* v = at(key);
    if (v == nullptr) return {};
    if (!v->is_boolean()) return wrongType(key, "a flag", *v);
    out = v->get<bool>();
    return {};
  }

  // The list is built aside and moved into place at the end, so a bad item leaves the field
  // untouched. A null item becomes an empty text, and the message for any other wrong item names
  // the item's type.
  Error list(const char* key, std::optional<std::vector<std::string>>& out) const {
    const json* v = at(key);
    if (v == nullptr) return {};
    if (!v->is_array()) return wrongType(key, "a list of texts", *v);
    std::vector<std::string> l;
    l.reserve(v->size());
    for (const json& item : *v) {
      if (item.is_null()) {
        l.emplace_back();
      } else if (item.is_string()) {
        l.push_back(item.get<std::string>());
      } else {
        return wrongType(key, "a list of texts", item);
      }
    }
    out = std::move(l);
    return {};
  }

  Error instant(const char* key, Time& out) const {
    const json* v = at(key);
    if (v == nullptr) return {};
    if (!v->is_string()) return wrongType(key, "an instant", *v);
    auto t = corvane::ParseRFC3339(v->get_ref<const std::string&>());
    if (!t) return Error::Wrapf(t.error(), "field \"{}\"", key);
    out = *t;
    return {};
  }

  Error optInstant(const char* key, std::optional<Time>& out) const {
    // This check cannot be left to instant: it succeeds on a missing key or null without setting
    // anything, and the field would then hold the zero time instead of staying unset.
    const json* v = at(key);
    if (v == nullptr) return {};
    Time t;
    if (Error e = instant(key, t)) return e;
    out = t;
    return {};
  }

  Error state(const char* key, RunState& out) const {
    std::string s;
    const json* v = at(key);
    // Returns before the parse, because a missing state would otherwise reach RunStateParse as an
    // empty text; the field keeps its default, Queued.
    if (v == nullptr) return {};
    if (Error e = text(key, s)) return e;
    auto st = RunStateParse(s);
    if (!st) return Error::Wrapf(st.error(), "field \"{}\"", key);
    out = *st;
    return {};
  }

 private:
  // Treats a missing key and null alike, which is what gives every reader above the same rule. The
  // pointer leads into the parsed object.
  const json* at(const char* key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  const json& obj_;
};

// Text after the object fails in the parse. Valid JSON that is not an object, such as a list, is
// refused separately, since the readers look keys up by name.
Result<json> parseObject(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const std::exception& e) {
    return Fail(Error::New(jsonErrorText(e.what())));
  }
  if (!j.is_object()) {
    return Fail(Error::Format("a {} cannot be read as a row", typeName(j)));
  }
  return j;
}

}  // namespace

Result<std::string> rowEncode(const jobRow& r) {
  ordered_json j;
  j["host"] = r.Host;
  j["path"] = r.Path;
  j["includes"] = listJSON(r.Includes);
  j["excludes"] = listJSON(r.Excludes);
  // Durations are written as their bare tick count, which fields::duration turns back without any
  // conversion of units.
  j["archive_after"] = r.ArchiveAfter.count();
  j["delete_after"] = r.DeleteAfter.count();
  j["period"] = r.Period.count();
  j["modtime"] = r.Modtime;
  j["keep_under"] = r.KeepUnder;
  j["enabled"] = r.Enabled;
  j["updated_at"] = timeJSON(r.UpdatedAt);
  return dump(j);
}

Result<std::string> rowEncode(const runRow& r) {
  ordered_json j;
  j["host"] = r.Host;
  j["path"] = r.Path;
  j["id"] = r.ID;
  // The state is stored as its text, not as the enum's number; RunStateParse has to know every
  // text that RunStateText gives.
  j["state"] = std::string(RunStateText(r.State));
  j["queued"] = timeJSON(r.Queued);
  j["started"] = optTimeJSON(r.Started);
  j["ended"] = optTimeJSON(r.Ended);
  j["error"] = r.Err;
  j["seen"] = r.Seen;
  j["matched"] = r.Matched;
  j["archived"] = r.Archived;
  j["archived_bytes"] = r.ArchivedBytes;
  j["deleted"] = r.Deleted;
  j["deleted_bytes"] = r.DeletedBytes;
  j["dirs_removed"] = r.DirsRemoved;
  j["failures"] = r.Failures;
  j["capped"] = r.Capped;
  j["updated_at"] = timeJSON(r.UpdatedAt);
  return dump(j);
}

Result<jobRow> jobRowDecode(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  const fields f(*j);
  jobRow r;
  // All the readers run, in the order listed, before the loop looks at the first result. The first
  // error in that order is returned and the partly filled row is dropped.
  for (Error e : {f.text("host", r.Host), f.text("path", r.Path), f.list("includes", r.Includes),
                  f.list("excludes", r.Excludes), f.duration("archive_after", r.ArchiveAfter),
                  f.duration("delete_after", r.DeleteAfter), f.duration("period", r.Period),
                  f.flag("modtime", r.Modtime), f.integer("keep_under", r.KeepUnder),
                  f.flag("enabled", r.Enabled),
                  f.instant("updated_at", r.UpdatedAt)}) {
    if (e) return Fail(e);
  }
  return r;
}

Result<runRow> runRowDecode(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  const fields f(*j);
  runRow r;
  // The keys must match those in rowEncode letter by letter: a misspelt one counts as missing and
  // silently leaves its field at the default.
  for (Error e : {f.text("host", r.Host), f.text("path", r.Path), f.text("id", r.ID),
                  f.state("state", r.State), f.instant("queued", r.Queued),
                  f.optInstant("started", r.Started), f.optInstant("ended", r.Ended),
                  f.text("error", r.Err), f.integer("seen", r.Seen), f.integer("matched", r.Matched),
                  f.integer("archived", r.Archived), f.integer("archived_bytes", r.ArchivedBytes),
                  f.integer("deleted", r.Deleted), f.integer("deleted_bytes", r.DeletedBytes),
                  f.integer("dirs_removed", r.DirsRemoved), f.integer("failures", r.Failures),
                  f.integer("capped", r.Capped), f.instant("updated_at", r.UpdatedAt)}) {
    if (e) return Fail(e);
  }
  return r;
}

runRow rowFromRun(const std::string& host, const Run& run) {
  runRow r;
  r.Host = host;
  r.Path = run.Path;
  r.ID = run.ID;
  r.State = run.State;
  r.Queued = run.Queued;
  // A zero time means the run has not got that far; leaving the optional unset makes rowEncode
  // write null.
  if (!run.Started.IsZero()) r.Started = run.Started;
  if (!run.Ended.IsZero()) r.Ended = run.Ended;
  r.Err = run.Err;
  // The counters are copied one by one, so a new one in Tally needs a line here, in rowEncode and
  // in runRowDecode, or it is lost without an error.
  r.Seen = run.Tally.Seen;
  r.Matched = run.Tally.Matched;
  r.Archived = run.Tally.Archived;
  r.ArchivedBytes = run.Tally.ArchivedBytes;
  r.Deleted = run.Tally.Deleted;
  r.DeletedBytes = run.Tally.DeletedBytes;
  r.DirsRemoved = run.Tally.DirsRemoved;
  r.Failures = run.Tally.Failures;
  r.Capped = run.Tally.Capped;
  r.UpdatedAt = Time::Now();
  return r;
}

}  // namespace vantrel::daemon
