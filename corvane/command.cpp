/*
 * Turns a tree of commands into one run of a CLI11 parser and acts on the outcome. Execute moves
 * to the root, adds the generated subcommands, mirrors the tree into a parser built for that call,
 * writes abbreviated names out in full and parses. It then maps the parser's deepest subcommand
 * back to a Command, settles the flags, and runs at most one hook and one action. Children are
 * owned by their parent and point back at it; that chain upward supplies the output streams,
 * inherited flags, hooks and help paths.
 */
#include "corvane/command.h"

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <map>

#include <CLI/CLI.hpp>

namespace corvane {

bool Command::enable_prefix_matching = false;

Command::Command(std::string use, std::string short_desc, std::string long_desc)
    : use_(std::move(use)), short_(std::move(short_desc)), long_(std::move(long_desc)) {}

Command::~Command() = default;

std::string Command::Name() const {
  const size_t sp = use_.find(' ');
  return sp == std::string::npos ? use_ : use_.substr(0, sp);
}

// Takes ownership; `c` must not be null. The returned reference stays good when more children are
// added, since the vector moves only the pointers and not the commands themselves.
Command& Command::AddCommand(std::unique_ptr<Command> c) {
  c->parent_ = this;
  children_.push_back(std::move(c));
  return *children_.back();
}

Command& Command::Root() {
  Command* c = this;
  while (c->parent_ != nullptr) c = c->parent_;
  return *c;
}

std::ostream& Command::outStream() {
  Command& r = Root();
  return r.out != nullptr ? *r.out : std::cout;
}

std::ostream& Command::errStream() {
  Command& r = Root();
  return r.err != nullptr ? *r.err : std::cerr;
}

namespace {

// Flags a command accepts: its own, its persistent ones, and every
// ancestor's persistent ones.
std::vector<const Flag*> acceptedFlags(Command& c) {
  // Pointers are borrowed from the flag sets. The order, own flags first and then persistent ones
  // from `c` upward, makes findFlag return the nearest definition when a name occurs twice. An
  // ancestor's local flags are left out.
  std::vector<const Flag*> out;
  for (const auto& f : c.Flags().flags()) out.push_back(f.get());
  for (Command* p = &c; p != nullptr; p = p->Parent()) {
    for (const auto& f : p->PersistentFlags().flags()) out.push_back(f.get());
  }
  return out;
}

bool takesValue(const Flag* f) { return f->kind != FlagKind::kBool; }

const Flag* findFlag(const std::vector<const Flag*>& flags, std::string_view name, bool shorthand) {
  for (const Flag* f : flags) {
    if (shorthand ? f->shorthand == name : f->name == name) return f;
  }
  return nullptr;
}

std::string typeName(const Flag& f) {
  switch (f.kind) {
    case FlagKind::kBool:
      return "";
    case FlagKind::kInt64:
      return "int";
    case FlagKind::kUint64:
      return "uint";
    case FlagKind::kFloat64:
      return "float";
    case FlagKind::kString:
      return "string";
    case FlagKind::kStringList:
      return "stringArray";
  }
  return "";
}

void appendFlagLines(std::string& out, const std::vector<const Flag*>& flags) {
  // All left columns are built before any is written, because the padding depends on the widest.
  // With "      --host string" (19) and "  -q, --quiet" (13) the gaps are 3 and 9 spaces, so both
  // usage texts start at offset 22.
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string left = f->shorthand.empty() ? "      " : "  -" + f->shorthand + ", ";
    left += "--" + f->name;
    if (const std::string t = typeName(*f); !t.empty()) left += " " + t;
    std::string right = f->usage;
    // Defaults that say nothing are omitted: an empty string, or a number whose text is "0".
    // Booleans and lists show none at all.
    if (f->kind == FlagKind::kString && !f->def_text.empty()) {
      right += " (default \"" + f->def_text + "\")";
    } else if ((f->kind == FlagKind::kInt64 || f->kind == FlagKind::kUint64 ||
                f->kind == FlagKind::kFloat64) && f->def_text != "0") {
      right += " (default " + f->def_text + ")";
    }
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  for (auto& [l, r] : rows) {
    out += l;
    out.append(width - l.size() + 3, ' ');
    out += r;
    out += '\n';
  }
}

}  // namespace

void Command::addBuiltins() {
  // Only a root with children gets them. Execute calls this on each run, and the name checks below
  // keep a second run from adding duplicates and leave an application's own `help` or `completion`
  // in place.
  if (parent_ != nullptr || children_.empty()) return;
  const auto has = [&](std::string_view n) {
    return std::any_of(children_.begin(), children_.end(),
                       [&](const auto& c) { return c->Name() == n; });
  };
  if (!has("completion")) {
    const std::string n = Name();
    auto c = std::make_unique<Command>(
        "completion [bash|zsh|fish]", "Generate the completion script for bash, zsh or fish",
        "Generate the completion script for " + n + " for bash (the default), zsh or fish.\n\n"
        "Load it in the current shell with:\n"
        "  source <(" + n + " completion)        bash\n"
        "  source <(" + n + " completion zsh)    zsh\n"
        "  " + n + " completion fish | source    fish");
    c->takes_args = true;
    c->valid_args = {"bash", "zsh", "fish"};
    c->run = [](Command& cmd, const std::vector<std::string>& args) {
      if (args.size() > 1) return Error::Format("completion takes one shell, got {}", args.size());
      const std::string shell = args.empty() ? "bash" : args[0];
      Command& root = cmd.Root();
      if (shell == "bash") {
        cmd.outStream() << root.BashCompletion();
      } else if (shell == "zsh") {
        cmd.outStream() << root.ZshCompletion();
      } else if (shell == "fish") {
        cmd.outStream() << root.FishCompletion();
      } else {
        return Error::Format("unknown shell \"{}\"; choose bash, zsh or fish", shell);
      }
      return Error();
    };
    AddCommand(std::move(c));
  }
  if (!has("help")) {
    auto c = std::make_unique<Command>("help [command]", "Help about any command",
                                       "Help provides help for any command in the application.");
    c->takes_args = true;
    c->run = [](Command& cmd, const std::vector<std::string>& args) {
      Command* target = &cmd.Root();
      for (const auto& a : args) {
        Command* next = nullptr;
        int prefixed = 0;
        Command* byPrefix = nullptr;
        for (const auto& ch : target->Commands()) {
          if (ch->Name() == a) next = ch.get();
          if (ch->Name().starts_with(a)) {
            byPrefix = ch.get();
            ++prefixed;
          }
        }
        // An exact name wins whatever else it is a prefix of; otherwise the count must be exactly
        // one, so "ve" with version and verify is refused.
        if (next == nullptr && enable_prefix_matching && prefixed == 1) next = byPrefix;
        if (next == nullptr) return Error::Format("unknown help topic \"{}\"", a);
        target = next;
      }
      cmd.outStream() << target->Help();
      return Error();
    };
    AddCommand(std::move(c));
  }
  // Filled after both commands exist, so the topics offered include `help` and `completion` too. A
  // non-empty list is left alone, which also keeps later runs from appending the names again.
  for (const auto& ch : children_) {
    if (ch->Name() != "help" || !ch->valid_args.empty()) continue;
    for (const auto& other : children_) ch->valid_args.push_back(other->Name());
  }
}

std::string Command::Help() {
  std::string out = long_.empty() ? short_ : long_;
  if (!out.empty()) out += "\n\n";
  std::string path = Name();
  for (Command* p = parent_; p != nullptr; p = p->parent_) path = p->Name() + " " + path;
  out += "Usage:\n";
  if (run) out += "  " + path + (use_.find(' ') != std::string::npos ? use_.substr(use_.find(' ')) : "") + " [flags]\n";
  if (!children_.empty()) out += "  " + path + " [command]\n";
  if (!children_.empty()) {
    out += "\nAvailable Commands:\n";
    std::vector<const Command*> sorted;
    for (const auto& c : children_) sorted.push_back(c.get());
    std::sort(sorted.begin(), sorted.end(), [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    size_t w = 0;
    for (const Command* c : sorted) w = std::max(w, c->Name().size());
    for (const Command* c : sorted) {
      out += "  " + c->Name();
      out.append(w - c->Name().size() + 2, ' ');
      out += c->Short() + "\n";
    }
  }
  std::vector<const Flag*> own;
  for (const auto& f : local_.flags()) own.push_back(f.get());
  for (const auto& f : persistent_.flags()) own.push_back(f.get());
  // Help and version are given straight to the parser, outside the flag sets, so rows are made up
  // for them here. Both objects must live until the lines are written, because `own` holds their
  // addresses.
  Flag help;
  help.name = "help";
  help.shorthand = "h";
  help.kind = FlagKind::kBool;
  help.usage = "help for " + Name();
  own.push_back(&help);
  Flag ver;
  if (!version.empty()) {
    ver.name = "version";
    ver.shorthand = "v";
    ver.kind = FlagKind::kBool;
    ver.usage = "version for " + Name();
    own.push_back(&ver);
  }
  std::sort(own.begin(), own.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  out += "\nFlags:\n";
  appendFlagLines(out, own);
  std::vector<const Flag*> inherited;
  for (Command* p = parent_; p != nullptr; p = p->parent_) {
    for (const auto& f : p->persistent_.flags()) inherited.push_back(f.get());
  }
  if (!inherited.empty()) {
    std::sort(inherited.begin(), inherited.end(),
              [](const Flag* a, const Flag* b) { return a->name < b->name; });
    out += "\nGlobal Flags:\n";
    appendFlagLines(out, inherited);
  }
  if (!children_.empty()) {
    out += "\nUse \"" + path + " [command] --help\" for more information about a command.\n";
  }
  return out;
}

// Writes abbreviated command names out in full before the parser, which is given only full names,
// sees them. `cur` follows the words down the tree, so each word is compared with the children of
// the command reached so far. With "--host serve vers", --host takes a value and serve is skipped,
// then vers becomes version.
std::vector<std::string> Command::expandPrefixes(std::vector<std::string> args) const {
  Command* cur = const_cast<Command*>(this);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() > 1 && a[0] == '-') {
      if (a.find('=') != std::string::npos) continue;
      const bool longForm = a.rfind("--", 0) == 0;
      const std::string name = longForm ? a.substr(2) : a.substr(a.size() - 1);
      if (!longForm && a.size() != 2) continue;  // bundled short flags: no value
      const Flag* f = findFlag(acceptedFlags(*cur), name, !longForm);
      if (f != nullptr && takesValue(f)) ++i;
      continue;
    }
    Command* next = nullptr;
    for (const auto& c : cur->children_) {
      if (c->Name() == a) next = c.get();
    }
    // The empty word is a prefix of all names and would otherwise select an only child.
    if (next == nullptr && enable_prefix_matching && !a.empty()) {
      int matches = 0;
      for (const auto& c : cur->children_) {
        if (c->Name().rfind(a, 0) == 0) {
          next = c.get();
          ++matches;
        }
      }
      if (matches != 1) next = nullptr;
      if (next != nullptr) args[i] = next->Name();
    }
    if (next == nullptr) {
      // A positional argument of `cur`. When `cur` takes arguments, the
      // parser is told so: it would otherwise run a command of the same
      // name ("help version" would run version).
      if (cur->takes_args) args.insert(args.begin() + static_cast<std::ptrdiff_t>(i), "--");
      // `a` refers into the vector and may dangle after the insert, so the loop must end here.
      break;
    }
    cur = next;
  }
  return args;
}

namespace {

struct Built {
  // Links from the parser back to the tree, kept for one Execute. The argument lists are held by
  // shared pointer because the parser's option writes into the vector by reference, so it has to
  // stay at one address.
  std::map<const CLI::App*, Command*> cmd_of;
  std::map<const Command*, std::shared_ptr<std::vector<std::string>>> positionals;
};

void buildApp(Command& c, CLI::App& app, Built& b) {
  b.cmd_of[&app] = &c;
  app.set_help_flag("-h,--help", "help for " + c.Name());
  c.Flags().AddTo(app);
  c.PersistentFlags().AddTo(app);
  if (c.takes_args) {
    auto pos = std::make_shared<std::vector<std::string>>();
    app.add_option("args", *pos, "arguments");
    b.positionals[&c] = pos;
  }
  for (const auto& ch : c.Commands()) {
    CLI::App* sub = app.add_subcommand(ch->Name(), ch->Short());
    // Falling through lets a subcommand accept its ancestors' persistent
    // flags, but would also read a positional argument that names a sibling
    // command as that command; commands with arguments keep theirs.
    sub->fallthrough(!ch->takes_args);
    buildApp(*ch, *sub, b);
  }
}

}  // namespace

Error Command::Execute(std::vector<std::string> args) {
  Command& root = Root();
  if (&root != this) return root.Execute(std::move(args));
  addBuiltins();

  CLI::App app(long_.empty() ? short_ : long_, Name());
  Built built;
  // The parser lives only for this call: flags keep whether they were given.
  struct SettleAll {
    Command* c;
    static void settle(Command& x) {
      x.Flags().Settle();
      x.PersistentFlags().Settle();
      for (const auto& ch : x.Commands()) settle(*ch);
    }
    // Declared after `app`, so this runs while the parser still exists, and on each way out, early
    // returns included.
    ~SettleAll() { settle(*c); }
  } settle_all{this};

  try {
    buildApp(*this, app, built);
    if (!version.empty()) app.set_version_flag("-v,--version", Name() + " version " + version, "version for " + Name());
  } catch (const CLI::Error& e) {
    // A tree the parser cannot hold (two commands of one name): a program bug.
    Error err = Error::Format("command tree: {}", e.what());
    errStream() << "Error: " << err.text() << "\n";
    return err;
  }

  args = expandPrefixes(std::move(args));
  // CLI11's vector overload of parse expects the words last first, as it takes them from the back.
  std::reverse(args.begin(), args.end());

  Command* chosen = this;
  // Help and version requests arrive as exceptions derived from ParseError, so their handlers must
  // come before its own, or they would be printed as failures.
  try {
    app.parse(args);
  } catch (const CLI::CallForHelp&) {
    // Goes down to the last subcommand parsed, so "serve -h" prints the help of serve and not of
    // the root.
    const CLI::App* a = &app;
    while (!a->get_subcommands().empty()) a = a->get_subcommands().back();
    outStream() << built.cmd_of[a]->Help();
    return Error();
  } catch (const CLI::CallForAllHelp&) {
    outStream() << Help();
    return Error();
  } catch (const CLI::CallForVersion& e) {
    outStream() << e.what() << "\n";
    return Error();
  } catch (const CLI::ParseError& e) {
    Error err = Error::New(e.what());
    errStream() << "Error: " << err.text() << "\n";
    return err;
  }
  {
    const CLI::App* a = &app;
    while (!a->get_subcommands().empty()) a = a->get_subcommands().back();
    chosen = built.cmd_of[a];
  }
  // Done before the hooks and the action so that they find the flags settled; the destructor would
  // come too late for them.
  SettleAll::settle(*this);

  std::vector<std::string> positional;
  if (auto it = built.positionals.find(chosen); it != built.positionals.end()) positional = *it->second;

  auto fail = [&](const Error& e) {
    errStream() << "Error: " << e.text() << "\n";
    return e;
  };
  // A command that only groups others prints its help and succeeds, with no hook run.
  if (!chosen->run) {
    outStream() << chosen->Help();
    return Error();
  }
  // Looks upward from the chosen command and stops at the first that has either hook, so a nearer
  // plain hook hides a failing one further up. The hook receives the chosen command, not the one
  // that holds it.
  for (Command* p = chosen; p != nullptr; p = p->parent_) {
    if (p->persistent_pre_run_e) {
      if (Error e = p->persistent_pre_run_e(*chosen)) return fail(e);
      break;
    }
    if (p->persistent_pre_run) {
      p->persistent_pre_run(*chosen);
      break;
    }
  }
  if (Error e = chosen->run(*chosen, positional)) return fail(e);
  return Error();
}

}  // namespace corvane
