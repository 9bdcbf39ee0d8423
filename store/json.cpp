/*
 * Reads JSON text into a tree of JsonValue and writes such trees back as text. JsonParse sets a
 * Parser on the text; its value() calls itself for nested arrays and objects and hands strings and
 * numbers to str() and number(). All of them move one shared position, which must end just past
 * what was read, because the next step goes on from there. Syntax errors come back as results with
 * a byte offset. The writers append to the caller's string, so a row can be put together piece by
 * piece.
 */
#include "store/json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace vantrel::store {

int JsonHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Finds the end without checking the form: "1-2" is taken whole, and number() refuses it when the
// conversion stops early. isFloat is set but not cleared, so the caller starts it at false.
size_t JsonNumberEnd(std::string_view text, size_t pos, bool& isFloat) {
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      isFloat = true;
    } else if (c < '0' || c > '9') {
      break;
    }
  }
  return pos;
}

// The code point picks the length, and each byte after the first carries six bits. For 0x20AC the
// three-byte branch gives E2 82 AC. Half of a surrogate pair also takes that branch and is written
// as it stands.
void JsonAppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}

JsonValue::JsonValue() = default;
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;
JsonValue::~JsonValue() = default;

// Searches from the back, so the last of repeated keys is found first. A value that is not an
// object has no members and gives nullptr. The pointer leads into this value and holds until
// members changes.
const JsonValue* JsonValue::Find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

class Parser {
 public:
  Parser(std::string_view t, size_t pos) : t_(t), p_(pos) {}
  size_t pos() const { return p_; }

  // depth is the number of arrays and objects around this value. A value at depth 64 is still read
  // and one at 65 is refused, which bounds the recursion whatever the input.
  corvane::Result<JsonValue> value(int depth) {
    skip();
    if (depth > kJsonMaxDepth) return fail("nesting too deep");
    if (p_ >= t_.size()) return fail("unexpected end of input");
    JsonValue v;
    const char c = t_[p_];
    if (c == '{') {
      v.kind = JsonValue::Kind::Object;
      v.members.reserve(8);
      ++p_;
      skip();
      if (peek('}')) { ++p_; return v; }
      for (;;) {
        skip();
        if (!peek('"')) return fail("expected a member name");
        std::string key;
        if (auto e = str(key); e) return corvane::Fail(e);
        skip();
        if (!peek(':')) return fail("expected ':'");
        ++p_;
        auto m = value(depth + 1);
        if (!m) return m;
        // Repeated keys are all kept, in text order; choosing between them is left to Find.
        v.members.emplace_back(std::move(key), std::move(*m));
        skip();
        // After a comma the loop insists on another name, so {"a":1,} is refused.
        if (peek(',')) { ++p_; continue; }
        if (peek('}')) { ++p_; return v; }
        return fail("expected ',' or '}'");
      }
    }
    if (c == '[') {
      v.kind = JsonValue::Kind::Array;
      ++p_;
      skip();
      if (peek(']')) { ++p_; return v; }
      for (;;) {
        auto m = value(depth + 1);
        if (!m) return m;
        v.items.push_back(std::move(*m));
        skip();
        if (peek(',')) { ++p_; continue; }
        if (peek(']')) { ++p_; return v; }
        return fail("expected ',' or ']'");
      }
    }
    if (c == '"') {
      v.kind = JsonValue::Kind::String;
      if (auto e = str(v.s); e) return corvane::Fail(e);
      return v;
    }
    if (word("true")) { v.kind = JsonValue::Kind::Bool; v.b = true; return v; }
    if (word("false")) { v.kind = JsonValue::Kind::Bool; return v; }
    if (word("null")) return v;
    if (c == '-' || (c >= '0' && c <= '9')) return number();
    return fail("unexpected character");
  }

 private:
  void skip() {
    while (p_ < t_.size() && isSpace(t_[p_])) ++p_;
  }
  bool peek(char c) const { return p_ < t_.size() && t_[p_] == c; }
  // Does not look at what follows the word. In [truex] it takes "true", and the array then fails
  // on the x.
  bool word(std::string_view w) {
    if (t_.substr(p_, w.size()) != w) return false;
    p_ += w.size();
    return true;
  }
  std::unexpected<corvane::Error> fail(std::string_view what) const {
    return corvane::Fail(corvane::Error::Format("{} at byte {}", what, p_));
  }
  corvane::Error failErr(std::string_view what) const {
    return corvane::Error::Format("{} at byte {}", what, p_);
  }

  // Moves p_ only when all four digits are good, so an error names the place where the digits
  // should begin.
  bool hex4(uint32_t& cp) {
    if (p_ + 4 > t_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; ++k) {
      const int h = JsonHexDigit(t_[p_ + k]);
      if (h < 0) return false;
      cp = cp * 16 + uint32_t(h);
    }
    p_ += 4;
    return true;
  }

