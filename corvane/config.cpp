/*
 * Carries configuration text into the typed fields of a record and builds command-line flags from
 * the same descriptors. The public layer functions loop over bound fields, and std::visit picks
 * the code for the pointer type each field holds, so reading and printing are chosen at compile
 * time per type. Environment values and list elements end in readAs, which yields nothing for
 * unreadable text so that the caller can drop it. The layers share no state here: each writes
 * straight into the record, so a later call overrides an earlier one and the caller's order of
 * calls decides precedence.
 */
#include "corvane/config.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <type_traits>

#include "corvane/strconv.h"

namespace corvane {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required because tolower is undefined for negative values other
  // than EOF, which a signed char can hold for non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Matching is exact, so "yes", "tRUE" or a text with surrounding spaces gives nullopt rather than
// false.
std::optional<bool> readBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Whole-text decimal reads; `range` tells apart "no number" from "too big".
struct IntRead {
  bool ok = false;
  // Set only when the whole text has the form of a number, so "99999999999999999999x" counts as no
  // number, not as too big.
  bool out_of_range = false;
  // Lets numberDefault choose between the lowest and the highest limit; it can be set even when
  // the read failed.
  bool negative = false;
};

IntRead readInt64(std::string_view s, int64_t& out) {
  IntRead r;
  std::string_view body = s;
  // from_chars accepts no leading plus, so one is removed here; the next check then refuses "+"
  // alone and "+-5".
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || (body.front() == '-' && s.front() == '+')) return r;
  r.negative = !body.empty() && body.front() == '-';
  const auto res = std::from_chars(body.data(), body.data() + body.size(), out);
  // This test must come before the range test: from_chars moves ptr past all the digits even on
  // overflow, so a ptr short of the end means trailing text or no number at all.
  if (res.ptr != body.data() + body.size()) return r;
  if (res.ec == std::errc::result_out_of_range) {
    r.out_of_range = true;
    return r;
  }
  r.ok = res.ec == std::errc();
  return r;
}

IntRead readUint64(std::string_view s, uint64_t& out) {
  IntRead r;
  // Unlike the signed reader, this one refuses an explicit plus, so "+5" is unreadable for an
  // unsigned field.
  if (s.empty() || s.front() == '-' || s.front() == '+') return r;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), out);
  if (res.ptr != s.data() + s.size()) return r;
  if (res.ec == std::errc::result_out_of_range) {
    r.out_of_range = true;
    return r;
  }
  r.ok = res.ec == std::errc();
  return r;
}

IntRead readFloat64(std::string_view s, double& out) {
  IntRead r;
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || (s.front() == '+' && body.front() == '-')) return r;
  r.negative = body.front() == '-';
  const auto res = std::from_chars(body.data(), body.data() + body.size(), out);
  if (res.ptr != body.data() + body.size()) return r;
  if (res.ec == std::errc::result_out_of_range) {
    r.out_of_range = true;
    return r;
  }
  r.ok = res.ec == std::errc();
  return r;
}

// Reads one text as T; nullopt when unreadable.
template <class T>
std::optional<T> readAs(std::string_view s) {
  // The order of the branches matters: is_signed_v is also true for float and double, so floating
  // types must be taken before the signed integers, and bool before the unsigned fallback.
  if constexpr (std::is_same_v<T, bool>) {
    return readBool(s);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return std::string(s);
  } else if constexpr (std::is_floating_point_v<T>) {
    double d = 0;
    if (!readFloat64(s, d).ok) return std::nullopt;
    if constexpr (std::is_same_v<T, float>) {
      // A finite double too large for float, such as 1e39, is refused because the narrowing cast
      // would be undefined; an infinity written as "inf" passes, since float can hold it.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) return std::nullopt;
    }
    return static_cast<T>(d);
  } else if constexpr (std::is_signed_v<T>) {
    int64_t v = 0;
    if (!readInt64(s, v).ok) return std::nullopt;
    return static_cast<T>(v);  // low-order bits kept
  } else {
    uint64_t v = 0;
    if (!readUint64(s, v).ok) return std::nullopt;
    // Narrower types wrap: "300" read for a uint8_t field becomes 300 - 256 = 44.
    return static_cast<T>(v);
  }
}

