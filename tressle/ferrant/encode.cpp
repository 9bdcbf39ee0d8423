#include "tressle/ferrant/encode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "corvane/strconv.h"
#include "corvane/timeutil.h"
#include "tressle/level.h"

namespace tressle::ferrant {

namespace {

// How each byte is written inside a JSON string: `len` 0 means unchanged,
// otherwise the first `len` bytes of `text`. Built once, at compile time.
struct Escape {
  uint8_t len = 0;
  std::array<char, 6> text{};
};

constexpr std::array<Escape, 256> makeEscapeTable() {
  std::array<Escape, 256> t{};
  constexpr char hex[] = "0123456789abcdef";
  for (int b = 0; b < 32; ++b) {
    t[b].len = 6;
    t[b].text = {'\\', 'u', '0', '0', hex[b >> 4], hex[b & 15]};
  }
  auto two = [&](unsigned char b, char c) {
    t[b].len = 2;
    t[b].text = {'\\', c, 0, 0, 0, 0};
  };
  two('"', '"');
  two('\\', '\\');
  two('\n', 'n');
  two('\r', 'r');
  two('\t', 't');
  return t;
}

constexpr std::array<Escape, 256> kEscape = makeEscapeTable();

// Whether none of the eight bytes at `p` is below 32, a double quote or a
// backslash, that is none has an entry in kEscape (word-at-a-time test).
inline bool plainWord(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t high = 0x8080808080808080ULL;
  const auto zeroByte = [](uint64_t v) { return (v - ones) & ~v & high; };
  const uint64_t below32 = (w - ones * 0x20) & ~w & high;
  return (below32 | zeroByte(w ^ (ones * '"')) | zeroByte(w ^ (ones * '\\'))) == 0;
}

// The record's time with six fractional digits. The text up to the second
// and the zone are kept per thread and rebuilt only when the second or the
// offset changes, which for records logged now is once a second.
void appendTimestamp(std::string& out, const corvane::Time& t) {
  struct cached {
    int64_t sec = 0;
    int32_t offset = 0;
    bool set = false;
    std::string head;  // up to the seconds
    std::string zone;
  };
  thread_local cached c;
  if (!c.set || c.sec != t.Unix() || c.offset != t.Offset()) {
    std::string full;
    corvane::AppendRFC3339Fixed(full, t, 0);
    // full: date and time to the second, then the zone.
    const size_t zoneAt = full.find_first_of("Z+-", 19);
    if (zoneAt == std::string::npos) {  // a year beyond four digits: no cache
      corvane::AppendRFC3339Fixed(out, t, 6);
      return;
    }
    c.head = full.substr(0, zoneAt);
    c.zone = full.substr(zoneAt);
    c.sec = t.Unix();
    c.offset = t.Offset();
    c.set = true;
  }
  out += c.head;
  char frac[7];
  frac[0] = '.';
  int32_t us = t.Nanosecond() / 1000;
  for (int i = 6; i >= 1; --i) {
    frac[i] = static_cast<char>('0' + us % 10);
    us /= 10;
  }
  out.append(frac, 7);
  out += c.zone;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  appendJSONEscaped(out, s);
  out.push_back('"');
}

template <class T>
void appendInt(std::string& out, T v) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// The level's name without building a string for the usual levels.
void appendLevelName(std::string& out, Level l) {
  switch (l) {
    case kDump: out += "DUMP"; return;
    case kDebug: out += "DEBUG"; return;
    case kInfo: out += "INFO"; return;
    case kWarn: out += "WARN"; return;
    case kError: out += "ERROR"; return;
    default: appendJSONEscaped(out, LevelName(l));
  }
}

// One attribute of the list a record is encoded from. A key built under a
// prefix lives in the scratch's key arena (`off`, `len`) until the list is
// complete, then `key` is pointed at it.
struct flat {
  std::string_view key;
  uint32_t off = 0;
  uint32_t len = 0;
  bool inArena = false;
  const Value* value = nullptr;
};

// Per-thread working storage of recordToJSON, kept between records so that
// encoding allocates nothing once it has grown. `busy` guards against a
// record encoded while another is being encoded on the same thread (an "any"
// value that logs while it renders itself).
struct scratch {
  std::vector<flat> list;
  std::string keys;
  bool busy = false;
};

void flattenInto(scratch& s, const Attr& a, std::string_view prefix) {
  // A key under a prefix is built in the arena. `prefix` never points into
  // the arena, which may move as it grows: a group's own arena key is
  // copied out before its members are flattened under it.
  flat f;
  f.value = &a.value;
  if (prefix.empty()) {
    f.key = a.key;
  } else {
    f.inArena = true;
    f.off = static_cast<uint32_t>(s.keys.size());
    s.keys.append(prefix);
    s.keys.push_back('.');
    s.keys.append(a.key);
    f.len = static_cast<uint32_t>(s.keys.size() - f.off);
  }
  if (a.value.kind() == Kind::kGroup) {
    if (f.inArena) {
      const std::string full = s.keys.substr(f.off, f.len);
      for (const Attr& m : a.value.group()) flattenInto(s, m, full);
    } else {
      for (const Attr& m : a.value.group()) flattenInto(s, m, f.key);
    }
    return;
  }
  s.list.push_back(f);
}

bool givenAgain(const std::vector<flat>& list, size_t i) {
  for (size_t j = i + 1; j < list.size(); ++j) {
    if (list[j].key == list[i].key) return true;
  }
  return false;
}

void appendSource(std::string& out, const Record& r) {
  std::string_view file = r.file;
  const size_t slash = file.rfind('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  out += "\"source\":\"";
  appendJSONEscaped(out, file);
  out.push_back(':');
  appendInt(out, r.line);
  out.push_back('"');
}

void encode(std::string& out, scratch& s, const Record& r, std::span<const Attr> attrs,
            std::string_view prefix, std::string_view host) {
  s.list.clear();
  s.keys.clear();
  for (const Attr& a : attrs) {
    flat f;
    f.key = a.key;
    f.value = &a.value;
    s.list.push_back(f);
  }
  for (const Attr& a : r.attrs) flattenInto(s, a, prefix);
  for (flat& f : s.list) {
    if (f.inArena) f.key = std::string_view(s.keys).substr(f.off, f.len);
  }

  out += "{\"ts\":\"";
  appendTimestamp(out, r.time);
  out += "\",\"level\":\"";
  appendLevelName(out, r.level);
  out += "\",\"log\":\"";
  appendJSONEscaped(out, r.message);
  out += "\",\"attrs\":{";

  bool first = true;
  if (!r.file.empty()) {
    bool named = false;
    for (const flat& f : s.list) {
      if (f.key == "source") {
        named = true;
        break;
      }
    }
    if (!named) {
      appendSource(out, r);
      first = false;
    }
  }

  const Value* scope = nullptr;
  for (size_t i = 0; i < s.list.size(); ++i) {
    const flat& f = s.list[i];
    if (givenAgain(s.list, i)) continue;
    if (f.key == "scope") {
      scope = f.value;
      continue;
    }
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, f.key);
    out.push_back(':');
    appendValueJSON(out, *f.value);
  }

  out += "},\"scope\":\"";
  if (scope != nullptr) {
    if (scope->kind() == Kind::kString) {
      appendJSONEscaped(out, scope->str());
    } else {
      appendJSONEscaped(out, scope->Text());
    }
  }
  out.push_back('"');
  if (!host.empty()) {
    out += ",\"host\":\"";
    appendJSONEscaped(out, host);
    out.push_back('"');
  }
  out.push_back('}');
}

}  // namespace

void appendJSONEscaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;
  while (p != end) {
    // Eight bytes at a time while none of them needs the table.
    while (end - p >= 8 && plainWord(p)) p += 8;
    if (p == end) break;
    const Escape& e = kEscape[static_cast<unsigned char>(*p)];
    if (e.len != 0) {
      out.append(run, p);
      out.append(e.text.data(), e.len);
      run = p + 1;
    }
    ++p;
  }
  out.append(run, end);
}

void appendValueJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kString:
      appendQuoted(out, v.str());
      return;
    case Kind::kInt64:
      appendInt(out, v.int64());
      return;
    case Kind::kUint64:
      appendInt(out, v.uint64());
      return;
    case Kind::kFloat64: {
      const double d = v.float64();
      // JSON has no NaN or infinities: a bare one would make the server
      // refuse the whole insert, so they go as their text in quotes.
      if (!std::isfinite(d)) {
        out.push_back('"');
        corvane::AppendFloat(out, d);
        out.push_back('"');
      } else {
        corvane::AppendFloat(out, d);
      }
      return;
    }
    case Kind::kBool:
      out += v.boolean() ? "true" : "false";
      return;
    case Kind::kDuration:
      appendInt(out, v.duration().count());
      return;
    case Kind::kTime:
      appendQuoted(out, corvane::FormatRFC3339(v.time()));
      return;
    case Kind::kError:
      appendQuoted(out, v.error().text());
      return;
    case Kind::kGroup: {
      // Groups are flattened before they get here; one met inside another
      // value is written as an object of its members.
      out.push_back('{');
      bool first = true;
      for (const Attr& m : v.group()) {
        if (!first) out.push_back(',');
        first = false;
        appendQuoted(out, m.key);
        out.push_back(':');
        appendValueJSON(out, m.value);
      }
      out.push_back('}');
      return;
    }
    case Kind::kLevel:
      appendQuoted(out, StandardLevelName(v.level()));
      return;
    case Kind::kSource:
      appendQuoted(out, v.Text());
      return;
    case Kind::kAny: {
      const AnyValue* a = v.any();
      if (a == nullptr) {
        out += "null";
        return;
      }
      const size_t mark = out.size();
      if (a->AppendJSON(out)) return;
      out.resize(mark);
      appendQuoted(out, a->Text());
      return;
    }
  }
  out += "null";
}

void appendFlattened(std::vector<Attr>& out, const Attr& a, std::string_view prefix) {
  std::string full;
  if (!prefix.empty()) {
    full.reserve(prefix.size() + 1 + a.key.size());
    full.append(prefix);
    full.push_back('.');
    full.append(a.key);
  }
  if (a.value.kind() == Kind::kGroup) {
    const std::string_view key = prefix.empty() ? a.key : std::string_view(full);
    for (const Attr& m : a.value.group()) appendFlattened(out, m, key);
    return;
  }
  if (prefix.empty()) {
    out.push_back(a.Owned());
    return;
  }
  auto own = std::make_shared<const std::string>(std::move(full));
  Attr f(*own, a.value.Owned());
  f.key_own = std::move(own);
  out.push_back(std::move(f));
}

void recordToJSON(std::string& out, const Record& r, std::span<const Attr> attrs,
                  std::string_view prefix, std::string_view host) {
  thread_local scratch s;
  if (s.busy) {
    scratch nested;
    encode(out, nested, r, attrs, prefix, host);
    return;
  }
  s.busy = true;
  encode(out, s, r, attrs, prefix, host);
  s.busy = false;
}

}  // namespace tressle::ferrant
