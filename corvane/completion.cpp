// Shell completion scripts for a command tree: bash, zsh and fish.
//
// Each script completes, at the root, the subcommand names and the root's
// flags; after a subcommand, that command's flags and its argument
// candidates (`valid_args`). Words are read left to right: a flag that takes
// a value also consumes the next word, so `--port 80 ver` still finds `ver`
// as the subcommand, and nothing is offered for a flag's value. The lists
// are fixed when the script is generated; the program is not run while the
// user types.
#include <algorithm>
#include <string>
#include <vector>

#include "corvane/command.h"

namespace corvane {
namespace {

struct CompFlag {
  std::string name;       // long name
  std::string shorthand;  // one character or empty
  std::string usage;
  bool value = false;  // takes a value
};

// What one command offers: its subcommands, the flags it accepts (its own,
// its persistent ones, its ancestors' persistent ones, help, and version on
// a root that has one) and its argument candidates.
struct CompNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> commands;  // name, short help
  std::vector<CompFlag> flags;
  std::vector<std::string> args;
};

CompNode nodeOf(Command& c) {
  CompNode n;
  n.name = c.Name();
  for (const auto& ch : c.Commands()) n.commands.emplace_back(ch->Name(), ch->Short());
  auto add = [&](const Flag& f) {
    const bool seen = std::any_of(n.flags.begin(), n.flags.end(), [&](const CompFlag& x) { return x.name == f.name; });
    if (!seen) n.flags.push_back({f.name, f.shorthand, f.usage, f.kind != FlagKind::kBool});
  };
  n.flags.push_back({"help", "h", "help for " + n.name, false});
  if (c.Parent() == nullptr && !c.version.empty()) n.flags.push_back({"version", "v", "version for " + n.name, false});
  for (const auto& f : c.Flags().flags()) add(*f);
  for (Command* p = &c; p != nullptr; p = p->Parent()) {
    for (const auto& f : p->PersistentFlags().flags()) add(*f);
  }
  n.args = c.valid_args;
  return n;
}

// The names of every flag anywhere in the tree that takes a value, written
// as the command line spells them ("--port", "-p"): the words after which
// the next word is a value.
std::vector<std::string> valueFlagWords(Command& root) {
  std::vector<std::string> out;
  auto add = [&](const std::string& w) {
    if (std::find(out.begin(), out.end(), w) == out.end()) out.push_back(w);
  };
  auto visit = [&](auto& self, Command& c) -> void {
    for (const CompFlag& f : nodeOf(c).flags) {
      if (!f.value) continue;
      add("--" + f.name);
      if (!f.shorthand.empty()) add("-" + f.shorthand);
    }
    for (const auto& ch : c.Commands()) self(self, *ch);
  };
  visit(visit, root);
  return out;
}

std::string join(const std::vector<std::string>& words, const std::string& sep) {
  std::string s;
  for (const auto& w : words) {
    if (!s.empty()) s += sep;
    s += w;
  }
  return s;
}

// A text in single quotes for sh-like shells (bash, zsh): ' becomes '\''.
std::string shQuote(const std::string& s) {
  std::string q = "'";
  for (char ch : s) {
    if (ch == '\'') {
      q += "'\\''";
    } else {
      q += ch;
    }
  }
  return q + "'";
}

// A text in single quotes for fish: \ and ' are escaped with a backslash.
std::string fishQuote(const std::string& s) {
  std::string q = "'";
  for (char ch : s) {
    if (ch == '\'' || ch == '\\') q += '\\';
    q += ch;
  }
  return q + "'";
}

// A function name for the shells: "_" and the command name with every
// character other than a letter, digit or underscore made "_".
std::string funcName(const std::string& name) {
  std::string fn = "_" + name;
  for (char& ch : fn) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    if (!ok) ch = '_';
  }
  return fn;
}

std::vector<std::string> flagWords(const CompNode& n) {
  std::vector<std::string> w;
  for (const CompFlag& f : n.flags) {
    w.push_back("--" + f.name);
    if (!f.shorthand.empty()) w.push_back("-" + f.shorthand);
  }
  return w;
}

}  // namespace

std::string Command::BashCompletion() {
  const std::string name = Name();
  const std::string fn = funcName(name);
  const std::string valueFlags = join(valueFlagWords(*this), "|");
  std::string s = "# bash completion for " + name + "\n";
  s += fn + "() {\n";
  s += "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\" cmd=\"\" i\n";
  s += "  ((COMP_CWORD > 0)) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    case \"${COMP_WORDS[i]}\" in\n";
  if (!valueFlags.empty()) s += "      " + valueFlags + ") i=$((i + 1)) ;;\n";
  s += "      -*) ;;\n";
  s += "      *) cmd=\"${COMP_WORDS[i]}\"; break ;;\n";
  s += "    esac\n  done\n";
  if (!valueFlags.empty()) s += "  case \"$prev\" in " + valueFlags + ") COMPREPLY=(); return ;; esac\n";
  s += "  case \"$cmd\" in\n";
  for (const auto& c : children_) {
    const CompNode n = nodeOf(*c);
    std::vector<std::string> words = n.args;
    for (const auto& w : flagWords(n)) words.push_back(w);
    s += "    " + n.name + ") COMPREPLY=($(compgen -W " + shQuote(join(words, " ")) + " -- \"$cur\")) ;;\n";
  }
  const CompNode root = nodeOf(*this);
  std::vector<std::string> words;
  for (const auto& [cname, _] : root.commands) words.push_back(cname);
  for (const auto& w : flagWords(root)) words.push_back(w);
  s += "    *) COMPREPLY=($(compgen -W " + shQuote(join(words, " ")) + " -- \"$cur\")) ;;\n";
  s += "  esac\n}\n";
  s += "complete -F " + fn + " " + name + "\n";
  return s;
}

