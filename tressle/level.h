// Log levels: signed integers, a record is shown when its level is at or
// above a handler's minimum.
#pragma once

#include <string>

namespace tressle {

using Level = int;

inline constexpr Level kDump = -8;
inline constexpr Level kDebug = -4;
inline constexpr Level kInfo = 0;
inline constexpr Level kWarn = 4;
inline constexpr Level kError = 8;

// The standard name: "DEBUG", "INFO", "WARN", "ERROR" for -4, 0, 4, 8, and
// for any other level the nearest of those below it (DEBUG for anything
// negative) followed by the signed distance ("DEBUG-4" for -8, "INFO+2").
std::string StandardLevelName(Level l);
// As StandardLevelName, except that -8 is "DUMP".
std::string LevelName(Level l);

}  // namespace tressle
