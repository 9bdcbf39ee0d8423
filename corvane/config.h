// The configuration loader: fills a record from four layers, each overriding
// the one before it: the defaults written in the record's field descriptors,
// `.env` files in the working directory and the one above it, the process
// environment, and the flags given on the command line.
//
// The loader knows nothing of any program's settings. A record takes part by
// declaring its descriptor table as a static member:
//
//   struct Settings {
//     std::string Host;
//     int64_t Port = 0;
//     static const corvane::ConfigTable<Settings>& Descriptors() {
//       static const corvane::ConfigTable<Settings> t{
//           corvane::Field("Host", &Settings::Host).Default("127.0.0.1").Env("APP_HOST").Flag("host"),
//           corvane::Field("Port", &Settings::Port).Default("7789").Env("APP_PORT").Flag("port"),
//       };
//       return t;
//     }
//   };
//
// Fields may be bool, signed or unsigned integers of 8 to 64 bits, float,
// double, std::string, or a std::vector of one of these.
//
// Nothing is ever reported: a value or file that cannot be read is skipped
// and the field keeps what the earlier layers gave it. Range checks belong to
// the caller.
//
// Stateless; meant for the main task before other tasks start (it reads the
// process environment and the working directory).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "corvane/flags.h"

namespace corvane {

// The integer types of the platform that the fixed-width ones are not: long
// long where int64_t is long (Linux), long where int64_t is long long
// (Windows), so that a field of any integer type binds.
using OtherInt = std::conditional_t<std::is_same_v<int64_t, long long>, long, long long>;
using OtherUint = std::make_unsigned_t<OtherInt>;

// A pointer to one field of a record instance, by kind.
using FieldRef =
    std::variant<bool*, int8_t*, int16_t*, int32_t*, int64_t*, OtherInt*, uint8_t*, uint16_t*,
                 uint32_t*, uint64_t*, OtherUint*, float*, double*, std::string*,
                 std::vector<bool>*, std::vector<int8_t>*, std::vector<int16_t>*,
                 std::vector<int32_t>*, std::vector<int64_t>*, std::vector<OtherInt>*,
                 std::vector<uint8_t>*, std::vector<uint16_t>*, std::vector<uint32_t>*,
                 std::vector<uint64_t>*, std::vector<OtherUint>*, std::vector<float>*,
                 std::vector<double>*, std::vector<std::string>*>;

// The entries of one descriptor. An entry that is present but empty differs
// from an absent one (an empty default is a default).
struct FieldMeta {
  std::string name;                      // the field's name in the record
  std::optional<std::string> def;        // default text
  std::optional<std::string> env;        // environment variable (also read from .env)
  std::optional<std::string> flag;       // "name" or "name, s"; empty name: field name lower-cased
  std::optional<std::string> flag_desc;  // help text; absent or empty: the field name
};

template <class R>
class FieldDesc {
 public:
  template <class T>
    requires std::is_constructible_v<FieldRef, T*>
  FieldDesc(std::string name, T R::*member)
      : bind_([member](R& r) { return FieldRef(&(r.*member)); }) {
    meta_.name = std::move(name);
  }

  FieldDesc&& Default(std::string v) && { meta_.def = std::move(v); return std::move(*this); }
  FieldDesc&& Env(std::string v) && { meta_.env = std::move(v); return std::move(*this); }
  FieldDesc&& Flag(std::string v) && { meta_.flag = std::move(v); return std::move(*this); }
  FieldDesc&& FlagDesc(std::string v) && { meta_.flag_desc = std::move(v); return std::move(*this); }

  const FieldMeta& meta() const { return meta_; }
  FieldRef Bind(R& r) const { return bind_(r); }

