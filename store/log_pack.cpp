/*
 * Packs an attrs text by walking it once: keys and structure go to the shape, while each value
 * becomes a column mark or joins the value list. Values are found by their ends alone and copied
 * byte for byte, not parsed. Unpacking replays the shape and fills in each mark, so it needs the
 * same column texts that packing saw.
 */
#include "store/log_pack.h"

#include "store/json.h"

namespace vantrel::store {
namespace {

// The end of the JSON string that opens at `p`; npos when it does not end.
size_t stringEnd(std::string_view t, size_t p) {
  for (++p; p < t.size(); ++p) {
    if (t[p] == '\\') {
      ++p;
    } else if (t[p] == '"') {
      return p + 1;
    }
  }
  return std::string_view::npos;
}

// The end of the value at `p` that is not an object: a string, an array
// (with whatever it holds) or a bare word or number.
size_t valueEnd(std::string_view t, size_t p) {
  if (p >= t.size()) return std::string_view::npos;
  if (t[p] == '"') return stringEnd(t, p);
  if (t[p] == '[') {
    // Both bracket kinds share one count, and strings are skipped whole: in [1,{"e":"]"}] the
    // count goes 1, 2, 1, 0, and the quoted bracket is not seen.
    int depth = 0;
    while (p < t.size()) {
      const char c = t[p];
      if (c == '"') {
        p = stringEnd(t, p);
        if (p == std::string_view::npos) return p;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      if ((c == ']' || c == '}') && --depth == 0) return p + 1;
      ++p;
    }
    return std::string_view::npos;
  }
  while (p < t.size() && t[p] != ',' && t[p] != '}' && t[p] != ']') ++p;
  return p;
}

// The column that the top-level key `key` (with its quotes) names.
const std::optional<std::string>* columnOf(std::string_view key, const AttrsColumns& cols, char& mark) {
  if (key == "\"dir\"") return mark = kDir, cols.dir;
  if (key == "\"run\"") return mark = kRun, cols.run;
  if (key == "\"path\"") return mark = kPath, cols.path;
  if (key == "\"err\"") return mark = kErr, cols.err;
  return nullptr;
}

// On false, shape and values may be partly filled, and the caller must reset them. White space
// before a key is enough for a refusal.
bool split(std::string_view t, const AttrsColumns& cols, std::string& shape, std::string& values) {
  if (t.size() < 2 || t.front() != '{') return false;
  for (const char c : t) {
    if (static_cast<unsigned char>(c) < 0x20) return false;
  }
  std::string column;
  bool firstValue = true;
  int depth = 0;
  size_t p = 0;
  while (p < t.size()) {
    const char c = t[p];
    if (c == '{' || c == ',') {
      if (c == '{') ++depth;
      shape.push_back(c);
      ++p;
      if (p < t.size() && t[p] == '}') continue;
      // A key, its ":" and its value.
      if (p >= t.size() || t[p] != '"') return false;
      const size_t keyEnd = stringEnd(t, p);
      if (keyEnd == std::string_view::npos || keyEnd >= t.size() || t[keyEnd] != ':') return false;
      const std::string_view key = t.substr(p, keyEnd - p);
      shape.append(key);
      shape.push_back(':');
      p = keyEnd + 1;
      // A nested object is left to the loop, which adds its keys to the shape and raises the
      // depth.
      if (p < t.size() && t[p] == '{') continue;
      const size_t end = valueEnd(t, p);
      if (end == std::string_view::npos || end == p) return false;
      const std::string_view value = t.substr(p, end - p);
      p = end;
      if (depth == 1 && key == "\"source\"") {
        shape.append(value);
        continue;
      }
      char mark = kValue;
      const std::optional<std::string>* col = depth == 1 ? columnOf(key, cols, mark) : nullptr;
      if (col != nullptr && *col) {
        column.clear();
        JsonWriteString(column, **col);
        // The mark stands only for the exact bytes JsonWriteString gives back. A value "/x" with
        // its slash unescaped differs from the written "\/x" and is kept as a value.
        if (column == value) {
          shape.push_back(mark);
          continue;
        }
      }
      shape.push_back(kValue);
      // {"a":1,"b":2} gives the values 1 and 2 with one separator between them.
      if (!firstValue) values.push_back(kValue);
      firstValue = false;
      values.append(value);
      continue;
    }
    if (c != '}') return false;
    shape.push_back(c);
    ++p;
    if (--depth == 0) return p == t.size();
  }
  return false;
}

}  // namespace

void AttrsPack(std::string_view attrs, const AttrsColumns& cols, std::string& shape, std::string& values) {
  shape.clear();
  values.clear();
  // A shape that was split starts with "{", so an empty one can only mean that the text was kept
  // whole.
  if (split(attrs, cols, shape, values)) return;
  shape.clear();
  values.assign(attrs);
}

bool AttrsUnpack(std::string_view shape, std::string_view values, const AttrsColumns& cols,
                 std::string& attrs) {
  attrs.clear();
  if (shape.empty()) {
    attrs.assign(values);
    return true;
  }
  attrs.reserve(shape.size() + values.size() + 64);
  size_t v = 0;  // the next value's start in `values`
  // No packed value is empty, so empty values mean that there are none.
  bool valuesLeft = !values.empty();
  for (const char c : shape) {
    const std::optional<std::string>* col = nullptr;
    switch (c) {
      case kValue: {
        if (!valuesLeft) return false;
        size_t end = values.find(kValue, v);
        if (end == std::string_view::npos) {
          end = values.size();
          valuesLeft = false;
        }
        attrs.append(values.substr(v, end - v));
        // After the last value this lies past the end, but valuesLeft is then false and stops
        // another read.
        v = end + 1;
        continue;
      }
      case kDir: col = cols.dir; break;
      case kRun: col = cols.run; break;
      case kPath: col = cols.path; break;
      case kErr: col = cols.err; break;
      default: attrs.push_back(c); continue;
    }
    if (col == nullptr || !*col) return false;
    JsonWriteString(attrs, **col);
  }
  // A value that no mark used means a mismatch; attrs then still holds the rebuilt text.
  return !valuesLeft;
}

}  // namespace vantrel::store
