/*
 * Stores typed flags apart from the parser and binds them to a CLI11 application for one parse.
 * AddTo hands the parser references to the value members, parsing writes through them, and Settle
 * then copies out which flags were given. Each Flag sits in its own heap allocation, so growing or
 * merging a set does not move the bound members.
 */
#include "corvane/flags.h"

#include <CLI/CLI.hpp>

#include "corvane/strconv.h"

namespace corvane {

// Uses the parser's count while an option is attached and the stored mark after Settle has
// detached it.
bool Flag::Changed() const { return given || (opt != nullptr && opt->count() > 0); }

std::string Flag::ValueText() const {
  switch (kind) {
    case FlagKind::kBool:
      return b ? "true" : "false";
    case FlagKind::kInt64:
      return std::to_string(i);
    case FlagKind::kUint64:
      return std::to_string(u);
    case FlagKind::kFloat64:
      return FormatFloat(f);
    case FlagKind::kString:
      return s;
    case FlagKind::kStringList: {
      std::string out;
      // Joins without quoting: "a" and "b" become "a,b", and an empty list gives empty text.
      for (size_t n = 0; n < list.size(); ++n) {
        if (n) out.push_back(',');
        out += list[n];
      }
      return out;
    }
  }
  return {};
}

Flag* FlagSet::add(std::string_view name, std::string_view shorthand, std::string_view usage,
                   FlagKind k) {
  // An existing flag is returned unchanged, even when its kind differs from k.
  if (Flag* f = Lookup(name)) return f;
  auto f = std::make_unique<Flag>();
  f->name = Normalize(name);
  f->shorthand = std::string(shorthand);
  f->usage = std::string(usage);
  f->kind = k;
  flags_.push_back(std::move(f));
  return flags_.back().get();
}

Flag* FlagSet::Bool(std::string_view name, std::string_view shorthand, bool def,
                    std::string_view usage) {
  // Checked before add() because add() also returns existing flags, whose value the lines below
  // would then overwrite with def. The other typed adders follow the same pattern.
  if (Flag* f = Lookup(name)) return f;
  Flag* f = add(name, shorthand, usage, FlagKind::kBool);
  f->b = def;
  f->def_text = def ? "true" : "false";
  return f;
}

Flag* FlagSet::Int64(std::string_view name, std::string_view shorthand, int64_t def,
                     std::string_view usage) {
  if (Flag* f = Lookup(name)) return f;
  Flag* f = add(name, shorthand, usage, FlagKind::kInt64);
  f->i = def;
  f->def_text = std::to_string(def);
  return f;
}

Flag* FlagSet::Uint64(std::string_view name, std::string_view shorthand, uint64_t def,
                      std::string_view usage) {
  if (Flag* f = Lookup(name)) return f;
  Flag* f = add(name, shorthand, usage, FlagKind::kUint64);
  f->u = def;
  f->def_text = std::to_string(def);
  return f;
}

Flag* FlagSet::Float64(std::string_view name, std::string_view shorthand, double def,
                       std::string_view usage) {
  if (Flag* f = Lookup(name)) return f;
  Flag* f = add(name, shorthand, usage, FlagKind::kFloat64);
  f->f = def;
  f->def_text = FormatFloat(def);
  return f;
}

Flag* FlagSet::String(std::string_view name, std::string_view shorthand, std::string def,
                      std::string_view usage) {
  if (Flag* f = Lookup(name)) return f;
  Flag* f = add(name, shorthand, usage, FlagKind::kString);
  // Copied before the move on the next line empties def.
  f->def_text = def;
  f->s = std::move(def);
  return f;
}

Flag* FlagSet::StringList(std::string_view name, std::string_view shorthand,
                          std::string_view usage) {
  return add(name, shorthand, usage, FlagKind::kStringList);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  const std::string n = Normalize(name);
  for (const auto& f : flags_) {
    if (f->name == n) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(std::string_view shorthand) const {
  if (shorthand.size() != 1) return nullptr;
  for (const auto& f : flags_) {
    if (f->shorthand == shorthand) return f.get();
  }
  return nullptr;
}

void FlagSet::Merge(FlagSet& other) {
  // Collects the flags whose names are already taken, in their order. The loop leaves null
  // pointers in the other set, so its vector must be replaced at the end.
  std::vector<std::unique_ptr<Flag>> kept;
  for (auto& f : other.flags_) {
    if (Lookup(f->name) != nullptr) {
      kept.push_back(std::move(f));
    } else {
      flags_.push_back(std::move(f));
    }
  }
  other.flags_ = std::move(kept);
}

void FlagSet::Settle() {
  for (const auto& f : flags_) {
    // The count has to be read while the parser still exists. Flags that were never registered
    // keep the mark they had.
    if (f->opt != nullptr) f->given = f->opt->count() > 0;
    f->opt = nullptr;
  }
}

void FlagSet::AddTo(CLI::App& app) {
  for (const auto& fp : flags_) {
    Flag& f = *fp;
    // A skipped flag gets no option, so parsing neither changes its value nor marks it as given.
    if (app.get_option_no_throw("--" + f.name) != nullptr) continue;
    std::string names = "--" + f.name;
    // A clash on the short name drops only that name; otherwise a flag "port" with "p" registers
    // as "-p,--port".
    if (f.shorthand.size() == 1 && app.get_option_no_throw("-" + f.shorthand) == nullptr) {
      names = "-" + f.shorthand + "," + names;
    }
    CLI::Option* o = nullptr;
    switch (f.kind) {
      case FlagKind::kBool:
        o = app.add_flag(names, f.b, f.usage);
        break;
      case FlagKind::kInt64:
        o = app.add_option(names, f.i, f.usage);
        break;
      case FlagKind::kUint64:
        o = app.add_option(names, f.u, f.usage);
        break;
      case FlagKind::kFloat64:
        o = app.add_option(names, f.f, f.usage);
        break;
      case FlagKind::kString:
        o = app.add_option(names, f.s, f.usage);
        break;
      case FlagKind::kStringList:
        // One value per occurrence, with all occurrences kept: --tag a --tag b gives two entries.
        o = app.add_option(names, f.list, f.usage)
                ->expected(1)
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        break;
    }
    // Lists are left out because TakeLast would undo the TakeAll set above.
    if (f.kind != FlagKind::kBool && f.kind != FlagKind::kStringList) {
      o->default_str(f.def_text);
      o->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);  // a repeated flag: the last one wins
    }
    f.opt = o;
  }
}

}  // namespace corvane
