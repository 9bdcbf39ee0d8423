// The panel's token: its shape, the file the first start makes and later
// starts reuse, and the refusals of a file that is not safe to use.

#include "internal/daemon/daemon_token.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "corvane/env_testing.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;

struct tempDir : corvane::testing::ScratchDir {
  tempDir() : ScratchDir("vantrel-token-") {}
};

TEST(tokenNew, FortyThreeCharactersOfBase64urlEachTimeAnother) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string t = tokenNew();
    // 32 bytes are 256 bits: 42 characters of six bits carry 252, and a 43rd carries the last
    // four.
    EXPECT_EQ(t.size(), 43u);
    EXPECT_FALSE(tokenShapeCheck(t)) << t;
    seen.insert(t);
  }
  // The set drops duplicates, so one repeated token would leave fewer than 8.
  EXPECT_EQ(seen.size(), 8u);
}

TEST(tokenResolve, TheConfiguredOneWinsAndABadShapeIsRefusedWithoutShowingIt) {
  tempDir tmp;
  const std::string configured(40, 'k');
  EXPECT_EQ(tokenResolve(configured, tmp.path.string()).value(), configured);
  EXPECT_FALSE(fs::exists(tmp.path / "panel-token")) << "a configured token makes no file";
  // The first is one short of the minimum of 32; the others are long enough but hold a forbidden
  // character. The trailing space counts because a configured token is not trimmed, unlike a
  // file's text.
  for (const std::string& bad : {std::string(31, 'k'), std::string(40, 'k') + "&x=1", std::string(40, 'k') + " "}) {
    auto r = tokenResolve(bad, tmp.path.string());
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text().find(bad), std::string::npos);
    EXPECT_TRUE(r.error().text().starts_with("VANTREL_PANEL_TOKEN is not a token")) << r.error().text();
  }
}

TEST(tokenResolve, TheFirstStartMakesTheFileAndLaterStartsReuseIt) {
  tempDir tmp;
  // Neither level exists yet, so the first start has to make both directories.
  const std::string dir = (tmp.path / "state" / "vantrel").string();
  auto first = tokenResolve("", dir);
  ASSERT_TRUE(first) << first.error().text();
  auto again = tokenResolve("", dir);
  ASSERT_TRUE(again) << again.error().text();
  // The first call returns the token it generated, the second what it read back, so equality also
  // shows that the file's closing newline is trimmed.
  EXPECT_EQ(*first, *again);
  std::ifstream in(fs::path(dir) / "panel-token");
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, *first);
#ifndef _WIN32
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(fs::path(dir) / "panel-token").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A file with no token in it is refused, not replaced.
  { std::ofstream(fs::path(dir) / "panel-token", std::ios::trunc) << "\n"; }
  // Truncating keeps the mode at 0600, so the file is still read; its newline trims to nothing and
  // the shape check fails.
  auto empty = tokenResolve("", dir);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().text().find("holds no token") != std::string::npos) << empty.error().text();
}

}  // namespace
}  // namespace vantrel::daemon
