#include "internal/daemon/sweep_fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "frandle/walk/walk_testing.h"

namespace vantrel::daemon {
namespace {

using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;

std::string_view PathBaseOf(std::string_view p) { return p.substr(p.rfind('/') + 1); }

// The number of descriptors this process holds open.
size_t openFiles() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().filename() != ".";
  return n;
}

bool exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

TEST(NameNumbered, KeepsTheExtension) {
  struct Case {
    const char* name;
    int n;
    const char* want;
  } cases[] = {
      {"b.txt", 1, "b.1.txt"}, {"b", 2, "b.2"}, {".rc", 3, ".rc.3"},
      {"a.tar.gz", 1, "a.tar.1.gz"}, {"x.", 4, "x.4."},
  };
  for (const auto& c : cases) EXPECT_EQ(nameNumbered(c.name, c.n), c.want) << c.name;
}

class BeneathTest : public ::testing::Test {
 protected:
  BeneathTest() {
    root = *corvane::PathResolve(t.path()) + "/job";
    outside = *corvane::PathResolve(t.path()) + "/outside";
    WriteFile(outside + "/x", "outside");
    WriteFile(root + "/f", "inside");
    WriteFile(root + "/d/g", "inside");
    ::symlink(outside.c_str(), (root + "/lnk").c_str());
    fs = std::make_unique<beneath>(*beneath::open(root));
  }
  ~BeneathTest() override { beneath::dropCache(); }

  TempDir t;
  std::string root, outside;
  std::unique_ptr<beneath> fs;
};

TEST_F(BeneathTest, ActionsRefuseALinkOnTheWay) {
  auto st = fs->lstat("lnk/x", root + "/lnk/x");
  ASSERT_FALSE(st);
  // A link where a directory is expected: "not a directory" on this platform.
  const int e = corvane::ErrnoOf(st.error());
  EXPECT_TRUE(e == ENOTDIR || e == ELOOP) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("open " + root + "/lnk: ")) << st.error().text();
  EXPECT_TRUE(fs->unlink("lnk/x", "x"));
  EXPECT_TRUE(fs->rmdir("lnk/x", "x"));
  EXPECT_TRUE(fs->empty("lnk/x", "x").err);
  EXPECT_TRUE(fs->mkdirAll("lnk/new/deeper", 0750));
  EXPECT_FALSE(fs->renameFree("f", "lnk/f"));
  EXPECT_FALSE(fs->renameFree("lnk/x", "moved"));
  EXPECT_TRUE(exists(outside + "/x"));
  EXPECT_FALSE(exists(outside + "/new"));
  EXPECT_FALSE(exists(outside + "/f"));
  EXPECT_TRUE(exists(root + "/f"));
  EXPECT_FALSE(exists(root + "/moved"));
  // The link itself is an entry of the job's directory: it is reported as a
  // link and removing it removes only the link.
  auto l = fs->lstat("lnk", root + "/lnk");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_TRUE(fs->rmdir("lnk", "lnk"));
  EXPECT_FALSE(fs->unlink("lnk", "lnk"));
  EXPECT_TRUE(exists(outside + "/x"));
}

TEST_F(BeneathTest, CachedParentIsNotRedirectedAndFreshThreadsRefuse) {
  ASSERT_TRUE(fs->lstat("d/g", "g"));  // caches d
  ASSERT_EQ(::rename((root + "/d").c_str(), (root + "/d.aside").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (root + "/d").c_str()), 0);
  WriteFile(outside + "/g", "outside");
  // This thread's handle still names the directory now called d.aside.
  EXPECT_FALSE(fs->unlink("d/g", "g"));
  EXPECT_FALSE(exists(root + "/d.aside/g"));
  EXPECT_TRUE(exists(outside + "/g"));
  // Another thread reaches "d" afresh and meets the link.
  std::thread([&] {
    EXPECT_TRUE(fs->unlink("d/g", "g"));
    beneath::dropCache();
  }).join();
  EXPECT_TRUE(exists(outside + "/g"));
}

