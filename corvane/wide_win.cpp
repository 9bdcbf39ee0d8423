// UTF-8 (WTF-8) and UTF-16 conversion for the Windows calls.
#include "corvane/wide_win.h"

#include <cstdint>

namespace corvane {
namespace {

constexpr bool isHigh(uint32_t c) { return c >= 0xD800 && c <= 0xDBFF; }
constexpr bool isLow(uint32_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

void put(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// The code point at text[i], its length in `len`; 0xFFFFFFFF when the bytes
// there are no shortest-form sequence of a code point (surrogates included:
// the caller decides about those).
uint32_t decode(std::string_view text, size_t i, size_t& len) {
  constexpr uint32_t kBad = 0xFFFFFFFF;
  const auto b0 = static_cast<unsigned char>(text[i]);
  uint32_t c;
  uint32_t min;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return kBad;
  }
  if (i + len > text.size()) return kBad;
  for (size_t k = 1; k < len; k++) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF) return kBad;
  return c;
}

}  // namespace

Result<std::wstring> Widen(std::string_view text) {
  std::wstring out;
  out.reserve(text.size());
  bool lastHigh = false;  // the last unit written is an unpaired high surrogate
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    const uint32_t c = decode(text, i, len);
    // A high surrogate's bytes followed by a low one's would spell a pair
    // that Narrow never writes (it writes the code point): refused, so that
    // each UTF-16 text has one spelling.
    if (c == 0xFFFFFFFF || (lastHigh && isLow(c))) {
      return Fail(Error::Format("the text is not valid UTF-8 at byte {}", i));
    }
    if (c >= 0x10000) {
      const uint32_t v = c - 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(c));
    }
    lastHigh = isHigh(c);
    i += len;
  }
  return out;
}

std::string Narrow(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); i++) {
    const auto u = static_cast<uint32_t>(static_cast<uint16_t>(text[i]));
    if (isHigh(u) && i + 1 < text.size()) {
      const auto l = static_cast<uint32_t>(static_cast<uint16_t>(text[i + 1]));
      if (isLow(l)) {
        put(out, 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00));
        i++;
        continue;
      }
    }
    put(out, u);  // a BMP character, or an unpaired surrogate's three bytes
  }
  return out;
}

bool HasLoneSurrogate(std::string_view text) {
  // A surrogate's three bytes are ED A0..BF xx; ED never starts anything
  // else with a second byte of A0 or more in shortest-form text.
  for (size_t i = 0; i + 1 < text.size(); i++) {
    if (static_cast<unsigned char>(text[i]) == 0xED &&
        static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

}  // namespace corvane
