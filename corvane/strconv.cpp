/*
 * Formats floats, durations and quoted text, and handles UTF-8 and white space for the rest of the
 * program. The text functions that look beyond ASCII go through DecodeRune, which reports a bad
 * byte as code point -1 with length 1, so their loops move forward on any input. The Append
 * functions add to the caller's string, and FormatFloat and Quote wrap them.
 */
#include "corvane/strconv.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace corvane {

void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±X
  char buf[64];
  // The error code needs no check: the longest results, such as -1.7976931348623157e+308, are far
  // shorter than the buffer.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(sci.data() + epos + 1 + (sci[epos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  bool neg = false;
  if (!mant.empty() && mant[0] == '-') {
    neg = true;
    mant.remove_prefix(1);
  }
  char digits[32];
  size_t nd = 0;
  for (char c : mant) {
    if (c != '.') digits[nd++] = c;
  }
  if (neg) out.push_back('-');
  // Exponents from -4 to 5 are written plainly: 123456 stays as it is, 1234567 becomes
  // 1.234567e+06, and 0.00001 becomes 1e-05.
  if (exp < -4 || exp >= 6) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int ae = exp < 0 ? -exp : exp;
    // The exponent has at least two digits.
    if (ae < 10) out.push_back('0');
    out += std::to_string(ae);
    return;
  }
  if (exp < 0) {
    out += "0.";
    // For 0.00012 the exponent is -4, so three zeros come between the point and the digits 12.
    for (int i = -1; i > exp; --i) out.push_back('0');
    out.append(digits, nd);
    return;
  }
  // Digits before the point. 150 has digits 15 and exponent 2, so one zero is added; 12.5 has
  // digits 125 and exponent 1, so the point goes after two.
  const size_t int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    for (size_t i = nd; i < int_digits; ++i) out.push_back('0');
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, nd - int_digits);
  }
}

std::string FormatFloat(double v) {
  std::string s;
  AppendFloat(s, v);
  return s;
}

namespace {
// Writes v/10^prec with trailing zeros of the fraction removed.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; ++i) div *= 10;
  out += std::to_string(v / div);
  uint64_t frac = v % div;
  if (frac == 0) return;
  std::string f = std::to_string(frac);
  // Puts back the zeros lost in the conversion: 1050 with prec 3 leaves 50, padded to 050 and
  // trimmed to 05, giving 1.05.
  f.insert(0, static_cast<size_t>(prec) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  out.push_back('.');
  out += f;
}
}  // namespace

std::string DurationString(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  // Adding 1 before negating avoids overflow for the smallest int64, whose magnitude fits only in
  // the unsigned type.
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out.push_back('-');
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u);
      out += "ns";
    } else if (u < 1000000ULL) {
      AppendFrac(out, u, 3);
      out += "µs";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
    return out;
  }
  const uint64_t secs = u / 1000000000ULL;
  const uint64_t ns = u % 1000000000ULL;
  const uint64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) out += std::to_string(h) + "h";
  // Minutes appear whenever hours do, even when zero: one hour is 1h0m0s.
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  // Seconds and nanoseconds are joined as one fraction, so 90.5 seconds ends as 1m30.5s.
  AppendFrac(out, s * 1000000000ULL + ns, 9);
  out += "s";
  return out;
}

// Requires i < s.size(). The lead byte gives the length and its payload bits, and each following
// byte adds six more: C3 A9 gives 3 << 6 | 0x29 = 0xE9.
Rune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int len;
  int32_t cp;
  int32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
    min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
    min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
    min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (i + static_cast<size_t>(len) > s.size()) return {-1, 1};
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms (C0 80 would decode to 0, below its minimum of 0x80), surrogates, and
  // values past the end of Unicode.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, len};
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Folds ASCII letters only; all other bytes must be identical.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string ValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      // One replacement character per bad byte, so a cut-off E2 82 yields two and the result can
      // outgrow the reserved size.
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    }
    i += static_cast<size_t>(r.len);
  }
  return out;
}

// A fixed list of exclusions rather than a full Unicode table: a code point outside these ranges
// counts as printable, even if unassigned.
bool IsPrint(int32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0xA0)) return false;
  if (cp == 0xAD) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x1680 || cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  // The mask catches the last two code points of every plane, such as 0x1FFFE and 0x1FFFF.
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  return true;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const Rune r = DecodeRune(s, i);
    if (r.cp < 0) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
      ++i;
      continue;
    }
    if (IsPrint(r.cp)) {
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    } else if (r.cp < 0x10000) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.cp));
      out += buf;
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r.cp));
      out += buf;
    }
    i += static_cast<size_t>(r.len);
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

// Answers the byte length of the white-space character starting at i, or 0 if there is none; i
// must be inside s. Invalid UTF-8 decodes to -1 and so counts as no space.
size_t SpaceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return (b == ' ' || (b >= '\t' && b <= '\r')) ? 1 : 0;
  const Rune r = DecodeRune(s, i);
  switch (r.cp) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return static_cast<size_t>(r.len);
    default:
      return (r.cp >= 0x2000 && r.cp <= 0x200A) ? static_cast<size_t>(r.len) : 0;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = SpaceAt(s, i);
    if (n == 0) break;
    i += n;
  }
  return s.substr(i);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimLeftSpace(s);
  // Walk back over white space; every white-space character is at most
  // three bytes long, so look for its start among the last few bytes.
  while (!s.empty()) {
    size_t cut = 0;
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const size_t at = s.size() - len;
      // The character must reach exactly to the end. In a space followed by the two-byte é, the
      // space is found three bytes back but has length 1, so nothing is cut.
      if (SpaceAt(s, at) == len) {
        cut = len;
        break;
      }
    }
    if (cut == 0) break;
    s.remove_suffix(cut);
  }
  return s;
}

}  // namespace corvane
