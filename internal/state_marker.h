// The file that marks a directory as holding vantrel's own state (the
// store's data directory, the daemon's log spool). A sweep passes over a
// directory that holds it, as over an excluded one: nothing in it is ever
// archived or deleted, whichever job's tree it lies in and whichever daemon
// sweeps. Its text says so to whoever finds it.
//
// Threads: any; StateMarkWrite touches only the one file.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "corvane/error.h"

namespace vantrel {

inline constexpr std::string_view kStateMarker = ".vantrel-state";
inline constexpr std::string_view kStateMarkerText =
    "This directory holds vantrel's own state. vantrel's sweeps pass over it and never clean it.\n";

// Writes the marker into `dir` (a UTF-8 path) unless something of that name
// is there already (a link there is left alone, never written through).
inline corvane::Error StateMarkWrite(const std::string& dir) {
  const std::filesystem::path p =
      std::filesystem::path(std::u8string(dir.begin(), dir.end())) / std::string(kStateMarker);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(p, ec))) return {};
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << kStateMarkerText;
  out.close();
  if (!out) return corvane::Error::Format("write the state marker {}: cannot be written", dir);
  return {};
}

}  // namespace vantrel
