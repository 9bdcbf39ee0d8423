// Jobs inside jobs: each file belongs to the innermost job whose directory
// holds it, so an outer job passes over an inner job's directory in every
// walk (by age, into and in its archive, and the size cap's), and a preview
// lists the inner job by its directory as shown. And the directories no job
// may clean: a sweep of one touches nothing.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/env_testing.h"
#include "corvane/fs_testing.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/sweep.h"
#include "internal/daemon/sweep_own.h"
#include "internal/daemon/sweep_refuse.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;
using corvane::Duration;
using frandle::walk::testing::SetTimes;
using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;
using testing::Capture;
using testing::CaptureLogger;

#if defined(_WIN32)
constexpr const char* kHomeVar = "USERPROFILE";
#else
constexpr const char* kHomeVar = "HOME";
#endif

// The display form of `rel` below the home directory ('/'-separated).
std::string shown(std::string rel) {
  std::replace(rel.begin(), rel.end(), '/', corvane::kPathSeparator);
  return "~" + std::string(1, corvane::kPathSeparator) + rel;
}

constexpr int64_t kSec = 1000000000;
constexpr int64_t kDay = 86400 * kSec;

// ~/data is the outer job; ~/data/tmp an inner one, and ~/data/archive/held
// one stored before jobs in archives were refused. Every file is 40 days
// old, every directory too.
class NestedJobsTest : public ::testing::Test {
 protected:
  NestedJobsTest() : top(*corvane::PathResolve(t.path())), home(kHomeVar, top) {
    outer = testing::PathBelow(top, "data");
    inner = at("tmp");
    held = at("archive/held");
    lay();
    for (const std::string& j : {outer, inner, held}) jobDirAdd(j);
  }
  ~NestedJobsTest() override {
    for (const std::string& j : {outer, inner, held}) jobDirDrop(j);
  }

  void lay() const {
    const int64_t old = testing::FileTimeNow() - 40 * kDay;
    for (const char* rel : {"old.txt", "tmp/old.txt", "tmp/sub/old.log", "archive/held/old.txt"}) {
      WriteFile(at(rel), "12345678");
      SetTimes(at(rel), old, old);
    }
    fs::create_directories(corvane::FsPath(at("tmp/empty")));
    for (const char* rel : {"tmp/empty", "tmp/sub", "tmp", "archive/held", "archive"}) SetTimes(at(rel), old, old);
  }
  std::string at(const std::string& rel) const { return testing::PathBelow(outer, rel); }
  bool kept(const std::string& rel) const { return fs::exists(corvane::FsPath(at(rel))); }
  bool innerKept() const {
    return kept("tmp/old.txt") && kept("tmp/sub/old.log") && kept("tmp/empty") && kept("archive/held/old.txt");
  }

  static Spec spec(const std::string& dir, int64_t archiveDays = 0, int64_t keepUnder = 0) {
    Spec s;
    s.Path = dir;
    s.ArchiveAfter = Duration(archiveDays * kDay);
    s.DeleteAfter = Duration((keepUnder > 0 ? 100 : 30) * kDay);
    s.Period = Duration(3600 * kSec);
    s.Modtime = true;
    s.KeepUnder = keepUnder;
    return s;
  }

  TempDir t;
  std::string top;
  corvane::testing::EnvScoped home;
  std::string outer, inner, held;
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
};

TEST_F(NestedJobsTest, AnOuterJobLeavesTheInnerJobsFilesInEveryWalk) {
  struct Case {
    const char* name;
    int64_t archiveDays, keepUnder;
    int64_t archived;
    const char* deleted;
  } cases[] = {
      {"delete after", 0, 0, 0, "old.txt"},
      {"into the archive and in it", 10, 0, 1, "archive/old.txt"},
      {"size cap", 0, 1, 0, "old.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto preview = sweepPreview(corvane::Stop(), spec(outer, c.archiveDays, c.keepUnder));
    ASSERT_TRUE(preview) << preview.error().text();
    EXPECT_EQ(preview->Jobs.First, (std::set<std::string>{shown("data/archive/held"), shown("data/tmp")}));
    EXPECT_EQ(preview->Deleted.First, (std::set<std::string>{c.deleted}));
    EXPECT_EQ(preview->Dirs.Count, 0);
    EXPECT_EQ(preview->Passed.Count, 0);  // not taken for vantrel's own state

    auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(outer, c.archiveDays, c.keepUnder));
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(tally.Seen, 1);
    EXPECT_EQ(tally.Deleted, 1);
    EXPECT_EQ(tally.Archived, c.archived);
    EXPECT_EQ(tally.DirsRemoved, 0);
    EXPECT_FALSE(kept("old.txt"));
    EXPECT_TRUE(innerKept());
    EXPECT_FALSE(kept("archive/tmp")) << "nothing of the inner job was moved";
    lay();
  }
  const auto json = PreviewToJSON(*sweepPreview(corvane::Stop(), spec(outer)));
  EXPECT_EQ(json["jobs"]["count"], 2);
  EXPECT_EQ(json["jobs"]["paths"], nlohmann::json::array({shown("data/archive/held"), shown("data/tmp")}));
  EXPECT_FALSE(cap->withMessage("another job's directory, passed over").empty());
}

