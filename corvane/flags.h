// Flag sets: named, typed command-line flags that live apart from any parser
// and are registered on a CLI11 application right before parsing.
//
// A FlagSet owns its flags (their addresses stay fixed, so a parser may bind
// to them). After the command line is parsed, each flag knows whether it was
// given, its value, and its value as text. Names are normalised by the set
// (as written: no case folding or separator translation), and a set never
// holds two flags of one name.
//
// Not thread-safe: built and read on the main task, around one parse.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace corvane {

enum class FlagKind { kBool, kInt64, kUint64, kFloat64, kString, kStringList };

struct Flag {
  std::string name;       // long name, without dashes
  std::string shorthand;  // one character, or empty
  std::string usage;
  std::string def_text;  // the default as help shows it
  FlagKind kind = FlagKind::kString;

  // The value: the member of the flag's kind. Defaults are stored here when
  // the flag is made; parsing overwrites them.
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::string s;
  std::vector<std::string> list;  // kStringList: one entry per occurrence

  // Whether the command line gave this flag.
  bool Changed() const;
  // The value in its plain text form ("true", "7789", "0.5", the text itself;
  // a list as its values joined by ",").
  std::string ValueText() const;

  CLI::Option* opt = nullptr;  // set once registered on a parser
  bool given = false;          // set by tests or callers that fill flags by hand
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& name() const { return name_; }

  // Each adds a flag and answers it; when the set has a flag of that name
  // already, nothing is added and that flag is answered.
  Flag* Bool(std::string_view name, std::string_view shorthand, bool def, std::string_view usage);
  Flag* Int64(std::string_view name, std::string_view shorthand, int64_t def, std::string_view usage);
  Flag* Uint64(std::string_view name, std::string_view shorthand, uint64_t def, std::string_view usage);
  Flag* Float64(std::string_view name, std::string_view shorthand, double def, std::string_view usage);
  Flag* String(std::string_view name, std::string_view shorthand, std::string def, std::string_view usage);
  // A text flag that may be given many times; every occurrence adds a value.
  Flag* StringList(std::string_view name, std::string_view shorthand, std::string_view usage);

  // The flag of this (normalised) long name, or null.
  Flag* Lookup(std::string_view name) const;
  // The flag of this one-character short name, or null.
  Flag* ShorthandLookup(std::string_view shorthand) const;

  // Moves every flag of `other` whose name this set lacks into this set,
  // in order; `other` keeps the flags that were not taken.
  void Merge(FlagSet& other);

  // Registers every flag on `app` as an option. Flags with a name the app
  // already knows are skipped.
  void AddTo(CLI::App& app);
  // Records for every registered flag whether the command line gave it and
  // lets go of the parser, which may then be destroyed.
  void Settle();

  const std::vector<std::unique_ptr<Flag>>& flags() const { return flags_; }

  static std::string Normalize(std::string_view name) { return std::string(name); }

 private:
  Flag* add(std::string_view name, std::string_view shorthand, std::string_view usage, FlagKind k);
  std::string name_;
  std::vector<std::unique_ptr<Flag>> flags_;
};

}  // namespace corvane
