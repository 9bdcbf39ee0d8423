// The daemon's own state under a job: the log spool (named to the daemon)
// and a directory holding the state marker (the store's data) are passed
// over by every walk of a sweep, and a preview lists them.
#include "internal/daemon/sweep_own.h"

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/fs_testing.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/sweep.h"
#include "internal/daemon/sweep_testing.h"
#include "internal/state_marker.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;
using corvane::Duration;
using frandle::walk::testing::SetTimes;
using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;
using testing::Capture;
using testing::CaptureLogger;

constexpr int64_t kSec = 1000000000;
constexpr int64_t kDay = 86400 * kSec;

// A state directory as a user's is laid out: the daemon's spool (its lock,
// a segment and its offset), the store's data with its marker, and files of
// the user's own, every one 40 days old.
class OwnStateTest : public ::testing::Test {
 protected:
  OwnStateTest() {
    const int64_t now = testing::FileTimeNow();
    top = *corvane::PathResolve(t.path());
    state = testing::PathBelow(top, "state");
    for (const char* rel : {"vantrel/lock", "vantrel/0000010000000000.seg", "vantrel/0000010000000000.off",
                            "vantrel-store/store.db", "other/old.txt", "old.txt"}) {
      WriteFile(at(rel), "12345678");
      SetTimes(at(rel), now - 40 * kDay, now - 40 * kDay);
    }
    WriteFile(testing::PathBelow(at("vantrel-store"), std::string(kStateMarker)), std::string(kStateMarkerText));
    spool = at("vantrel");
    ownDirsSet({spool});
  }
  ~OwnStateTest() override { ownDirsSet({}); }

  std::string at(const std::string& rel) const { return testing::PathBelow(state, rel); }
  bool kept(const std::string& rel) const {
    std::error_code ec;
    return fs::exists(fs::symlink_status(corvane::FsPath(at(rel)), ec));
  }
  bool ownKept() const {
    return kept("vantrel/lock") && kept("vantrel/0000010000000000.seg") && kept("vantrel/0000010000000000.off") &&
           kept("vantrel-store/store.db") && kept(std::string("vantrel-store/") + std::string(kStateMarker));
  }

  Spec spec(const std::string& dir, int64_t keepUnder = 0) const {
    Spec s;
    s.Path = dir;
    s.DeleteAfter = Duration(keepUnder > 0 ? 100 * kDay : 30 * kDay);
    s.Period = Duration(3600 * kSec);
    s.Modtime = true;
    s.KeepUnder = keepUnder;
    return s;
  }

  TempDir t;
  std::string top, state, spool;
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
};

TEST_F(OwnStateTest, AJobOnTheStateDirectoryPassesOverTheSpoolAndTheStoresData) {
  // By age, and by the size cap, whose later walks must not enter either.
  struct Case {
    const char* name;
    int64_t keepUnder;
  } cases[] = {{"delete after", 0}, {"size cap", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto preview = sweepPreview(corvane::Stop(), spec(state, c.keepUnder));
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(preview->Passed.First, (std::set<std::string>{"vantrel", "vantrel-store"}));
    EXPECT_EQ(preview->Passed.Count, 2);
    EXPECT_EQ(preview->Deleted.First, (std::set<std::string>{"old.txt", "other/old.txt"}));

    auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(state, c.keepUnder));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(tally.Deleted, 2);
    EXPECT_EQ(tally.Seen, 2);  // nothing of the own directories is seen
    EXPECT_TRUE(ownKept());
    EXPECT_FALSE(kept("old.txt"));
    EXPECT_EQ(cap->withMessage("vantrel's own state, passed over").size(), c.keepUnder > 0 ? 4u : 2u);
    // The user's files again, for the next case.
    for (const char* rel : {"other/old.txt", "old.txt"}) {
      WriteFile(at(rel), "12345678");
      const int64_t now = testing::FileTimeNow();
      SetTimes(at(rel), now - 40 * kDay, now - 40 * kDay);
    }
  }
  const auto json = PreviewToJSON(*sweepPreview(corvane::Stop(), spec(state)));
  EXPECT_EQ(json["passed"]["count"], 2);
  EXPECT_EQ(json["passed"]["paths"], nlohmann::json::array({"vantrel", "vantrel-store"}));
}

