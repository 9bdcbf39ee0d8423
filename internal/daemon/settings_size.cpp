// The size cap's text form: "500M", "20G", "1.5T" (decimal units).
#include <cstdint>
#include <limits>
#include <string>

#include "corvane/strconv.h"
#include "internal/daemon/settings.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

namespace {

constexpr int64_t kK = 1000;
constexpr int64_t kUnits[] = {kK * kK * kK * kK, kK * kK * kK, kK * kK, kK};
constexpr char kUnitNames[] = {'T', 'G', 'M', 'K'};

int64_t unitOf(char c) {
  switch (c) {
    case 'k': case 'K': return kUnits[3];
    case 'm': case 'M': return kUnits[2];
    case 'g': case 'G': return kUnits[1];
    case 't': case 'T': return kUnits[0];
    default: return 0;
  }
}

bool digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

corvane::Error sizeRead(int64_t& field, std::string_view text) {
  if (text.empty()) {
    field = 0;
    return {};
  }
  const auto refuse = [&] {
    return corvane::Error::Format("{} is not a size such as 500M, 20G or 1.5T", corvane::Quote(text));
  };
  // digits ["." digits] [unit] ["B"|"b"]
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  size_t i = 0;
  int64_t whole = 0, frac = 0;
  int fracDigits = 0;
  bool any = false, point = false;
  for (; i < text.size(); i++) {
    const char c = text[i];
    if (digit(c)) {
      any = true;
      const int d = c - '0';
      if (point) {
        // Digits past a picobyte of a terabyte change nothing.
        if (fracDigits == 12) continue;
        frac = frac * 10 + d;
        fracDigits++;
      } else {
        if (whole > (kMax - d) / 10) return refuse();
        whole = whole * 10 + d;
      }
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any || (point && fracDigits == 0)) return refuse();
  int64_t unit = 1;
  int unitDigits = 0;
  if (i < text.size() && unitOf(text[i]) != 0) unit = unitOf(text[i++]);
  for (int64_t u = unit; u > 1; u /= 10) unitDigits++;
  if (i < text.size() && (text[i] == 'B' || text[i] == 'b')) i++;
  if (i != text.size()) return refuse();
  if (whole > kMax / unit) return refuse();
  // The fraction in bytes, whole bytes only: frac / 10^fracDigits * unit.
  int64_t fracBytes = frac;
  for (int k = fracDigits; k < unitDigits; k++) fracBytes *= 10;
  for (int k = unitDigits; k < fracDigits; k++) fracBytes /= 10;
  if (whole * unit > kMax - fracBytes) return refuse();
  const int64_t bytes = whole * unit + fracBytes;
  field = bytes;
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
