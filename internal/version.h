// The build stamps and the version line ("v0.1.2 [release] 0a1b2c3
// 2025-01-02T03:04:05Z"). The build writes the version, the build mode, the
// commit and the build date into the program, and records the source
// revision and its time as the program's build information, which fill in
// an empty commit or date. Pure functions of constants; any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

struct Stamps {
  std::string commit;
  std::string date;
};

// The build information settings of the running program, in order
// ("vcs.revision", "vcs.time"); empty when the build recorded none.
using BuildSettings = std::vector<std::pair<std::string, std::string>>;
const BuildSettings& buildInfo();

// The commit and build date to show: the stamps, filled from the build
// information where empty; the commit cut to 12 characters.
Stamps buildStamps();
Stamps buildStampsFrom(std::string commit, std::string date, const BuildSettings* info);

// The version alone ("v0.1.2").
std::string_view VersionNumber();
// The full source revision of the build information, else the commit stamp.
std::string SourceRevision();

// The version, the mode in brackets, then the commit and the date when set.
std::string VersionString();
std::string versionLine(std::string_view version, std::string_view mode, const Stamps& s);

// The build mode stamp ("release" for a release build).
std::string_view BuildMode();
// Whether a build mode marks a release build: "release" in any letter case.
bool IsReleaseMode(std::string_view mode);

}  // namespace vantrel