TEST_F(NestedJobsTest, TheInnerJobSweepsItsOwnAndAnOuterJobIsNoneOfItsBusiness) {
  auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(inner));
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(tally.Deleted, 2);
  EXPECT_FALSE(kept("tmp/old.txt"));
  EXPECT_TRUE(kept("old.txt"));
  // Once the inner job is gone, the outer job's next sweep takes its files.
  jobDirDrop(inner);
  auto [again, err2] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(outer));
  jobDirAdd(inner);
  ASSERT_TRUE(err2.ok()) << err2.text();
  EXPECT_FALSE(kept("tmp/sub/old.log"));
  EXPECT_TRUE(kept("archive/held/old.txt"));
}

TEST_F(NestedJobsTest, AnArchiveThatIsAnotherJobsDirectoryFailsTheSweepTouchingNothing) {
  // Stored before jobs in archives were refused: ~/data/archive is a job.
  const std::string archive = at("archive");
  jobDirAdd(archive);
  auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(outer, 10));
  jobDirDrop(archive);
  EXPECT_EQ(err.text(), "nothing swept: the archive " + archive +
                            " is another job's directory or vantrel's own state");
  EXPECT_EQ(tally.Seen, 0);
  EXPECT_TRUE(kept("old.txt"));
  EXPECT_TRUE(innerKept());
}

#if !defined(_WIN32)
TEST_F(NestedJobsTest, ASweepOfARefusedDirectorySweepsNothing) {
  // A stored job on a link that leads into /etc, or on the home directory:
  // the preview (which would list what a sweep deletes) fails naming why.
  const std::string link = testing::PathBelow(top, "to-etc");
  fs::create_directory_symlink("/etc", link);
  struct Case {
    std::string dir, err;
  } cases[] = {
      {link, "refusing to clean a system directory: /etc lies in /etc"},
      {top, "refusing to clean the home directory itself: " + top + "; add a directory in it, such as ~/Downloads"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const auto preview = sweepPreview(corvane::Stop(), spec(c.dir));
    ASSERT_FALSE(preview);
    EXPECT_EQ(preview.error().text(), c.err);
  }
  auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), spec(top));
  EXPECT_EQ(err.text(), cases[1].err);
  EXPECT_EQ(tally.Seen, 0);
  EXPECT_TRUE(kept("old.txt"));
}

TEST(systemTreeOf, TheSystemsOwnTreesAndWhatLiesInThem) {
  struct Case {
    const char* path;
    std::optional<std::string> tree;
  } cases[] = {
      {"/etc", "/etc"},           {"/etc/ssh", "/etc"},           {"/bin", "/bin"},
      {"/boot/efi", "/boot"},     {"/dev/shm", "/dev"},           {"/proc/1", "/proc"},
      {"/sbin", "/sbin"},         {"/sys/kernel", "/sys"},        {"/usr/local/share", "/usr"},
      {"/lib", "/lib"},           {"/lib64/x", "/lib64"},         {"/libx32", "/libx32"},
      {"/var/lib", "/var/lib"},   {"/var/lib/vantrel", "/var/lib"},
      {"/var/log", std::nullopt}, {"/var", std::nullopt},         {"/etcetera", std::nullopt},
      {"/usrdata", std::nullopt}, {"/home/me/etc", std::nullopt}, {"/srv/usr", std::nullopt},
      {"/tmp", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(systemTreeOf(c.path), c.tree) << c.path;
}
#endif

}  // namespace
}  // namespace vantrel::daemon