// Tells list fields from scalars at compile time; Elem exists only in the vector specialization,
// so it may be named only inside a branch already guarded by value.
template <class>
struct IsVector : std::false_type {};
template <class E>
struct IsVector<std::vector<E>> : std::true_type {
  using Elem = E;
};

template <class T>
std::string scalarText(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (std::is_floating_point_v<T>) {
    return FormatFloat(static_cast<double>(v));
  } else {
    // to_string promotes 8-bit integers to int, so an int8_t of 65 prints as "65" and not as a
    // character.
    return std::to_string(v);
  }
}

}  // namespace

FlagTag parseFlagTag(std::string_view tag) {
  FlagTag t;
  int part = 0;
  size_t start = 0;
  // At most two pieces are taken: "port, p, x" gives name "port" and shorthand "p", and "port"
  // leaves the shorthand empty. An empty tag still makes one pass and yields two empty parts.
  while (part < 2) {
    const size_t comma = tag.find(',', start);
    const std::string_view piece =
        TrimSpace(tag.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    (part == 0 ? t.name : t.shorthand) = std::string(piece);
    ++part;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return t;
}

bool isListField(const FieldRef& ref) {
  // Only the pointer's type is examined and the field itself is never read.
  return std::visit([](auto* p) { return IsVector<std::remove_pointer_t<decltype(p)>>::value; }, ref);
}

std::string fieldText(const FieldRef& ref) {
  return std::visit(
      [](auto* p) -> std::string {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (IsVector<T>::value) {
          std::string out = "[";
          for (size_t i = 0; i < p->size(); ++i) {
            if (i) out.push_back(' ');
            // The cast matters for std::vector<bool>, whose operator[] returns a proxy object;
            // without it scalarText would be instantiated for the proxy instead of bool.
            out += scalarText(static_cast<typename IsVector<T>::Elem>((*p)[i]));
          }
          return out + "]";
        } else {
          return scalarText(*p);
        }
      },
      ref);
}

FlagMeta configFieldMeta(const FieldMeta& m, const FieldRef& ref) {
  FlagMeta fm;
  const FlagTag tag = parseFlagTag(m.flag.value_or(""));
  // lookupConfigFlag derives the name by the same rule, so the two must change together or
  // registered flags will no longer be found.
  fm.name = tag.name.empty() ? lower(m.name) : tag.name;
  fm.shorthand = tag.shorthand;
  fm.usage = m.flag_desc && !m.flag_desc->empty() ? *m.flag_desc : m.name;
  // An empty but present default is used as it stands; only an absent one falls back to the
  // field's current value, which makes the result depend on the layers already applied.
  fm.def_text = m.def ? *m.def : fieldText(ref);
  return fm;
}

bool parseScalar(const FieldRef& ref, std::string_view text) {
  return std::visit(
      [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (IsVector<T>::value) {
          return false;
        } else {
          auto v = readAs<T>(text);
          if (!v) return false;
          *p = std::move(*v);
          return true;
        }
      },
      ref);
}

bool appendParsedElem(const FieldRef& ref, std::string_view text) {
  return std::visit(
      [&](auto* p) {
        using T = std::remove_pointer_t<decltype(p)>;
        if constexpr (IsVector<T>::value) {
          auto v = readAs<typename IsVector<T>::Elem>(text);
          if (!v) return false;
          p->push_back(std::move(*v));
          return true;
        } else {
          return false;
        }
      },
      ref);
}

namespace {
void clearList(const FieldRef& ref) {
  std::visit(
      [](auto* p) {
        if constexpr (IsVector<std::remove_pointer_t<decltype(p)>>::value) p->clear();
      },
      ref);
}
}  // namespace

bool setSliceFromCSV(const FieldRef& ref, std::string_view text) {
  if (!isListField(ref)) return false;
  // Clearing comes first, so this layer replaces the list instead of extending it, and an empty
  // text leaves it empty. For an integer list, "1,x,,3" ends as 1 and 3.
  clearList(ref);
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view piece =
        TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) appendParsedElem(ref, piece);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return true;
}

bool setSliceFromFlag(const FieldRef& ref, const std::vector<std::string>& values) {
  if (!isListField(ref)) return false;
  clearList(ref);
  // Values are not split at commas, so "a,b" given to a string list stays one element.
  for (const auto& v : values) appendParsedElem(ref, v);
  return true;
}

bool setFieldValue(const FieldRef& ref, std::string_view text) {
  if (isListField(ref)) return setSliceFromCSV(ref, text);
  return parseScalar(ref, text);
}

Flag* registerRepeatableSliceFlag(FlagSet& flags, const FlagMeta& fm) {
  return flags.StringList(fm.name, fm.shorthand, fm.usage);
}

Flag* lookupConfigFlag(const FlagSet& flags, const FieldMeta& m) {
  const FlagTag tag = parseFlagTag(m.flag.value_or(""));
  const std::string name = tag.name.empty() ? lower(m.name) : tag.name;
  if (!name.empty()) {
    if (Flag* f = flags.Lookup(name)) return f;
  }
  // Reached when the long name is empty or unknown to the set; the length check keeps an absent or
  // longer shorthand from being looked up.
  if (tag.shorthand.size() == 1) return flags.ShorthandLookup(tag.shorthand);
  return nullptr;
}

EnvLookup mapLookup(std::map<std::string, std::string> table) {
  // The table is held by shared_ptr because std::function copies its closure: all copies of the
  // lookup share one table, which lives as long as the last of them.
  auto t = std::make_shared<const std::map<std::string, std::string>>(std::move(table));
  return [t](const std::string& name) -> std::optional<std::string> {
    auto it = t->find(name);
    if (it == t->end()) return std::nullopt;
    return it->second;
  };
}

EnvLookup processEnvLookup() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    // The text is copied at once, since the buffer getenv returns may be changed by later changes
    // to the environment.
    return std::string(v);
  };
}

