/*
 * Reads insert bodies of JSON objects into job, run and log rows. eachRow walks the body,
 * ReadRowTree parses one object, and a function per table picks the columns by key through the
 * typed readers, which turn a missing or null key into a default. Log rows also have their attrs
 * object rewritten by CanonicalAttrs into one form with sorted keys, and a few of its values
 * copied into fields of their own. The first refusal ends the whole read, so a caller gets either
 * all rows of a body or none.
 */
#include "store/rows.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <limits>
#include <map>

#include "store/datetime.h"

namespace vantrel::store {
namespace {

// Reads the objects of a body one by one.
template <class Row>
Answered<std::vector<Row>> eachRow(std::string_view body,
                                   const std::function<Answered<Row>(const JsonValue&, size_t)>& f) {
  std::vector<Row> rows;
  size_t pos = 0;
  size_t n = 0;
  while (!JsonAtEnd(body, pos)) {
    // Rows count from 1, and this number is the one the refusals report. ReadRowTree moves `pos`
    // past the object it read, which is what lets the loop end.
    ++n;
    auto v = ReadRowTree(body, pos, n);
    if (!v) return std::unexpected(v.error());
    auto row = f(*v, n);
    if (!row) return std::unexpected(row.error());
    rows.push_back(std::move(*row));
  }
  return rows;
}

std::unexpected<Refusal> badValue(std::string_view key, std::string_view type, size_t row) {
  return Refuse(kIncorrectData, "Cannot read the value of key {} as {} (at row {})", key, type, row);
}

// String: texts as they are; numbers and booleans as their text.
Answered<std::string> readString(const JsonValue& obj, std::string_view key, size_t row) {
  const JsonValue* v = obj.Find(key);
  // A missing key and a null read alike as the empty text; an array or object is refused below.
  if (v == nullptr || v->IsNull()) return std::string();
  switch (v->kind) {
    case JsonValue::Kind::String: return v->s;
    case JsonValue::Kind::Bool: return std::string(v->b ? "true" : "false");
    case JsonValue::Kind::Int:
    case JsonValue::Kind::Uint:
    case JsonValue::Kind::Float: {
      std::string s;
      JsonWrite(s, *v, false);
      return s;
    }
    default: return badValue(key, "String", row);
  }
}

// Takes integers and texts that are a whole integer, so "42" reads as 42 while "42a", "+42" and
// the empty text are refused. Floats and values of kind Uint are refused too.
Answered<int64_t> readInt(const JsonValue& obj, std::string_view key, size_t row) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return 0;
  if (v->kind == JsonValue::Kind::Int) return v->i;
  if (v->kind == JsonValue::Kind::String) {
    int64_t i = 0;
    const char* b = v->s.data();
    const char* e = b + v->s.size();
    auto r = std::from_chars(b, e, i);
    if (r.ec == std::errc() && r.ptr == e && b != e) return i;
  }
  return badValue(key, "Int64", row);
}

Answered<bool> readBool(const JsonValue& obj, std::string_view key, size_t row) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return false;
  if (v->kind == JsonValue::Kind::Bool) return v->b;
  // Of the numbers only 0 and 1 count as booleans, and of the texts only "true" and "false"; the
  // text "1" is refused.
  if (v->kind == JsonValue::Kind::Int && (v->i == 0 || v->i == 1)) return v->i == 1;
  if (v->kind == JsonValue::Kind::String && (v->s == "true" || v->s == "false")) return v->s == "true";
  return badValue(key, "Bool", row);
}

Answered<std::string> readStrings(const JsonValue& obj, std::string_view key, size_t row) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) return std::string("[]");
  if (v->kind != JsonValue::Kind::Array) return badValue(key, "Array(String)", row);
  std::vector<std::string> items;
  for (const JsonValue& it : v->items) {
    // Each item is wrapped as the only member of an object, under the empty key, so that
    // readString's conversions apply to it: the items 1, true and null become the texts "1",
    // "true" and "". A failure is reported under the array's own key, because the empty one would
    // tell the client nothing.
    JsonValue wrap;
    wrap.kind = JsonValue::Kind::Object;
    wrap.members.emplace_back("", it);
    auto s = readString(wrap, "", row);
    if (!s) return badValue(key, "Array(String)", row);
    items.push_back(std::move(*s));
  }
  std::string out;
  JsonWriteStrings(out, items);
  return out;
}