  // Reads a string at p_ (on its opening quote) into out.
  corvane::Error str(std::string& out) {
    ++p_;
    for (;;) {
      // Copy the run of plain bytes at once.
      const size_t start = p_;
      // The cast matters where char is signed: bytes from 0x80 up would be negative there, count
      // as control characters and make UTF-8 text fail.
      while (p_ < t_.size() && t_[p_] != '"' && t_[p_] != '\\' &&
             static_cast<unsigned char>(t_[p_]) >= 0x20) {
        ++p_;
      }
      out.append(t_.data() + start, p_ - start);
      if (p_ >= t_.size()) return failErr("unterminated string");
      const char c = t_[p_];
      if (c == '"') { ++p_; return {}; }
      if (c != '\\') return failErr("control character in string");
      ++p_;
      if (p_ >= t_.size()) return failErr("unterminated string");
      const char e = t_[p_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(cp)) return failErr("bad \\u escape");
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(p_, 2) == "\\u") {
            p_ += 2;
            uint32_t lo = 0;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return failErr("bad surrogate pair");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          JsonAppendUtf8(out, cp);
          break;
        }
        default:
          return failErr("bad escape");
      }
    }
  }

  corvane::Result<JsonValue> number() {
    const size_t start = p_;
    bool isFloat = false;
    if (peek('-')) ++p_;
    if (!(p_ < t_.size() && t_[p_] >= '0' && t_[p_] <= '9')) return fail("bad number");
    p_ = JsonNumberEnd(t_, p_, isFloat);
    const char* b = t_.data() + start;
    const char* e = t_.data() + p_;
    JsonValue v;
    // Tries the exact types first, since a double holds integers exactly only up to 2^53.
    // 9223372036854775808 is too large for int64 and becomes Uint; 18446744073709551616 fits
    // neither and goes on to the double, as does an integer below the int64 range.
    if (!isFloat) {
      int64_t i = 0;
      auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc() && r.ptr == e) {
        v.kind = JsonValue::Kind::Int;
        v.i = i;
        return v;
      }
      uint64_t u = 0;
      r = std::from_chars(b, e, u);
      if (r.ec == std::errc() && r.ptr == e) {
        v.kind = JsonValue::Kind::Uint;
        v.u = u;
        return v;
      }
    }
    double f = 0;
    auto r = std::from_chars(b, e, f);
    if (r.ec != std::errc() || r.ptr != e) {
      // Goes back to the start so that the error names the number's first byte, as for 1e999,
      // which is out of range for a double.
      p_ = start;
      return fail("bad number");
    }
    v.kind = JsonValue::Kind::Float;
    v.f = f;
    return v;
  }

  std::string_view t_;
  size_t p_;
};

}  // namespace

// pos moves only on success and stops right after the value. Text behind it is no error here, so
// values can be read one after another; JsonAtEnd tells when none is left.
corvane::Result<JsonValue> JsonParse(std::string_view text, size_t& pos) {
  Parser p(text, pos);
  auto v = p.value(0);
  if (v) pos = p.pos();
  return v;
}

bool JsonAtEnd(std::string_view text, size_t& pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos >= text.size();
}

void JsonWriteString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  // run is the start of the bytes not yet copied. For a/b the slash at 1 first copies "a", then
  // adds its escape and sets run to 2; the append after the loop brings the "b".
  size_t run = 0;
  for (size_t k = 0; k < s.size(); ++k) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '/': esc = "\\/"; break;
      case '\b': esc = "\\b"; break;
      case '\f': esc = "\\f"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '\t': esc = "\\t"; break;
      default: break;
    }
    if (esc == nullptr && c >= 0x20) continue;
    out.append(s.data() + run, k - run);
    run = k + 1;
    if (esc != nullptr) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

void JsonWriteInt(std::string& out, int64_t v, bool quote64) {
  // The longest int64 text, -9223372036854775808, has 20 characters, so the conversion cannot run
  // out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  if (quote64) out.push_back('"');
  out.append(buf, r.ptr);
  if (quote64) out.push_back('"');
}

void JsonWrite(std::string& out, const JsonValue& v, bool quote64) {
  switch (v.kind) {
    case JsonValue::Kind::Null: out.append("null"); return;
    case JsonValue::Kind::Bool: out.append(v.b ? "true" : "false"); return;
    case JsonValue::Kind::Int: JsonWriteInt(out, v.i, quote64); return;
    case JsonValue::Kind::Uint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.u);
      if (quote64) out.push_back('"');
      out.append(buf, r.ptr);
      if (quote64) out.push_back('"');
      return;
    }
    case JsonValue::Kind::Float:
      // JSON has no form for infinity or NaN, so they are written as null.
      if (!std::isfinite(v.f)) {
        out.append("null");
      } else {
        fmt::format_to(std::back_inserter(out), "{}", v.f);
      }
      return;
    case JsonValue::Kind::String: JsonWriteString(out, v.s); return;
    case JsonValue::Kind::Array:
      out.push_back('[');
      for (size_t k = 0; k < v.items.size(); ++k) {
        if (k) out.push_back(',');
        JsonWrite(out, v.items[k], quote64);
      }
      out.push_back(']');
      return;
    case JsonValue::Kind::Object:
      out.push_back('{');
      for (size_t k = 0; k < v.members.size(); ++k) {
        if (k) out.push_back(',');
        JsonWriteString(out, v.members[k].first);
        out.push_back(':');
        // quote64 is passed down, so integers at every level of the value are written alike.
        JsonWrite(out, v.members[k].second, quote64);
      }
      out.push_back('}');
      return;
  }
}

void JsonWriteStrings(std::string& out, const std::vector<std::string>& v) {
  out.push_back('[');
  for (size_t k = 0; k < v.size(); ++k) {
    if (k) out.push_back(',');
    JsonWriteString(out, v[k]);
  }
  out.push_back(']');
}

}  // namespace vantrel::store