void loadConfigDefault(const std::vector<BoundField>& fields) {
  for (const auto& f : fields) {
    if (f.meta->def) parseScalar(f.ref, *f.meta->def);
  }
}

void applyEnvFields(const std::vector<BoundField>& fields, const EnvLookup& lookup,
                    std::set<std::string>& seen) {
  for (const auto& f : fields) {
    if (!f.meta->env) continue;
    const std::string& name = *f.meta->env;
    if (seen.contains(name)) continue;
    const auto v = lookup(name);
    if (!v) continue;
    setFieldValue(f.ref, *v);
    // The result of setFieldValue is deliberately not consulted: with PORT=abc in the nearer file,
    // PORT=80 in a parent directory is not used either.
    seen.insert(name);
  }
}

std::map<std::string, std::string> ParseDotEnv(std::string_view text) {
  std::map<std::string, std::string> out;
  size_t start = 0;
  // The bound is inclusive because a text ending in a line feed puts start at text.size(), where
  // substr is still valid and returns an empty line.
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    const std::string_view line =
        TrimSpace(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (!line.empty() && line.front() != '#') {
      const size_t eq = line.find('=');
      if (eq != std::string_view::npos) {
        // Splitting at the first "=" keeps later ones in the value: "A=b=c" stores "b=c" under
        // "A".
        out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

namespace {
std::optional<std::string> readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // Inserting an empty file sets the fail state of ss, which is not tested, so an empty file gives
  // an empty text and not nullopt.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}
}  // namespace

void loadConfigTargetEnv(const std::vector<BoundField>& fields, const std::filesystem::path& start,
                         int depth) {
  std::set<std::string> seen;
  std::filesystem::path dir = start.lexically_normal();
  // Normalizing keeps a trailing separator, and the parent_path of "/a/b/" is "/a/b"; without this
  // step the first climb would visit the same directory again and use up one level of depth.
  if (!dir.has_filename() && dir != dir.root_path()) dir = dir.parent_path();
  while (true) {
    std::error_code ec;
    // A directory named .env, or an unreadable file, is skipped silently.
    if (!std::filesystem::is_directory(dir / ".env", ec)) {
      if (auto text = readFile(dir / ".env")) applyEnvFields(fields, mapLookup(ParseDotEnv(*text)), seen);
    }
    if (depth <= 0) return;
    std::filesystem::path parent = dir.parent_path();
    // A root is its own parent, and a relative path of one part has an empty parent; both end the
    // climb even if depth is left.
    if (parent == dir || parent.empty()) return;
    dir = std::move(parent);
    --depth;
  }
}

namespace {
// A number default read as the flag's type: 0 when no number, the nearest
// limit when out of range.
template <class T>
T numberDefault(std::string_view s) {
  if constexpr (std::is_same_v<T, double>) {
    double d = 0;
    const IntRead r = readFloat64(s, d);
    if (r.ok) return d;
    if (r.out_of_range) {
      // from_chars reports underflow as out of range too; those read as 0.
      const std::string z(s);
      // strtod needs a terminated string, hence the copy, and it tells the two cases apart:
      // "1e400" becomes infinity and is clamped to the largest double, while "1e-400" comes back
      // as zero.
      const double v = std::strtod(z.c_str(), nullptr);
      if (std::isinf(v)) return r.negative ? -std::numeric_limits<double>::max() : std::numeric_limits<double>::max();
      return v;
    }
    return 0;
  } else if constexpr (std::is_same_v<T, int64_t>) {
    int64_t v = 0;
    const IntRead r = readInt64(s, v);
    if (r.ok) return v;
    if (r.out_of_range) return r.negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return 0;
  } else {
    uint64_t v = 0;
    const IntRead r = readUint64(s, v);
    if (r.ok) return v;
    if (r.out_of_range) return std::numeric_limits<uint64_t>::max();
    return 0;
  }
}
}  // namespace

std::unique_ptr<FlagSet> dumpConfigFlags(const std::vector<BoundField>& fields) {
  auto fs = std::make_unique<FlagSet>("config");
  for (const auto& f : fields) {
    if (!f.meta->flag) continue;
    const FlagMeta fm = configFieldMeta(*f.meta, f.ref);
    if (isListField(f.ref)) {
      registerRepeatableSliceFlag(*fs, fm);
      continue;
    }
    // The visit serves only to select the flag type from the field type, so all widths of signed
    // integer share Int64 and all unsigned ones Uint64. Float is tested before signed for the same
    // reason as in readAs.
    std::visit(
        [&](auto* p) {
          using T = std::remove_pointer_t<decltype(p)>;
          Flag* made = nullptr;
          if constexpr (std::is_same_v<T, bool>) {
            made = fs->Bool(fm.name, fm.shorthand, readBool(fm.def_text).value_or(false), fm.usage);
          } else if constexpr (std::is_same_v<T, std::string>) {
            made = fs->String(fm.name, fm.shorthand, fm.def_text, fm.usage);
          } else if constexpr (std::is_floating_point_v<T>) {
            made = fs->Float64(fm.name, fm.shorthand, numberDefault<double>(fm.def_text), fm.usage);
          } else if constexpr (IsVector<T>::value) {
            // handled above
          } else if constexpr (std::is_signed_v<T>) {
            made = fs->Int64(fm.name, fm.shorthand, numberDefault<int64_t>(fm.def_text), fm.usage);
          } else {
            made = fs->Uint64(fm.name, fm.shorthand, numberDefault<uint64_t>(fm.def_text), fm.usage);
          }
          (void)made;
        },
        f.ref);
  }
  return fs;
}

void loadConfigFlags(const std::vector<BoundField>& fields, const FlagSet& flags) {
  for (const auto& f : fields) {
    if (!f.meta->flag) continue;
    const Flag* fl = lookupConfigFlag(flags, *f.meta);
    // Flags the user did not give are passed over, so a flag's own default cannot overwrite a
    // value from an earlier layer.
    if (fl == nullptr || !fl->Changed()) continue;
    if (isListField(f.ref)) {
      if (fl->kind == FlagKind::kStringList) {
        setSliceFromFlag(f.ref, fl->list);
      } else {
        // A flag of another kind found under the same name supplies its text as a single list
        // element, not split at commas.
        setSliceFromFlag(f.ref, {fl->ValueText()});
      }
      continue;
    }
    parseScalar(f.ref, fl->ValueText());
  }
}

}  // namespace corvane
