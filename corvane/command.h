// Commands: a tree of named commands over the CLI11 parser, with persistent
// flags (accepted by a command and every command below it), hooks that run
// after parsing and before a command's own action, prefix matching of
// command names, help, a version flag and generated `help` and `completion`
// subcommands (`completion [bash|zsh|fish]`, bash when no shell is named).
//
// Execute parses the arguments, picks the command, runs the nearest
// persistent pre-run hook (the failing form first) and the command's run
// action, and prints every failure as "Error: <text>" on the error stream,
// without the usage text. Help and version requests print and succeed.
//
// Built and executed on the main task; not thread-safe.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"
#include "corvane/flags.h"

namespace corvane {

class Command {
 public:
  using RunFn = std::function<Error(Command& cmd, const std::vector<std::string>& args)>;
  using PreRunEFn = std::function<Error(Command& cmd)>;
  using PreRunFn = std::function<void(Command& cmd)>;

  Command(std::string use, std::string short_desc, std::string long_desc = {});
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;
  ~Command();

  // Texts: the name (first word of use), the one-line and the long help.
  const std::string& Use() const { return use_; }
  std::string Name() const;
  const std::string& Short() const { return short_; }
  const std::string& Long() const { return long_; }

  // When set, -v/--version prints "<name> version <version>".
  std::string version;
  // Whether the run action takes positional arguments (otherwise any
  // positional argument is an error).
  bool takes_args = false;
  // Words the completion scripts offer for the positional arguments.
  std::vector<std::string> valid_args;

  RunFn run;                      // the command's own action
  PreRunEFn persistent_pre_run_e; // runs before the action of this command and its descendants
  PreRunFn persistent_pre_run;    // used when there is no failing form

  // Flags of this command that its descendants accept as well.
  FlagSet& PersistentFlags() { return persistent_; }
  // Flags of this command only.
  FlagSet& Flags() { return local_; }

  Command& AddCommand(std::unique_ptr<Command> c);
  Command* Parent() const { return parent_; }
  Command& Root();
  const std::vector<std::unique_ptr<Command>>& Commands() const { return children_; }

  // Streams for help, version and completion text (out) and failures (err);
  // standard output and standard error unless set. Read from the root.
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;

  // Parses `args` (without the program name) and runs the chosen command.
  Error Execute(std::vector<std::string> args);

  // The help text of this command.
  std::string Help();
  // Completion scripts for the tree under this command (completion.cpp):
  // bash (loaded with `source`), zsh (an fpath file `_<name>`, or sourced
  // after compinit) and fish (a vendor_completions.d file, or sourced).
  std::string BashCompletion();
  std::string ZshCompletion();
  std::string FishCompletion();

  // Prefix matching of command names: "vers" picks "version" when no other
  // command starts with it. Off until switched on.
  static bool enable_prefix_matching;

 private:
  struct Parsed;
  std::ostream& outStream();
  std::ostream& errStream();
  void addBuiltins();
  std::vector<std::string> expandPrefixes(std::vector<std::string> args) const;

  std::string use_, short_, long_;
  FlagSet persistent_{"persistent"};
  FlagSet local_{"local"};
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

}  // namespace corvane