std::string Command::ZshCompletion() {
  const std::string name = Name();
  const std::string fn = funcName(name);
  const std::string valueFlags = join(valueFlagWords(*this), "|");
  // _describe reads "word:description"; a colon in the word is escaped.
  auto spec = [](const std::string& word, const std::string& desc) {
    std::string w;
    for (char ch : word) {
      if (ch == ':') w += '\\';
      w += ch;
    }
    return shQuote(desc.empty() ? w : w + ":" + desc);
  };
  // g++ 12 at -O3 reports an impossible overlap (exabytes at a negative
  // offset) inside std::string's own insert when a one-character literal is
  // put before a temporary string, as below: GCC bug 105651. The code is
  // correct; only this spot is silenced, every other warning stays.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
#endif
  auto arrays = [&](const CompNode& n, const std::string& indent) {
    std::string words, flags;
    for (const auto& [cname, cshort] : n.commands) words += " " + spec(cname, cshort);
    for (const auto& a : n.args) words += " " + spec(a, "");
    for (const CompFlag& f : n.flags) {
      flags += " " + spec("--" + f.name, f.usage);
      if (!f.shorthand.empty()) flags += " " + spec("-" + f.shorthand, f.usage);
    }
    return indent + "words_=(" + (words.empty() ? "" : words.substr(1)) + ")\n" + indent + "flags_=(" +
           (flags.empty() ? "" : flags.substr(1)) + ")\n";
  };
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

  std::string s = "#compdef " + name + "\n";
  s += "# zsh completion for " + name + "\n\n";
  s += fn + "() {\n";
  s += "  local cmd=\"\" i\n";
  s += "  local -a words_ flags_\n";
  s += "  for ((i = 2; i < CURRENT; i++)); do\n";
  s += "    case ${words[i]} in\n";
  if (!valueFlags.empty()) s += "      " + valueFlags + ") i=$((i + 1)) ;;\n";
  s += "      -*) ;;\n";
  s += "      *) cmd=${words[i]}; break ;;\n";
  s += "    esac\n  done\n";
  if (!valueFlags.empty()) {
    s += "  case ${words[CURRENT-1]} in " + valueFlags + ") _message 'value'; return ;; esac\n";
  }
  s += "  case $cmd in\n";
  for (const auto& c : children_) {
    s += "    " + c->Name() + ")\n" + arrays(nodeOf(*c), "      ") + "      ;;\n";
  }
  s += "    *)\n" + arrays(nodeOf(*this), "      ") + "      ;;\n";
  s += "  esac\n";
  s += "  if [[ $PREFIX == -* ]]; then\n";
  s += "    _describe -t flags 'flag' flags_\n";
  s += "  else\n";
  s += "    _describe -t commands 'command' words_\n";
  s += "  fi\n}\n\n";
  // Autoloaded from fpath the file is the body of the function, which then
  // runs it; sourced, it registers the function.
  s += "if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then\n";
  s += "  " + fn + " \"$@\"\n";
  s += "else\n";
  s += "  compdef " + fn + " " + name + "\n";
  s += "fi\n";
  return s;
}

std::string Command::FishCompletion() {
  const std::string name = Name();
  const CompNode root = nodeOf(*this);
  std::vector<std::string> names;
  for (const auto& [cname, _] : root.commands) names.push_back(cname);
  const std::string none = "not __fish_seen_subcommand_from " + join(names, " ");

  auto flagLine = [&](const CompFlag& f, const std::string& cond) {
    std::string l = "complete -c " + name;
    if (!cond.empty()) l += " -n " + fishQuote(cond);
    if (!f.shorthand.empty()) l += " -s " + f.shorthand;
    l += " -l " + f.name;
    if (f.value) l += " -r";
    return l + " -d " + fishQuote(f.usage) + "\n";
  };

  std::string s = "# fish completion for " + name + "\n";
  s += "complete -c " + name + " -f\n";
  for (const auto& [cname, cshort] : root.commands) {
    s += "complete -c " + name + " -n " + fishQuote(none) + " -a " + fishQuote(cname) + " -d " + fishQuote(cshort) +
         "\n";
  }
  // Flags every command accepts are offered everywhere; the others only
  // where they apply.
  auto everywhere = [&](const CompFlag& f) {
    if (f.name == "help") return true;
    return std::all_of(children_.begin(), children_.end(), [&](const auto& c) {
      const CompNode n = nodeOf(*c);
      return std::any_of(n.flags.begin(), n.flags.end(), [&](const CompFlag& x) { return x.name == f.name; });
    });
  };
  for (const CompFlag& f : root.flags) s += flagLine(f, everywhere(f) ? "" : none);
  for (const auto& c : children_) {
    const CompNode n = nodeOf(*c);
    const std::string cond = "__fish_seen_subcommand_from " + n.name;
    for (const CompFlag& f : n.flags) {
      if (!everywhere(f)) s += flagLine(f, cond);
    }
    if (!n.args.empty()) {
      s += "complete -c " + name + " -n " + fishQuote(cond) + " -a " + fishQuote(join(n.args, " ")) + "\n";
    }
  }
  return s;
}

}  // namespace corvane
