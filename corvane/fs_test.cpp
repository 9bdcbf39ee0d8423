#include "corvane/fs.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(PathClean, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},          {"a/b", "a/b"},       {"a//b/", "a/b"},
      {"/a/./b/.", "/a/b"}, {"a/../b", "b"},   {"/../x", "/x"},      {"../a/..", ".."},
      {"a/b/../../..", ".."}, {"./", "."},     {"/a/b/../c//", "/a/c"}, {"..//../x", "../../x"},
  };
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), c.want) << "'" << c.in << "'";
}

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

TEST(PathRel, LexicalAndRefusals) {
  struct Case {
    const char* base;
    const char* targ;
    const char* want;  // nullptr: an error
  } cases[] = {
      {"/r", "/r/a/b", "a/b"}, {"/r", "/r", "."},     {"/r/a", "/r/b", "../b"},
      {"/", "/x", "x"},        {"a", "a/b/", "b"},    {"/r", "r/x", nullptr},
      {"../x", "a", nullptr},
  };
  for (const auto& c : cases) {
    auto got = PathRel(c.base, c.targ);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << " " << c.targ;
    } else {
      ASSERT_TRUE(got) << c.base << " " << c.targ;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(PathJoin("/r/", "a/./b"), "/r/a/b");
  EXPECT_EQ(PathBase("/r/a.txt"), "a.txt");
  EXPECT_EQ(PathBase("/r/dir/"), "dir");
  EXPECT_EQ(PathBase("/"), "/");
}

class FsDir : public ::testing::Test {
 protected:
  FsDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-fs-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  }
  ~FsDir() override { std::filesystem::remove_all(dir); }
  void write(const std::string& rel, const std::string& s) { std::ofstream(dir + "/" + rel) << s; }
  std::string dir;
};

TEST_F(FsDir, StatAndModeText) {
  write("f", "12345");
  ::chmod((dir + "/f").c_str(), 0640);
  ::symlink("f", (dir + "/l").c_str());
  auto f = PathLstat(dir + "/f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->name, "f");
  EXPECT_EQ(f->ModeText(), "-rw-r-----");
  auto l = PathLstat(dir + "/l");
  ASSERT_TRUE(l);
  EXPECT_TRUE(l->IsSymlink());
  EXPECT_EQ(l->ModeText().substr(0, 1), "L");
  auto followed = PathStat(dir + "/l");
  ASSERT_TRUE(followed);
  EXPECT_TRUE(followed->IsRegular());
  auto d = PathStat(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ModeText()[0], 'd');
  auto missing = PathStat(dir + "/missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_EQ(missing.error().text(), "stat " + dir + "/missing: no such file or directory");
}

TEST_F(FsDir, HandleCallsActOnOneComponentWithoutFollowing) {
  write("a", "A");
  write("b", "B");
  ::mkdir((dir + "/d").c_str(), 0755);
  ::symlink(dir.c_str(), (dir + "/up").c_str());
  auto h = DirHandle::Open(dir);
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->OpenAt("up"));       // a link is not a directory here
  EXPECT_FALSE(h->OpenAt("d/../d"));   // one component only
  EXPECT_FALSE(h->OpenAt(".."));
  ASSERT_TRUE(h->OpenAt("d"));

  Error e = RenameNoReplaceAt(*h, "a", *h, "b", "a", "b");
  EXPECT_EQ(ErrnoOf(e), EEXIST);
  EXPECT_EQ(e.text(), "rename a b: file exists");
  EXPECT_FALSE(RenameNoReplaceAt(*h, "a", *h, "c", "a", "c"));

  EmptyAnswer empty = DirEmptyAt(*h, "d", "d");
  EXPECT_TRUE(empty.opened && empty.empty && empty.read == 0 && empty.err.ok());
  write("d/.hidden", "");
  empty = DirEmptyAt(*h, "d", "d");
  EXPECT_FALSE(empty.empty);
  EXPECT_EQ(empty.read, 1);
  empty = DirEmptyAt(*h, "up", "up");
  EXPECT_FALSE(empty.opened);
  EXPECT_TRUE(empty.err);

  EXPECT_TRUE(RmdirAt(*h, "up", "up"));  // a link is no directory to remove
  EXPECT_FALSE(UnlinkAt(*h, "up", "up"));  // but it is removed as the link itself
  EXPECT_TRUE(std::filesystem::exists(dir + "/c"));
  EXPECT_EQ(ErrnoOf(MkdirAt(*h, "d", 0750, "d")), EEXIST);
}

TEST_F(FsDir, DirReadListsNamesAndKinds) {
  write("f", "");
  ::mkdir((dir + "/d").c_str(), 0755);
  ::symlink("f", (dir + "/l").c_str());
  std::string names;
  std::vector<DirEntryName> kinds;
  ASSERT_FALSE(DirRead(dir, false, names, kinds));
  std::map<std::string, FileKind> got;
  size_t off = 0;
  for (const auto& k : kinds) {
    std::string n(names.data() + off);
    off += n.size() + 1;
    got[n] = k.typed ? k.kind : PathLstat(dir + "/" + n)->kind;
  }
  EXPECT_EQ(got, (std::map<std::string, FileKind>{
                     {"f", FileKind::kRegular}, {"d", FileKind::kDir}, {"l", FileKind::kSymlink}}));
  // A link to a directory is read through only when asked to follow.
  ::symlink((dir + "/d").c_str(), (dir + "/ld").c_str());
  names.clear();
  kinds.clear();
  EXPECT_FALSE(DirRead(dir + "/ld", false, names, kinds));
  EXPECT_TRUE(DirRead(dir + "/ld", true, names, kinds));
}

}  // namespace
}  // namespace corvane
