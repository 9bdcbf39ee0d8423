// The size cap's text form: "500M", "20G", "1.5T" (decimal units); the IEC
// forms such as "500MiB" are read too.
#include <cstdint>
#include <limits>
#include <string>

#include "corvane/strconv.h"
#include "internal/daemon/settings.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

namespace {

constexpr int64_t kK = 1000;
// Largest first, so sizeWrite stops at the biggest unit that fits; each entry pairs by index with
// its letter in kUnitNames. P has no entry: 2P is read but written as 2000T.
constexpr int64_t kUnits[] = {kK * kK * kK * kK, kK * kK * kK, kK * kK, kK};
constexpr char kUnitNames[] = {'T', 'G', 'M', 'K'};

// A unit's power of its base: k 1, M 2, G 3, T 4, P 5; 0 for no unit.
int unitPower(char c) {
  switch (c) {
    case 'k': case 'K': return 1;
    case 'm': case 'M': return 2;
    case 'g': case 'G': return 3;
    case 't': case 'T': return 4;
    case 'p': case 'P': return 5;
    default: return 0;
  }
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Wide enough for the products in sizeRead: whole is within kSizeMax whenever it is multiplied,
// and a unit is at most 1024 to the fifth, so nothing wraps before the check against the cap.
__extension__ typedef unsigned __int128 Wide;

}  // namespace

// Sets field only on success, so a refused text leaves the old size in place; empty text reads as
// 0, which means no cap.
corvane::Error sizeRead(int64_t& field, std::string_view text) {
  if (text.empty()) {
    field = 0;
    return {};
  }
  const auto refuse = [&] {
    return corvane::Error::Format("{} is not a size such as 500M, 20G or 1.5T", corvane::Quote(text));
  };
  const auto tooLarge = [&] {
    return corvane::Error::Format("{} is too large: a size is at most 1000P", corvane::Quote(text));
  };
  // digits ["." digits] [unit ["i"]] ["B"|"b"]
  size_t i = 0;
  Wide whole = 0, frac = 0, fracScale = 1;
  bool any = false, point = false, over = false;
  for (; i < text.size(); i++) {
    const char c = text[i];
    if (digit(c)) {
      any = true;
      const unsigned d = static_cast<unsigned>(c - '0');
      if (point) {
        // Digits past a femtobyte of a petabyte change nothing.
        if (fracScale >= Wide(1'000'000'000'000'000'000ULL)) continue;
        frac = frac * 10 + d;
        fracScale *= 10;
      } else if (!over) {
        whole = whole * 10 + d;
        // Once past the cap whole stops growing, so a very long number can't wrap; the scan still
        // goes on, and trailing junk is still refused as not a size.
        over = whole > Wide(kSizeMax);
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // Digits must follow a point: "1." is refused, while ".5K" reads as 500.
  if (!any || (point && fracScale == 1)) return refuse();
  Wide unit = 1;
  if (i < text.size() && unitPower(text[i]) != 0) {
    const int power = unitPower(text[i++]);
    // "Ki", "Mi", ...: powers of 1024.
    const bool iec = i < text.size() && (text[i] == 'i' || text[i] == 'I');
    if (iec) i++;
    for (int k = 0; k < power; k++) unit *= iec ? 1024 : 1000;
  }
  if (i < text.size() && (text[i] == 'B' || text[i] == 'b')) i++;
  if (i != text.size()) return refuse();
  // Whole bytes only: the fraction of a byte is dropped.
  const Wide bytes = over ? Wide(kSizeMax) + 1 : whole * unit + frac * unit / fracScale;
  if (bytes > Wide(kSizeMax)) return tooLarge();
  if (bytes == 0) return corvane::Error::New("0 would delete every file; leave it empty for no cap");
  field = static_cast<int64_t>(bytes);
  tressle::With(tressle::Str("scope", "sizeRead"))
      .Dump("size read", tressle::Str("value", text), tressle::Int("bytes", field));
  return {};
}

std::string sizeWrite(int64_t bytes) {
  if (bytes <= 0) return bytes == 0 ? std::string() : std::to_string(bytes);
  for (size_t u = 0; u < std::size(kUnits); u++) {
    if (bytes < kUnits[u]) continue;
    std::string out = std::to_string(bytes / kUnits[u]);
    int64_t rest = bytes % kUnits[u];
    if (rest != 0) {
      std::string frac;
      // One digit per decimal place, leading zeros included: 1001 leaves rest 1 after K, and d =
      // 100, 10, 1 gives "001", so the text is 1.001K.
      for (int64_t d = kUnits[u] / 10; d > 0; d /= 10) {
        frac.push_back(static_cast<char>('0' + rest / d));
        rest %= d;
      }
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      out += "." + frac;
    }
    out.push_back(kUnitNames[u]);
    return out;
  }
  return std::to_string(bytes);
}

}  // namespace vantrel::daemon
