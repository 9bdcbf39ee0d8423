/*
 * Checks the behaviour both platforms share, first with tables of pure path text, then on real
 * entries under the fixture's `dir`. A Result is true on success but an Error is true on failure,
 * so EXPECT_FALSE on a rename or a removal expects it to work. Error checks use the errno or the
 * start of the text, since the wording of the cause depends on the platform. The handle test is
 * one long sequence in which later steps rely on the entries earlier ones left.
 */
#include "corvane/fs.h"

#include <cerrno>
#include <map>

#include <gtest/gtest.h>

#include "corvane/fs_testing.h"

namespace corvane {
namespace {

// `p` with its slashes in the platform's form, so one table serves both.
std::string native(std::string p) {
  for (char& c : p) {
    if (c == '/') c = kPathSeparator;
  }
  return p;
}

TEST(PathClean, Lexical) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},          {"/", "/"},          {"a/b", "a/b"},       {"a//b/", "a/b"},
      {"/a/./b/.", "/a/b"}, {"a/../b", "b"},   {"/../x", "/x"},      {"../a/..", ".."},
      {"a/b/../../..", ".."}, {"./", "."},     {"/a/b/../c//", "/a/c"}, {"..//../x", "../../x"},
  };
  // In "a/b/../../.." the first two ".." pop b and a, and the third finds nothing to pop and
  // stays, giving "..". In "/../x" the root absorbs it instead.
  for (const auto& c : cases) EXPECT_EQ(PathClean(c.in), native(c.want)) << "'" << c.in << "'";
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
    // From "/r/a" to "/r/b" only "r" is shared, so one ".." climbs out of a and b follows. "../x"
    // cannot serve as base for "a", because the name of the directory to come back down into is
    // unknown.
    auto got = PathRel(c.base, c.targ);
    if (c.want == nullptr) {
      EXPECT_FALSE(got) << c.base << " " << c.targ;
    } else {
      ASSERT_TRUE(got) << c.base << " " << c.targ;
      EXPECT_EQ(*got, native(c.want));
    }
  }
  EXPECT_EQ(PathJoin("/r/", "a/./b"), native("/r/a/b"));
  EXPECT_EQ(PathBase("/r/a.txt"), "a.txt");
  EXPECT_EQ(PathBase("/r/dir/"), "dir");
  EXPECT_EQ(PathBase("/"), "/");
}

TEST_F(FsDir, StatOfAFileAndOfAMissingName) {
  write("f", "12345");
  auto f = PathLstat(at("f"));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->size, 5);
  EXPECT_EQ(f->name, "f");
  EXPECT_TRUE(f->IsRegular());
  EXPECT_EQ(f->ModeText()[0], '-');
  auto d = PathStat(dir);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->ModeText()[0], 'd');
  auto missing = PathStat(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(ErrnoOf(missing.error()), ENOENT);
  EXPECT_TRUE(missing.error().text().starts_with("stat " + at("missing") + ": ")) << missing.error().text();
}

TEST_F(FsDir, HandleCallsActOnOneComponent) {
  write("a", "A");
  write("b", "B");
  mkdir("d");
  auto h = DirHandle::Open(dir);
  ASSERT_TRUE(h) << h.error().text();
  // "d/../d" leads to a directory that exists, yet must be refused for being more than one
  // component.
  for (const char* name : {"d/../d", "..", ".", ""}) EXPECT_FALSE(h->OpenAt(name)) << "'" << name << "'";
  ASSERT_TRUE(h->OpenAt("d"));
  EXPECT_FALSE(h->OpenAt("a"));  // a file is no directory
  auto st = StatAt(*h, "a", "a");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->size, 1);

  // Renaming never replaces: both files keep their contents.
  Error e = RenameNoReplaceAt(*h, "a", *h, "b", "a", "b");
  EXPECT_EQ(ErrnoOf(e), EEXIST) << e.text();
  EXPECT_TRUE(e.text().starts_with("rename a b: ")) << e.text();
  EXPECT_EQ(StatAt(*h, "b", "b")->size, 1);
  EXPECT_TRUE(exists("a"));
  EXPECT_FALSE(RenameNoReplaceAt(*h, "a", *h, "c", "a", "c"));
  EXPECT_FALSE(exists("a"));
  EXPECT_TRUE(exists("c"));
  // Into another directory, by its handle.
  auto sub = h->OpenAt("d");
  ASSERT_TRUE(sub);
  EXPECT_FALSE(RenameNoReplaceAt(*h, "c", *sub, "c2", "c", "d/c2"));
  EXPECT_TRUE(exists("d/c2"));

  EmptyAnswer empty = DirEmptyAt(*h, "d", "d");
  // The file moved in as "c2" is the one name read.
  EXPECT_TRUE(empty.opened && !empty.empty && empty.read == 1 && empty.err.ok());
  EXPECT_FALSE(UnlinkAt(*sub, "c2", "d/c2"));
  EXPECT_FALSE(exists("d/c2"));
  // The same question after the removal must read to the end and find no name, which shows that
  // "." and ".." are not counted.
  empty = DirEmptyAt(*h, "d", "d");
  EXPECT_TRUE(empty.opened && empty.empty && empty.read == 0 && empty.err.ok());
  empty = DirEmptyAt(*h, "b", "b");
  EXPECT_FALSE(empty.opened);
  EXPECT_TRUE(empty.err);

  // A directory is no file to unlink, and a full one is not removed.
  write("d/.hidden", "");
  EXPECT_TRUE(UnlinkAt(*h, "d", "d"));
  // The dot file counts as content, so the directory must survive both removals.
  EXPECT_EQ(ErrnoOf(RmdirAt(*h, "d", "d")), ENOTEMPTY);
  EXPECT_TRUE(exists("d/.hidden"));
  EXPECT_TRUE(RmdirAt(*h, "b", "b"));  // nor is a file a directory
  EXPECT_TRUE(exists("b"));

  EXPECT_EQ(ErrnoOf(MkdirAt(*h, "d", 0750, "d")), EEXIST);
  EXPECT_FALSE(MkdirAt(*h, "e", 0750, "e"));
  EXPECT_FALSE(RmdirAt(*h, "e", "e"));
  EXPECT_FALSE(exists("e"));
}

TEST_F(FsDir, DirReadListsNamesAndKinds) {
  write("f", "");
  mkdir("d");
  std::string names;
  std::vector<DirEntryName> kinds;
  ASSERT_FALSE(DirRead(dir, false, names, kinds));
  std::map<std::string, FileKind> got;
  size_t off = 0;
  for (const auto& k : kinds) {
    // Each name ends at its NUL, so the next starts one byte past its length: with "f" first, the
    // second name is at offset 2.
    std::string n(names.data() + off);
    off += n.size() + 1;
    // Some file systems list no types; the entry itself is then asked, as any caller of DirRead
    // has to do.
    got[n] = k.typed ? k.kind : PathLstat(at(n))->kind;
  }
  EXPECT_EQ(got, (std::map<std::string, FileKind>{{"f", FileKind::kRegular}, {"d", FileKind::kDir}}));
  EXPECT_TRUE(DirRead(at("f"), false, names, kinds));  // a file is not listed
  EXPECT_TRUE(DirRead(at("missing"), false, names, kinds));
}

}  // namespace
}  // namespace corvane
