// The layer's behaviour that only Windows shows: drive and share roots,
// letter case, long paths, files held open by another program, names that
// are not valid UTF-16, and times from the attribute data.
#include <windows.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "corvane/fs.h"
#include "corvane/fs_testing.h"
#include "corvane/wide_win.h"

namespace corvane {
namespace {

TEST(PathWin, RootsAndCleaning) {
  struct Case {
    const char* in;
    size_t root;
    const char* clean;
  } cases[] = {
      {"C:\\", 3, "C:\\"},
      {"c:/data/logs/", 3, "c:\\data\\logs"},
      {"C:\\DATA\\.\\Logs\\\\", 3, "C:\\DATA\\Logs"},
      {"C:\\..\\x", 3, "C:\\x"},
      {"C:", 2, "C:"},
      {"C:a\\..\\..\\b", 2, "C:..\\b"},
      {"\\\\server\\share", 14, "\\\\server\\share"},
      {"//server/share/a/../b/", 15, "\\\\server\\share\\b"},
      {"\\\\?\\C:\\x\\", 7, "\\\\?\\C:\\x"},
      {"\\x/y", 1, "\\x\\y"},
      {"a/b", 0, "a\\b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathRootLength(c.in), c.root) << c.in;
    EXPECT_EQ(PathClean(c.in), c.clean) << c.in;
  }
  EXPECT_EQ(PathBase("C:\\"), "C:\\");
  EXPECT_EQ(PathBase("C:\\data\\logs\\"), "logs");
  EXPECT_EQ(PathJoin("C:\\", "x"), "C:\\x");
  EXPECT_TRUE(PathSame("c:\\data\\logs", "C:\\DATA\\Logs"));
  EXPECT_TRUE(PathSame("C:\\Straße", "c:\\STRASSE") == false);  // ordinal: no expansion
  EXPECT_TRUE(PathSame("C:\\Ärger", "c:\\äRGER"));
  EXPECT_FALSE(PathSame("C:\\data\\log", "C:\\data\\logs"));
}

TEST_F(FsDir, ResolveWritesTheStoredSpellingWhateverTheTyping) {
  mkdir("Data");
  mkdir("Data/Logs");
  auto stored = PathResolve(at("Data/Logs"));
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_GE(stored->size(), 3u);
  EXPECT_TRUE(stored->ends_with("\\Data\\Logs")) << *stored;
  EXPECT_EQ((*stored)[1], ':');
  EXPECT_TRUE(std::isupper(static_cast<unsigned char>((*stored)[0]))) << *stored;
  EXPECT_EQ(stored->find('/'), std::string::npos);
  EXPECT_FALSE(stored->starts_with("\\\\?\\"));

  // The same directory typed with the other slash, another letter case, a
  // lower-case drive letter and a trailing separator.
  std::string typed = dir + "/data/LOGS/";
  typed[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(typed[0])));
  for (char& c : typed) {
    if (c == '\\') c = '/';
  }
  auto again = PathResolve(typed);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(*again, *stored);
  EXPECT_EQ(ErrnoOf(PathResolve(at("Data/missing")).error()), ENOENT);
}

TEST_F(FsDir, PathsLongerThan260CharactersAreMadeListedAndRemoved) {
  // Made one component at a time by handle, then reached by whole path.
  const std::string part(60, 'p');
  std::vector<DirHandle> chain;
  auto top = DirHandle::Open(dir);
  ASSERT_TRUE(top);
  chain.push_back(std::move(*top));
  std::string deep = dir;
  for (int i = 0; i < 6; i++) {
    ASSERT_FALSE(MkdirAt(chain.back(), part, 0755, part));
    auto next = chain.back().OpenAt(part);
    ASSERT_TRUE(next) << next.error().text();
    chain.push_back(std::move(*next));
    deep = PathJoin(deep, part);
  }
  ASSERT_GT(deep.size(), 300u);
  const std::string file = PathJoin(deep, "f.txt");
  write(file.substr(dir.size() + 1), "long");

  auto st = PathStat(file);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->size, 4);
  {
    // Closed before the removals: where the system removes a name only when
    // its last handle closes (wine), an open handle keeps its parent full.
    auto opened = DirHandle::Open(deep);
    ASSERT_TRUE(opened) << opened.error().text();
  }
  std::string names;
  std::vector<DirEntryName> kinds;
  ASSERT_FALSE(DirRead(deep, false, names, kinds));
  EXPECT_EQ(names, std::string("f.txt") + '\0');
  auto resolved = PathResolve(deep);
  ASSERT_TRUE(resolved) << resolved.error().text();
  EXPECT_TRUE(resolved->ends_with(part + "\\" + part)) << *resolved;