Answered<std::optional<int64_t>> readTime(const JsonValue& obj, std::string_view key, size_t row,
                                          TimeInput in, bool nullable) {
  const JsonValue* v = obj.Find(key);
  if (v == nullptr || v->IsNull()) {
    // A nullable column keeps "no value"; the others fall back to 0, which is the start of 1970.
    // Callers that pass false can therefore dereference the result without a check.
    if (nullable) return std::optional<int64_t>();
    return std::optional<int64_t>(0);
  }
  if (v->kind == JsonValue::Kind::Int || v->kind == JsonValue::Kind::Uint) {
    // Seconds; their microseconds must fit the column's signed 64 bits.
    constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1000000;
    // The limit is 9223372036854 seconds; one more, times 1000000, would overflow the signed 64
    // bits. The check comes before the multiplication because signed overflow is undefined. Values
    // of kind Uint are refused whatever their size.
    if (v->kind == JsonValue::Kind::Int && v->i >= -kMaxSeconds && v->i <= kMaxSeconds) {
      return std::optional<int64_t>(v->i * 1000000);
    }
    return Refuse(kDecimalOverflow,
                  "Numeric value is out of range for DateTime64 (while reading the value of key {}) "
                  "(at row {})",
                  key, row);
  }
  if (v->kind == JsonValue::Kind::String) {
    // The input format matters for texts only; numbers were taken as seconds above.
    if (auto t = ParseDateTime(v->s, in)) return std::optional<int64_t>(*t);
  }
  return Refuse(kCannotParseDateTime,
                "Cannot read DateTime64 from {} (while reading the value of key {}) (at row {})",
                v->kind == JsonValue::Kind::String ? v->s : std::string("a non-text value"), key, row);
}

// Whether every path of `obj`, under a prefix of `base` parts, has at most
// kJsonMaxDepth parts. Recurses once per nested object, which the reader
// bounds.
bool pathsWithinDepth(const JsonValue& obj, size_t base) {
  for (const auto& [k, v] : obj.members) {
    // A dot inside a key separates parts just as nesting does: in {"a.b":{"c":1}} the outer key
    // counts 2 parts and c is the third.
    const size_t parts = base + 1 + size_t(std::count(k.begin(), k.end(), '.'));
    if (parts > size_t(kJsonMaxDepth)) return false;
    if (v.kind == JsonValue::Kind::Object && !pathsWithinDepth(v, parts)) return false;
  }
  return true;
}

// Builds the nested tree of the JSON column's paths.
struct PathNode {
  std::map<std::string, PathNode> kids;
  const JsonValue* leaf = nullptr;
};

// Spreads nested objects into dotted paths and files each value under its parts, so {"a":{"b":1}}
// and {"a.b":1} build the same tree. An empty object adds no path and so disappears from the
// result.
void flatten(PathNode& root, const JsonValue& obj, const std::string& prefix) {
  for (const auto& [k, v] : obj.members) {
    const std::string path = prefix.empty() ? k : prefix + "." + k;
    if (v.kind == JsonValue::Kind::Object) {
      flatten(root, v, path);
      continue;
    }
    // A null adds no path: {"a":null,"b":1} becomes {"b":1}.
    if (v.IsNull()) continue;
    PathNode* node = &root;
    size_t start = 0;
    for (;;) {
      const size_t dot = path.find('.', start);
      node = &node->kids[path.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // A value replaces what was gathered below its path, so {"a.b":2,"a":1} ends as {"a":1}.
    node->kids.clear();
    node->leaf = &v;
  }
}

// The map holds the keys sorted by bytes, the same order the flat case of CanonicalAttrs sorts by,
// so both ways give the same text for the same content.
void render(std::string& out, const PathNode& node) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, kid] : node.kids) {
    if (kid.leaf == nullptr && kid.kids.empty()) continue;
    if (!first) out.push_back(',');
    first = false;
    JsonWriteString(out, k);
    out.push_back(':');
    if (kid.leaf != nullptr) {
      JsonWrite(out, *kid.leaf, false);
    } else {
      render(out, kid);
    }
  }
  out.push_back('}');
}

}  // namespace

