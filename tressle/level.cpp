/*
 * Names a level by picking a base from ranges tested in ascending order and appending the signed
 * distance to it.
 */
#include "tressle/level.h"

namespace tressle {

namespace {
std::string Named(const char* base, int delta) {
  std::string s = base;
  if (delta == 0) return s;
  s.push_back(delta > 0 ? '+' : '-');
  s += std::to_string(delta > 0 ? delta : -delta);
  return s;
}
}  // namespace

std::string StandardLevelName(Level l) {
  // For -1 the distance is -1 - (-4) = 3, giving "DEBUG+3".
  if (l < kInfo) return Named("DEBUG", l - kDebug);
  if (l < kWarn) return Named("INFO", l - kInfo);
  if (l < kError) return Named("WARN", l - kWarn);
  return Named("ERROR", l - kError);
}

std::string LevelName(Level l) { return l == kDump ? "DUMP" : StandardLevelName(l); }

}  // namespace tressle