  EXPECT_FALSE(UnlinkAt(chain.back(), "f.txt", file));
  for (size_t i = chain.size() - 1; i > 0; i--) {
    chain.pop_back();
    Error e = RmdirAt(chain.back(), part, part);
    EXPECT_FALSE(e) << e.text();
  }
  EXPECT_FALSE(exists(part));
}

TEST_F(FsDir, AFileHeldOpenIsAFailureNamedNotACrash) {
  write("held", "x");
  auto w = Widen(at("held"));
  ASSERT_TRUE(w);
  // Another program's handle that shares nothing, deletion included.
  HANDLE other = CreateFileW(w->c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  auto h = DirHandle::Open(dir);
  ASSERT_TRUE(h);
  Error held = UnlinkAt(*h, "held", at("held"));
  ASSERT_TRUE(held);
  EXPECT_EQ(ErrnoOf(held), EBUSY) << held.text();
  EXPECT_EQ(WinErrorOf(held), static_cast<unsigned long>(ERROR_SHARING_VIOLATION));
  EXPECT_TRUE(held.text().starts_with("remove " + at("held") + ": ")) << held.text();
  Error moved = RenameNoReplaceAt(*h, "held", *h, "moved", "held", "moved");
  EXPECT_EQ(ErrnoOf(moved), EBUSY) << moved.text();
  EXPECT_TRUE(exists("held"));
  EXPECT_FALSE(exists("moved"));
  CloseHandle(other);
  EXPECT_FALSE(UnlinkAt(*h, "held", at("held")));
  EXPECT_FALSE(exists("held"));
}

// "f::$DATA" names the file's own data: opened as a name, it would remove
// the file "f".
TEST_F(FsDir, HandleCallsRefuseStreamNames) {
  write("f", "x");
  auto h = DirHandle::Open(dir);
  ASSERT_TRUE(h);
  for (const char* name : {"f::$DATA", "f:s"}) {
    EXPECT_EQ(ErrnoOf(UnlinkAt(*h, name, name)), EINVAL) << name;
    EXPECT_EQ(ErrnoOf(RenameNoReplaceAt(*h, name, *h, "g", name, "g")), EINVAL) << name;
  }
  EXPECT_TRUE(exists("f"));
  EXPECT_FALSE(exists("g"));
}

TEST_F(FsDir, ANameThatIsNotValidUtf16IsListedAndActedOn) {
  const std::wstring bad = L"bad\xD800name";
  auto wdir = Widen(dir);
  ASSERT_TRUE(wdir);
  HANDLE f = CreateFileW((*wdir + L"\\" + bad).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  // Wine keeps names as UTF-8 on the host's file system and cannot store
  // this one; Windows can.
  if (f == INVALID_HANDLE_VALUE) GTEST_SKIP() << "this system cannot make the name (error " << GetLastError() << ")";
  CloseHandle(f);
  std::string names;
  std::vector<DirEntryName> kinds;
  ASSERT_FALSE(DirRead(dir, false, names, kinds));
  ASSERT_EQ(kinds.size(), 1u);
  const std::string name(names.data());
  EXPECT_TRUE(HasLoneSurrogate(name));
  EXPECT_EQ(name, Narrow(bad));
  auto h = DirHandle::Open(dir);
  ASSERT_TRUE(h);
  auto st = StatAt(*h, name, name);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(st->IsRegular());
  EXPECT_FALSE(UnlinkAt(*h, name, name));
  names.clear();
  kinds.clear();
  ASSERT_FALSE(DirRead(dir, false, names, kinds));
  EXPECT_TRUE(kinds.empty());
}

TEST_F(FsDir, TimesComeFromTheAttributeData) {
  write("f", "");
  auto w = Widen(at("f"));
  ASSERT_TRUE(w);
  HANDLE f = CreateFileW(w->c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // 2020-01-02 03:04:05.5 UTC and one day later, as 100 ns since 1601.
  const uint64_t access = (1577934245ULL + 11644473600ULL) * 10000000ULL + 5000000ULL;
  const uint64_t write = access + 86400ULL * 10000000ULL;
  const FILETIME at{static_cast<DWORD>(access), static_cast<DWORD>(access >> 32)};
  const FILETIME wt{static_cast<DWORD>(write), static_cast<DWORD>(write >> 32)};
  ASSERT_TRUE(SetFileTime(f, nullptr, &at, &wt));
  CloseHandle(f);
  auto st = PathStat(this->at("f"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->atime.UnixNano(), 1577934245'500000000LL);
  EXPECT_EQ(st->mtime.UnixNano(), (1577934245LL + 86400) * 1000000000LL + 500000000LL);
}

}  // namespace
}  // namespace corvane
