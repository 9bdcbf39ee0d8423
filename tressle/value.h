// Attribute values of structured log records.
//
// A Value is one of: text, signed or unsigned 64-bit integer, 64-bit float,
// boolean, duration, time, error, group (a list of attributes), level, source
// location, or "any" (an object that renders itself as JSON, as text and as
// a full literal for DUMP).
//
// Borrowing: text values and keys made from an lvalue (a std::string, a
// std::string_view, a literal) only view their characters; they are meant to
// be built inside the logging call itself, as in
//   log.Info("file archived", tressle::Str("path", path));
// where `path` outlives the call. A text made from an rvalue std::string owns
// its characters. Handlers that keep attributes beyond Handle (loggers made
// by With) call Attr::Owned() to take copies. Values are immutable; copies
// may be shared between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/error.h"
#include "corvane/timeutil.h"
#include "tressle/level.h"

namespace tressle {

struct Attr;

// An object carried by an "any" value.
class AnyValue {
 public:
  virtual ~AnyValue() = default;
  // Its JSON form; false when it has none (then its Text is used).
  virtual bool AppendJSON(std::string& out) const = 0;
  // Its plain text form.
  virtual std::string Text() const = 0;
  // A full literal of the value, possibly over several lines (DUMP).
  virtual std::string Dump() const { return Text(); }
};

enum class Kind : uint8_t {
  kString,
  kInt64,
  kUint64,
  kFloat64,
  kBool,
  kDuration,
  kTime,
  kError,
  kGroup,
  kLevel,
  kSource,
  kAny,
};

class Value {
 public:
  Value() : kind_(Kind::kString) {}

  static Value String(std::string_view s);
  static Value OwnedString(std::string s);
  static Value Int64(int64_t v);
  static Value Uint64(uint64_t v);
  static Value Float64(double v);
  static Value Bool(bool v);
  static Value Dur(corvane::Duration d);
  static Value TimeOf(const corvane::Time& t);
  static Value ErrorOf(const corvane::Error& e);
  static Value GroupOf(std::vector<Attr> attrs);
  static Value LevelOf(Level l);
  // A source location: file path and line.
  static Value SourceOf(std::string_view file, int64_t line);
  static Value AnyOf(std::shared_ptr<const AnyValue> v);

  Kind kind() const { return kind_; }
  std::string_view str() const { return str_; }  // kString; kSource's file
  int64_t int64() const { return a_; }            // kInt64, kDuration's ns, kLevel, kSource's line
  uint64_t uint64() const { return static_cast<uint64_t>(a_); }
  double float64() const;
  bool boolean() const { return a_ != 0; }
  corvane::Duration duration() const { return corvane::Duration(a_); }
  corvane::Time time() const;
  const corvane::Error& error() const;
  std::span<const Attr> group() const;
  Level level() const { return static_cast<Level>(a_); }
  const AnyValue* any() const;

  // This value with its text copied into storage of its own (deeply, for
  // groups); other kinds already own what they hold.
  Value Owned() const;

  // Plain text form: text unchanged, numbers in decimal, floats shortest,
  // durations as "1.5s", times in RFC 3339 with the fraction when there is
  // one, errors as their text, levels by StandardLevelName, sources as
  // "file:line", groups as "[k=v k=v]", any values by their Text.
  void AppendText(std::string& out) const;
  std::string Text() const;

 private:
  Kind kind_;
  int64_t a_ = 0;                     // integer payload
  int64_t b_ = 0;                     // second payload (time nsec/offset)
  std::string_view str_;              // text view (borrowed or into own_)
  std::shared_ptr<const void> own_;   // owned payload: string, group, error, any
};

struct Attr {
  std::string_view key;
  Value value;
  std::shared_ptr<const std::string> key_own;  // set when the key is owned

  Attr() = default;
  Attr(std::string_view k, Value v) : key(k), value(std::move(v)) {}

  // A copy that owns its key and text.
  Attr Owned() const;
};

// Attribute constructors, named for the kind they make.
inline Attr Str(std::string_view k, std::string_view v) { return Attr(k, Value::String(v)); }
inline Attr Str(std::string_view k, const char* v) { return Attr(k, Value::String(v)); }
inline Attr Str(std::string_view k, const std::string& v) { return Attr(k, Value::String(v)); }
inline Attr Str(std::string_view k, std::string&& v) { return Attr(k, Value::OwnedString(std::move(v))); }
inline Attr Int(std::string_view k, int64_t v) { return Attr(k, Value::Int64(v)); }
inline Attr Uint(std::string_view k, uint64_t v) { return Attr(k, Value::Uint64(v)); }
inline Attr Float(std::string_view k, double v) { return Attr(k, Value::Float64(v)); }
inline Attr Bool(std::string_view k, bool v) { return Attr(k, Value::Bool(v)); }
inline Attr Dur(std::string_view k, corvane::Duration v) { return Attr(k, Value::Dur(v)); }
inline Attr TimeVal(std::string_view k, const corvane::Time& v) { return Attr(k, Value::TimeOf(v)); }
inline Attr Err(std::string_view k, const corvane::Error& e) { return Attr(k, Value::ErrorOf(e)); }
// "err" is the key every failure record uses.
inline Attr Err(const corvane::Error& e) { return Attr("err", Value::ErrorOf(e)); }
// A duration as a real number of seconds, for keys ending in "_seconds".
inline Attr Secs(std::string_view k, corvane::Duration d) { return Attr(k, Value::Float64(corvane::Seconds(d))); }
template <class... A>
Attr Group(std::string_view k, const A&... attrs) {
  return Attr(k, Value::GroupOf(std::vector<Attr>{attrs...}));
}
// Any value with a JSON form.
Attr Json(std::string_view k, nlohmann::json v);

}  // namespace tressle