// Gives the attrs text stored with a log row, or nothing when a path has too many parts. Flat
// objects skip the tree and need no depth check, as each of their paths has a single part.
std::optional<std::string> CanonicalAttrs(const JsonValue& object) {
  // The common case, a flat object of plain keys: sort by key, last wins.
  bool flat = true;
  for (const auto& [k, v] : object.members) {
    if (v.kind == JsonValue::Kind::Object || v.IsNull() || k.find('.') != std::string::npos || k.empty()) {
      flat = false;
      break;
    }
  }
  if (flat) {
    std::vector<const std::pair<std::string, JsonValue>*> m;
    m.reserve(object.members.size());
    for (const auto& kv : object.members) m.push_back(&kv);
    // The sort must be stable: equal keys keep their input order, so the last of a run is the last
    // one written. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and gives {"a":2,"b":3}.
    std::stable_sort(m.begin(), m.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    for (size_t i = 0; i < m.size(); ++i) {
      if (i + 1 < m.size() && m[i + 1]->first == m[i]->first) continue;  // a later one wins
      // The length, not i, tells whether a member was written, because the first entries may have
      // been skipped as duplicates.
      if (out.size() > 1) out.push_back(',');
      JsonWriteString(out, m[i]->first);
      out.push_back(':');
      JsonWrite(out, m[i]->second, false);
    }
    out.push_back('}');
    return out;
  }
  // The tree below, its rendering and its destruction recurse once per part.
  if (!pathsWithinDepth(object, 0)) return std::nullopt;
  PathNode root;
  flatten(root, object, "");
  std::string out;
  render(out, root);
  return out;
}

// Unwraps an answer into a new variable `var`, or returns its refusal from the enclosing function.
// It expands to several statements, so it needs a block of its own and cannot be the body of an if
// without braces.
#define TAKE(var, expr)                               \
  auto var##_r = (expr);                              \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

Answered<std::vector<JobRow>> ParseJobRows(std::string_view body, TimeInput in) {
  return eachRow<JobRow>(body, [in](const JsonValue& o, size_t n) -> Answered<JobRow> {
    JobRow r;
    TAKE(host, readString(o, "host", n));
    TAKE(path, readString(o, "path", n));
    TAKE(inc, readStrings(o, "includes", n));
    TAKE(exc, readStrings(o, "excludes", n));
    TAKE(aa, readInt(o, "archive_after", n));
    TAKE(da, readInt(o, "delete_after", n));
    TAKE(per, readInt(o, "period", n));
    TAKE(mt, readBool(o, "modtime", n));
    TAKE(ku, readInt(o, "keep_under", n));
    TAKE(en, readBool(o, "enabled", n));
    TAKE(up, readTime(o, "updated_at", n, in, false));
    r.host = std::move(host);
    r.path = std::move(path);
    r.includes = std::move(inc);
    r.excludes = std::move(exc);
    r.archive_after = aa;
    r.delete_after = da;
    r.period = per;
    r.modtime = mt;
    r.keep_under = ku;
    r.enabled = en;
    // Holds a value even for a missing key, since readTime was asked for a time that is not
    // nullable.
    r.updated_at = *up;
    return r;
  });
}

Answered<std::vector<RunRow>> ParseRunRows(std::string_view body, TimeInput in) {
  return eachRow<RunRow>(body, [in](const JsonValue& o, size_t n) -> Answered<RunRow> {
    RunRow r;
    TAKE(host, readString(o, "host", n));
    TAKE(path, readString(o, "path", n));
    TAKE(id, readString(o, "id", n));
    TAKE(state, readString(o, "state", n));
    TAKE(queued, readTime(o, "queued", n, in, false));
    TAKE(started, readTime(o, "started", n, in, true));
    TAKE(ended, readTime(o, "ended", n, in, true));
    TAKE(err, readString(o, "error", n));
    // counters[k] belongs to the key kRunCounters[k], so the order of that list fixes the meaning
    // of each slot.
    for (size_t k = 0; k < kRunCounters.size(); ++k) {
      TAKE(c, readInt(o, kRunCounters[k], n));
      r.counters[k] = c;
    }
    TAKE(capped, readInt(o, "capped", n));
    // readInt allows negative numbers, but this column is unsigned, so they are refused here.
    if (capped < 0) return badValue("capped", "UInt64", n);
    r.capped = capped;
    TAKE(up, readTime(o, "updated_at", n, in, false));
    r.host = std::move(host);
    r.path = std::move(path);
    r.id = std::move(id);
    r.state = std::move(state);
    r.queued = *queued;
    // Both stay optional: a run without a start or an end keeps "no value", not 0.
    r.started = started;
    r.ended = ended;
    r.error = std::move(err);
    r.updated_at = *up;
    return r;
  });
}

Answered<LogRow> LogRowFromTree(const JsonValue& o, size_t n, TimeInput in) {
  LogRow r;
  TAKE(ts, readTime(o, "ts", n, in, false));
  TAKE(level, readString(o, "level", n));
  TAKE(log, readString(o, "log", n));
  TAKE(scope, readString(o, "scope", n));
  TAKE(host, readString(o, "host", n));
  r.host = std::move(host);
  r.ts = *ts;
  r.level = std::move(level);
  r.log = std::move(log);
  r.scope = std::move(scope);
  const JsonValue* a = o.Find("attrs");
  // Without attrs, or with a null, the row keeps its default attrs and none of the fields taken
  // from them is set.
  if (a != nullptr && !a->IsNull()) {
    if (a->kind != JsonValue::Kind::Object) return badValue("attrs", "JSON", n);
    auto attrs = CanonicalAttrs(*a);
    if (!attrs) {
      return Refuse(kIncorrectData,
                    "Cannot insert data into JSON column: Maximum JSON depth ({}) exceeded (while "
                    "reading the value of key attrs) (at row {})",
                    kJsonMaxDepth, n);
    }
    r.attrs = std::move(*attrs);
    // The paths the search reads: "dir" and "run" at the top level, with
    // the same last-wins rule as the column.
    const JsonValue* dir = nullptr;
    const JsonValue* run = nullptr;
    const JsonValue* path = nullptr;
    const JsonValue* err = nullptr;
    for (const auto& [k, v] : a->members) {
      if (k == "dir") dir = v.IsNull() ? nullptr : &v;
      if (k == "run") run = v.IsNull() ? nullptr : &v;
      if (k == "path") path = v.IsNull() ? nullptr : &v;
      if (k == "err") err = v.IsNull() ? nullptr : &v;
    }
    // Only texts are copied; a value of another kind stays in attrs alone.
    if (path != nullptr && path->kind == JsonValue::Kind::String) r.path = path->s;
    if (err != nullptr && err->kind == JsonValue::Kind::String) r.err = err->s;
    // hasDir records that a dir is present even when it is no text: {"dir":5} sets hasDir and
    // leaves r.dir as it was, while an object under dir sets neither.
    if (dir != nullptr && !(dir->kind == JsonValue::Kind::Object)) {
      r.hasDir = true;
      if (dir->kind == JsonValue::Kind::String) r.dir = dir->s;
    }
    if (run != nullptr && run->kind == JsonValue::Kind::String) r.run = run->s;
  }
  return r;
}

Answered<JsonValue> ReadRowTree(std::string_view body, size_t& pos, size_t n) {
  auto v = JsonParse(body, pos);
  if (!v) {
    return Refuse(kCannotParseInputAssertionFailed,
                  "Cannot parse input: {} (at row {}): While parsing JSONEachRow", v.error().text(), n);
  }
  if (v->kind != JsonValue::Kind::Object) {
    return Refuse(kCannotParseInputAssertionFailed,
                  "Cannot parse input: expected '{{' at the start of row (at row {})", n);
  }
  return std::move(*v);
}

// Goes through a full JSON tree for each row, with the same column rules as a direct call of
// LogRowFromTree.
Answered<std::vector<LogRow>> ParseLogRowsTree(std::string_view body, TimeInput in) {
  return eachRow<LogRow>(body, [in](const JsonValue& o, size_t n) { return LogRowFromTree(o, n, in); });
}

}  // namespace vantrel::store
