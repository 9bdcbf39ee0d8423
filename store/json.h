// A small JSON reader and writer for the rows the store server takes and
// gives. It keeps text values as raw bytes (invalid UTF-8 passes through,
// as the log rows may carry it), keeps 64-bit integers exact, and writes
// strings and numbers the way the ClickHouse JSON formats do ("/" escaped
// as "\/", 64-bit integers bare or quoted on request).
//
// Plain functions over plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/error.h"

namespace vantrel::store {

// The deepest nesting the reader takes: values inside more than this many
// arrays and objects are refused, and so no walk over a read value recurses
// deeper.
inline constexpr int kJsonMaxDepth = 64;

struct JsonValue {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool b = false;
  int64_t i = 0;    // Int
  uint64_t u = 0;   // Uint: integers above the int64 range
  double f = 0;     // Float
  std::string s;    // String
  std::vector<JsonValue> items;                          // Array
  std::vector<std::pair<std::string, JsonValue>> members;  // Object, in text order

  // Out of line: defined here, each of them would make a compiler that
  // weighs the traits of std::pair eagerly (clang 14, of the fuzz builds)
  // need the pair of `members` complete while it is being made.
  JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  bool IsNull() const { return kind == Kind::Null; }
  // The member's value, or nullptr; the last one wins when a key repeats.
  const JsonValue* Find(std::string_view key) const;
};

// Reads one JSON value starting at `pos` (white space before it skipped) and
// moves `pos` past it. Errors name the byte offset; nesting deeper than
// kJsonMaxDepth is an error.
corvane::Result<JsonValue> JsonParse(std::string_view text, size_t& pos);
// Skips white space; true when the end of `text` is reached.
bool JsonAtEnd(std::string_view text, size_t& pos);

// The value of a hexadecimal digit, or -1; and a code point appended as
// UTF-8 (for the readers' \u escapes).
int JsonHexDigit(char c);
void JsonAppendUtf8(std::string& out, uint32_t cp);
// The end of the number whose first digit is at `pos`: past the digits and
// the bytes of a fraction or exponent ('.', 'e', 'E', '+', '-'), which set
// `isFloat`.
size_t JsonNumberEnd(std::string_view text, size_t pos, bool& isFloat);

// Writers. `quote64` writes integers as JSON strings (both signed and
// unsigned 64-bit values, as the output setting asks).
void JsonWriteString(std::string& out, std::string_view s);
void JsonWriteInt(std::string& out, int64_t v, bool quote64);
void JsonWrite(std::string& out, const JsonValue& v, bool quote64);
// An array of texts.
void JsonWriteStrings(std::string& out, const std::vector<std::string>& v);

}  // namespace vantrel::store