TEST_F(BeneathTest, MkdirAllMakesMissingAncestorsAndRenameFreeNeverReplaces) {
  ASSERT_FALSE(fs->mkdirAll("archive/a/b", 0750));
  struct stat st;
  ASSERT_EQ(::stat((root + "/archive/a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  WriteFile(root + "/archive/a/b/f", "earlier");
  auto took = fs->renameFree("f", "archive/a/b/f");
  ASSERT_TRUE(took) << took.error().text();
  EXPECT_EQ(*took, "archive/a/b/f.1");
  EXPECT_FALSE(exists(root + "/f"));
  // A directory in the way is not replaced either.
  ASSERT_FALSE(fs->mkdirAll("archive/d/g", 0750));
  took = fs->renameFree("d/g", "archive/d");
  ASSERT_TRUE(took) << took.error().text();
  EXPECT_EQ(*took, "archive/d.1");
  EXPECT_TRUE(exists(root + "/archive/d/g"));
}

TEST_F(BeneathTest, CachedChainsAnswerForTheRightDirectory) {
  // Each file's size is unique, so a lookup through a wrong handle shows.
  const char* files[] = {"p/q/r/f", "p/q/g", "p/x/h", "p/q/r/s/i", "p/q/r/f", "o/j",
                         "p/q/g",   "f",     "p/q/r/s/i", "p/x/h", "p/q/r/f"};
  for (const char* f : files) WriteFile(root + "/" + f, std::string(std::strlen(f) * 3 + (f[0] == 'o'), 'z'));
  for (int pass = 0; pass < 2; pass++) {
    for (const char* f : files) {
      auto st = fs->lstat(f, f);
      ASSERT_TRUE(st) << f << ": " << st.error().text();
      EXPECT_EQ(st->size, static_cast<int64_t>(std::strlen(f) * 3 + (f[0] == 'o'))) << f;
      EXPECT_EQ(st->name, std::string(PathBaseOf(f)));
    }
  }
  // Moves between directories the chains hold and do not hold.
  ASSERT_TRUE(fs->renameFree("p/q/r/s/i", "p/x/i"));
  ASSERT_TRUE(fs->renameFree("p/x/i", "p/q/r/s/i"));
  ASSERT_TRUE(fs->renameFree("p/q/r/f", "o/f"));
  EXPECT_TRUE(exists(root + "/p/q/r/s/i"));
  EXPECT_TRUE(exists(root + "/o/f"));
  EXPECT_FALSE(exists(root + "/p/q/r/f"));
}

TEST_F(BeneathTest, DeepChainsKeepFewHandlesAndReopenOnlyTheSameDirectories) {
  std::string deep = "a1";
  for (int i = 2; i <= 40; i++) deep += "/a" + std::to_string(i);
  WriteFile(root + "/" + deep + "/f");
  WriteFile(root + "/a1/a2/g", "first");
  const size_t before = openFiles();
  ASSERT_TRUE(fs->lstat(deep + "/f", "f"));
  EXPECT_LE(openFiles(), before + 8);

  // The shallow levels were closed on the way down. A directory put in
  // place of one of them, holding the same names, is not taken for it.
  ASSERT_EQ(::rename((root + "/a1").c_str(), (root + "/a1.aside").c_str()), 0);
  WriteFile(root + "/a1/a2/g", "impostor");
  auto st = fs->lstat("a1/a2/g", "g");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + root + "/a1: the directory was moved or replaced during the sweep");
  EXPECT_TRUE(fs->unlink("a1/a2/g", "g"));
  EXPECT_TRUE(exists(root + "/a1/a2/g"));

  // Nor is a link to it.
  std::filesystem::remove_all(root + "/a1");
  ASSERT_EQ(::symlink((root + "/a1.aside").c_str(), (root + "/a1").c_str()), 0);
  EXPECT_TRUE(fs->unlink("a1/a2/g", "g"));
  EXPECT_TRUE(exists(root + "/a1.aside/a2/g"));

  // Put back, the same directories answer again, at any depth.
  ASSERT_EQ(::unlink((root + "/a1").c_str()), 0);
  ASSERT_EQ(::rename((root + "/a1.aside").c_str(), (root + "/a1").c_str()), 0);
  st = fs->lstat("a1/a2/g", "g");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->size, 5);
  ASSERT_TRUE(fs->lstat(deep + "/f", "f"));
  EXPECT_FALSE(fs->unlink("a1/a2/g", "g"));
  EXPECT_FALSE(exists(root + "/a1/a2/g"));
  EXPECT_LE(openFiles(), before + 16);
}

}  // namespace
}  // namespace vantrel::daemon