TEST_F(OwnStateTest, AJobInsideOwnStateSweepsNothing) {
  // The spool itself, a directory below the store's marker, the spool
  // reached through a link: each resolves into own state.
  fs::create_directories(corvane::FsPath(at("vantrel-store/sub")));
  WriteFile(at("vantrel-store/sub/old.db"), "x");
  SetTimes(at("vantrel-store/sub/old.db"), testing::FileTimeNow() - 40 * kDay, testing::FileTimeNow() - 40 * kDay);
  const std::string link = testing::PathBelow(top, "to-spool");
  std::error_code ec;
  fs::create_directory_symlink(corvane::FsPath(spool), corvane::FsPath(link), ec);
  std::vector<std::string> dirs = {spool, at("vantrel-store"), at("vantrel-store/sub")};
  if (!ec) dirs.push_back(link);
  for (const std::string& dir : dirs) {
    SCOPED_TRACE(dir);
    const auto preview = sweepPreview(corvane::Stop(), spec(dir));
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(preview->Passed.First, (std::set<std::string>{"."}));
    EXPECT_EQ(preview->Deleted.Count, 0);
    auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(dir));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(tally.Seen, 0);
    EXPECT_TRUE(ownKept());
    EXPECT_TRUE(kept("vantrel-store/sub/old.db"));
  }
  const auto warned = cap->withMessage("the job's directory is vantrel's own state, nothing swept");
  ASSERT_EQ(warned.size(), dirs.size());
  EXPECT_EQ(warned[0].level, tressle::kWarn);
  EXPECT_FALSE(warned[0]["guidance"].empty());
}

#if !defined(_WIN32)
TEST_F(OwnStateTest, ALinkInTheJobToTheSpoolIsNotFollowed) {
  // The job holds a link to the spool and one to a spool's file; the
  // daemon is not told of the spool, so only the walk's rule keeps it.
  ownDirsSet({});
  const std::string job = testing::PathBelow(top, "job");
  fs::create_directories(job);
  fs::create_directory_symlink(spool, testing::PathBelow(job, "spool"));
  fs::create_symlink(at("vantrel/lock"), testing::PathBelow(job, "lock"));
  const auto preview = sweepPreview(corvane::Stop(), spec(job));
  ASSERT_TRUE(preview) << preview.error().text();
  EXPECT_EQ(preview->Deleted.Count, 0);
  auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(job));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(tally.Deleted, 0);
  EXPECT_TRUE(ownKept());
  EXPECT_TRUE(fs::is_symlink(testing::PathBelow(job, "spool")));
}
#endif

TEST(ownState, NamesTheGivenDirectoriesAndWhatLiesInThem) {
  TempDir t;
  const std::string top = *corvane::PathResolve(t.path());
  const std::string own = testing::PathBelow(top, "own");
  fs::create_directories(corvane::FsPath(testing::PathBelow(own, "in")));
  fs::create_directories(corvane::FsPath(testing::PathBelow(top, "owner")));
  const ownState s = ownState::resolve({own, testing::PathBelow(top, "missing"), ""});
  EXPECT_EQ(s.rootHeld(own), own);
  EXPECT_EQ(s.rootHeld(testing::PathBelow(own, "in")), own);
  // A name that only begins like it is another directory.
  EXPECT_EQ(s.rootHeld(testing::PathBelow(top, "owner")), std::nullopt);
  EXPECT_EQ(s.rootHeld(top), std::nullopt);
  const auto info = corvane::PathLstat(own);
  ASSERT_TRUE(info);
  EXPECT_TRUE(s.named(own, *info));
  EXPECT_FALSE(s.named(testing::PathBelow(top, "owner"), *corvane::PathLstat(testing::PathBelow(top, "owner"))));
}

}  // namespace
}  // namespace vantrel::daemon
