/*
 * Checks the layout of the version line, the filling of empty stamps, the test for release mode
 * and the line of the running build. The first three feed fixed inputs to the functions; the last
 * reads the constants built into the program, so the version it expects has to change with them.
 */
#include "internal/version.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Version, Line) {
  struct Case {
    const char* mode;
    Stamps stamps;
    const char* want;
  };
  const Case cases[] = {
      {"release", {"0a1b2c3", "2025-01-02T03:04:05Z"}, "v0.1.2 [release] 0a1b2c3 2025-01-02T03:04:05Z"},
      {"release", {"", ""}, "v0.1.2 [release]"},
      {"dev", {"", "2025-01-02T03:04:05Z"}, "v0.1.2 [dev] 2025-01-02T03:04:05Z"},
      {"dev", {"0a1b2c3", ""}, "v0.1.2 [dev] 0a1b2c3"},
  };
  for (const auto& c : cases) EXPECT_EQ(versionLine("v0.1.2", c.mode, c.stamps), c.want);
}

TEST(Version, StampsFallBackToBuildInformation) {
  // The list holds a key that matches nothing and a second revision, so the cases also show that
  // other keys are passed over and that the first revision wins.
  const BuildSettings info{{"vcs", "git"},
                           {"vcs.revision", "0123456789abcdef0123456789abcdef01234567"},
                           {"vcs.time", "2024-05-06T07:08:09Z"},
                           {"vcs.revision", "ffffffffffff"}};
  struct Case {
    const char* commit;
    const char* date;
    const BuildSettings* info;
    const char* want_commit;
    const char* want_date;
  };
  const Case cases[] = {
      {"", "", nullptr, "", ""},
      {"", "", &info, "0123456789ab", "2024-05-06T07:08:09Z"},  // 40 digits cut to 12
      {"0a1b2c3", "2025-01-02T03:04:05Z", &info, "0a1b2c3", "2025-01-02T03:04:05Z"},
      {"0a1b2c3", "", &info, "0a1b2c3", "2024-05-06T07:08:09Z"},
  };
  for (const auto& c : cases) {
    const Stamps s = buildStampsFrom(c.commit, c.date, c.info);
    EXPECT_EQ(s.commit, c.want_commit);
    EXPECT_EQ(s.date, c.want_date);
  }
  // With neither stamp nor build information the line has two words.
  EXPECT_EQ(versionLine("v0.1.2", "dev", buildStampsFrom("", "", nullptr)), "v0.1.2 [dev]");
}

TEST(Version, ReleaseModeIgnoresCase) {
  for (const char* m : {"release", "Release", "RELEASE"}) EXPECT_TRUE(IsReleaseMode(m)) << m;
  // The last two contain the word but differ from it in length, which is compared before the
  // letters.
  for (const char* m : {"dev", "", "releases", "pre-release"}) EXPECT_FALSE(IsReleaseMode(m)) << m;
}

TEST(Version, ThisBuildsLine) {
  const std::string line = VersionString();
  EXPECT_TRUE(line.starts_with("v0.1.2 [")) << line;
  EXPECT_NE(line.find(std::string("[") + std::string(BuildMode()) + "]"), std::string::npos);
  // At most 12 and not exactly 12, since a stamped commit may be shorter and an unset one is
  // empty.
  EXPECT_LE(buildStamps().commit.size(), 12u);
}

}  // namespace
}  // namespace vantrel
