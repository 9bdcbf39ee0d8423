// The logging flags of the command line and their option.
#include <unistd.h>

#include <cctype>
#include <cstdlib>

#include "corvane/strconv.h"
#include "tressle/tressle.h"

namespace tressle {

// Registers the two logging flags and returns an option that copies their values into a config,
// ending the process with status 2 when the level name, matched in any letter case, is unknown.
bool levelByName(std::string_view name, Level& out) {
  std::string up(name);
  // toupper is undefined for negative values, so bytes above 127 pass through unsigned char first.
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (up == "ERROR") out = kError;
  else if (up == "WARN" || up == "WARNING") out = kWarn;
  else if (up == "INFO") out = kInfo;
  else if (up == "DEBUG") out = kDebug;
  else if (up == "DUMP") out = kDump;
  else return false;
  return true;
}

void fatalFlag(std::string_view value, std::string_view flag, std::string_view reason) {
  std::string line = "invalid value ";
  corvane::AppendQuoted(line, value);
  line += " for flag --";
  line += flag;
  line += ": ";
  line += reason;
  line += "\n";
  [[maybe_unused]] const auto n = ::write(2, line.data(), line.size());
  std::exit(2);
}

namespace {

constexpr std::string_view kLevelNames = "error, warn, info, debug or dump";

}  // namespace

Option RegisterFlags(FlagSet& fs) {
  auto level = fs.String("loglevel", "", "log level: " + std::string(kLevelNames));
  auto noColor = fs.Bool("no-color", false, "disable colors");
  // Reads the flags when the option is applied, not at registration; an empty level or an unset
  // no-color leaves the config's own value.
  return [level, noColor](config& c) {
    if (!level->empty()) {
      Level l = kInfo;
      if (!levelByName(*level, l)) {
        fatalFlag(*level, "loglevel", "unknown log level; use " + std::string(kLevelNames));
      }
      c.level = l;
    }
    if (*noColor) c.colors = false;
  };
}

}  // namespace tressle
