// The layer's behaviour that needs POSIX: permission bits, symbolic links
// made by the test, and the limit on open files.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "corvane/fs.h"
#include "corvane/fs_testing.h"

namespace corvane {
namespace {

TEST(FileLimitRaise, SoftLimitReachesTheHardLimit) {
  struct rlimit saved;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 64) GTEST_SKIP() << "hard limit too low";
  struct rlimit low = saved;
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = FileLimitRaise();
  struct rlimit now;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, static_cast<uint64_t>(now.rlim_cur));
  if (saved.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, 64u);
  // Already at the hard limit: nothing to change.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &now), 0);
  auto again = FileLimitRaise();
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, static_cast<uint64_t>(now.rlim_cur));
}

TEST_F(FsDir, StatAndModeText) {
  write("f", "12345");
  ::chmod((dir + "/f").c_str(), 0640);
  ::symlink("f", (dir + "/l").c_str());
  auto f = PathLstat(dir + "/f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ModeText(), "-rw-r-----");
  auto l = PathLstat(dir + "/l");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_EQ(l->ModeText().substr(0, 1), "L");
  auto followed = PathStat(dir + "/l");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->IsRegular());
  auto missing = PathStat(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat " + dir + "/missing: no such file or directory");
}

TEST_F(FsDir, LinksAreActedOnNotFollowed) {
  write("a", "A");
  write("b", "B");
  ::mkdir((dir + "/d").c_str(), 0755);
  ::symlink(dir.c_str(), (dir + "/up").c_str());
  auto h = DirHandle::Open(dir);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->OpenAt("up"));  // a link is not a directory here
  EXPECT_EQ(RenameNoReplaceAt(*h, "a", *h, "b", "a", "b").text(), "rename a b: file exists");

  EmptyAnswer empty = DirEmptyAt(*h, "up", "up");
  EXPECT_FALSE(empty.opened);
  EXPECT_TRUE(empty.err);

  EXPECT_TRUE(RmdirAt(*h, "up", "up"));    // a link is no directory to remove
  EXPECT_FALSE(UnlinkAt(*h, "up", "up"));  // but it is removed as the link itself
  EXPECT_TRUE(exists("a") && exists("b") && exists("d"));
}

TEST_F(FsDir, DirReadTypesLinksAndFollowsOnlyWhenAsked) {
  write("f", "");
  ::symlink("f", (dir + "/l").c_str());
  std::string names;
  std::vector<DirEntryName> kinds;
  ASSERT_FALSE(DirRead(dir, false, names, kinds));
  ASSERT_EQ(kinds.size(), 2u);
  std::map<std::string, FileKind> got;
  size_t off = 0;
  for (const auto& k : kinds) {
    std::string n(names.data() + off);
    off += n.size() + 1;
    got[n] = k.typed ? k.kind : PathLstat(dir + "/" + n)->kind;
  }
  EXPECT_EQ(got, (std::map<std::string, FileKind>{{"f", FileKind::kRegular}, {"l", FileKind::kSymlink}}));
  // A link to a directory is read through only when asked to follow.
  ::mkdir((dir + "/d").c_str(), 0755);
  ::symlink((dir + "/d").c_str(), (dir + "/ld").c_str());
  names.clear();
  kinds.clear();
  EXPECT_FALSE(DirRead(dir + "/ld", false, names, kinds));
  EXPECT_TRUE(DirRead(dir + "/ld", true, names, kinds));
}

}  // namespace
}  // namespace corvane
