/*
 * Turns the constants of build_info into the strings the program shows or compares. The settings
 * the build recorded go into one list, built on first use; buildStamps hands it to
 * buildStampsFrom, which fills gaps in the stamps, and VersionString formats the result through
 * versionLine.
 */
#include "internal/version.h"

#include <cctype>

#include "internal/build_info.h"

namespace vantrel {

const BuildSettings& buildInfo() {
  // An empty constant adds no entry, so a key that is present has a value. The static is
  // initialized once even when threads race.
  static const BuildSettings settings = [] {
    BuildSettings s;
    if (!std::string_view(build_info::kVcsRevision).empty()) s.emplace_back("vcs.revision", build_info::kVcsRevision);
    if (!std::string_view(build_info::kVcsTime).empty()) s.emplace_back("vcs.time", build_info::kVcsTime);
    return s;
  }();
  return settings;
}

Stamps buildStampsFrom(std::string commit, std::string date, const BuildSettings* info) {
  if (info != nullptr) {
    for (const auto& [key, value] : *info) {
      if (commit.empty() && key == "vcs.revision") commit = value;
      if (date.empty() && key == "vcs.time") date = value;
    }
  }
  // Cut after the fill, so a revision taken from the settings is shortened as well: 40 characters
  // become 12.
  if (commit.size() > 12) commit.resize(12);
  return {std::move(commit), std::move(date)};
}

Stamps buildStamps() {
  const BuildSettings& info = buildInfo();
  return buildStampsFrom(build_info::kCommit, build_info::kBuildDate, info.empty() ? nullptr : &info);
}

std::string versionLine(std::string_view version, std::string_view mode, const Stamps& s) {
  std::string out(version);
  out += " [";
  out += mode;
  out += "]";
  if (!s.commit.empty()) out += " " + s.commit;
  if (!s.date.empty()) out += " " + s.date;
  return out;
}

std::string VersionString() { return versionLine(build_info::kVersion, build_info::kBuildMode, buildStamps()); }

std::string_view BuildMode() { return build_info::kBuildMode; }

std::string_view VersionNumber() { return build_info::kVersion; }

std::string SourceRevision() {
  for (const auto& [key, value] : buildInfo()) {
    if (key == "vcs.revision" && !value.empty()) return value;
  }
  return std::string(build_info::kCommit);
}

bool IsReleaseMode(std::string_view mode) {
  constexpr std::string_view kRelease = "release";
  if (mode.size() != kRelease.size()) return false;
  for (size_t i = 0; i < mode.size(); ++i) {
    // tolower takes EOF or a value that fits unsigned char, so a negative char must be cast first.
    if (std::tolower(static_cast<unsigned char>(mode[i])) != kRelease[i]) return false;
  }
  return true;
}

}  // namespace vantrel