 private:
  FieldMeta meta_;
  std::function<FieldRef(R&)> bind_;
};

template <class R, class T>
FieldDesc<R> Field(std::string name, T R::*member) {
  return FieldDesc<R>(std::move(name), member);
}

template <class R>
using ConfigTable = std::vector<FieldDesc<R>>;

template <class R>
concept Configurable = requires {
  { R::Descriptors() } -> std::same_as<const ConfigTable<R>&>;
};

// One descriptor bound to one record instance.
struct BoundField {
  const FieldMeta* meta;
  FieldRef ref;
};

// Answers a value and whether the name is present (an empty value counts).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// ---- helpers, each with one job (usable on their own and in tests) ----

// Visits every descriptor in field order with its field.
template <Configurable R, class Fn>
void walkFields(R& record, Fn&& fn) {
  for (const auto& d : R::Descriptors()) fn(d.meta(), d.Bind(record));
}

template <Configurable R>
std::vector<BoundField> bindFields(R& record) {
  std::vector<BoundField> out;
  walkFields(record, [&](const FieldMeta& m, FieldRef ref) { out.push_back({&m, ref}); });
  return out;
}

// The `flag` entry split at commas, parts trimmed; parts after the second
// are ignored.
struct FlagTag {
  std::string name;
  std::string shorthand;
};
FlagTag parseFlagTag(std::string_view tag);

// Flag name, short name, usage and default text of a field with a `flag`
// entry (the default text falls back to the field's current value).
struct FlagMeta {
  std::string name;
  std::string shorthand;
  std::string usage;
  std::string def_text;
};
FlagMeta configFieldMeta(const FieldMeta& m, const FieldRef& ref);

// Reads `text` by the field's kind and stores it; false when unreadable or
// the field is a list (lists have no scalar reader).
bool parseScalar(const FieldRef& ref, std::string_view text);
// Stores a text into a field: a list from one comma-separated text, any
// other kind by parseScalar.
bool setFieldValue(const FieldRef& ref, std::string_view text);
// Replaces a list field by the pieces of `text` split at commas, trimmed,
// empty pieces and unreadable elements dropped. False for a non-list field.
bool setSliceFromCSV(const FieldRef& ref, std::string_view text);
// Replaces a list field by the values of a repeatable flag, each read by the
// element kind (not trimmed; unreadable ones dropped).
bool setSliceFromFlag(const FieldRef& ref, const std::vector<std::string>& values);
// Reads one element by the list's element kind and appends it.
bool appendParsedElem(const FieldRef& ref, std::string_view text);
bool isListField(const FieldRef& ref);
// The field's current value in its plain text form.
std::string fieldText(const FieldRef& ref);

// Registers a repeatable text flag for a list field.
Flag* registerRepeatableSliceFlag(FlagSet& flags, const FlagMeta& fm);
// The flag of a descriptor: by long name, else by a one-character short name.
Flag* lookupConfigFlag(const FlagSet& flags, const FieldMeta& m);
// A lookup over a table from ParseDotEnv.
EnvLookup mapLookup(std::map<std::string, std::string> table);
// A lookup over the process environment.
EnvLookup processEnvLookup();

// ---- the layers, over bound fields ----
void loadConfigDefault(const std::vector<BoundField>& fields);
void applyEnvFields(const std::vector<BoundField>& fields, const EnvLookup& lookup,
                    std::set<std::string>& seen);
void loadConfigTargetEnv(const std::vector<BoundField>& fields, const std::filesystem::path& dir,
                         int depth);
std::unique_ptr<FlagSet> dumpConfigFlags(const std::vector<BoundField>& fields);
void loadConfigFlags(const std::vector<BoundField>& fields, const FlagSet& flags);

// `.env` text to a table: lines split at line feeds and trimmed; empty lines,
// lines starting with "#" and lines without "=" skipped; the name is what
// precedes the first "=", the value what follows it, neither trimmed again
// and nothing unquoted or expanded. A later line replaces an earlier one.
std::map<std::string, std::string> ParseDotEnv(std::string_view text);

// ---- the layers, over records ----

// Layer 1: every readable `default` entry.
template <Configurable R>
R& LoadConfigDefault(R& record) {
  loadConfigDefault(bindFields(record));
  return record;
}

// One source of environment-style values; `seen` holds the names this layer
// has settled already (a name settles also when its value was unreadable).
template <Configurable R>
R& applyEnv(R& record, const EnvLookup& lookup, std::set<std::string>& seen) {
  applyEnvFields(bindFields(record), lookup, seen);
  return record;
}

// Layer 2 from `dir`: its `.env`, then up to `depth` parents' `.env`, with
// one `seen` set, so the nearer file settles a name.
template <Configurable R>
R& LoadConfigTargetEnv(R& record, const std::filesystem::path& dir, int depth) {
  loadConfigTargetEnv(bindFields(record), dir, depth);
  return record;
}

// Layer 2 from the working directory (nothing when it cannot be determined).
template <Configurable R>
R& LoadConfigLocalEnv(R& record, int depth) {
  std::error_code ec;
  const auto wd = std::filesystem::current_path(ec);
  if (!ec) LoadConfigTargetEnv(record, wd, depth);
  return record;
}

// Layer 3: the process environment, with a fresh `seen` set.
template <Configurable R>
R& LoadConfigProcessEnv(R& record) {
  std::set<std::string> seen;
  return applyEnv(record, processEnvLookup(), seen);
}

// A new flag set named "config" with one flag per field that has a `flag`
// entry, for the caller to merge into its command line's flag set.
template <Configurable R>
std::unique_ptr<FlagSet> DumpConfigFlags(R& record) {
  return dumpConfigFlags(bindFields(record));
}

// Layer 4: every flag of a descriptor that the command line gave.
template <Configurable R>
R& LoadConfigFlags(R& record, const FlagSet& flags) {
  loadConfigFlags(bindFields(record), flags);
  return record;
}

}  // namespace corvane
