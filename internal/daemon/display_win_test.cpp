// Directory paths as only Windows shows them: either slash and any letter
// case naming one directory, drive roots, the profile directory shown as
// "~", paths past 260 characters and names that are not valid UTF-16.
#include <windows.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "corvane/fs.h"
#include "corvane/wide_win.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/display.h"

namespace vantrel::daemon {
namespace {

// Sets an environment variable for the life of the object.
class envSet {
 public:
  envSet(const wchar_t* name, const std::wstring& value) : name_(name) {
    if (const wchar_t* v = _wgetenv(name)) old_ = v;
    _wputenv_s(name, value.c_str());
  }
  ~envSet() { _wputenv_s(name_, old_ ? old_->c_str() : L""); }

 private:
  const wchar_t* name_;
  std::optional<std::wstring> old_;
};

// `s` with its letters' case swapped and its backslashes turned into slashes:
// the same directory as typed by someone else.
std::string retyped(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
    else if (std::islower(static_cast<unsigned char>(c))) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    else if (std::isupper(static_cast<unsigned char>(c))) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return s + "/";
}

class WinPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = *corvane::PathResolve(tmp.path());
    std::filesystem::create_directories(tmp / "Data/Logs");
    std::filesystem::create_directories(tmp / "Me/Downloads");
    std::filesystem::create_directories(tmp / "Meat");
  }
  frandle::walk::testing::TempDir tmp;
  std::string root;  // the scratch directory's matched form
};

TEST_F(WinPathsTest, SlashesAndLetterCaseGiveOneMatchedForm) {
  const std::string stored = root + "\\Data\\Logs";
  struct Case {
    std::string typed;
    std::string want;
  } cases[] = {
      {stored, stored},
      {retyped(stored), stored},  // c:/dATA/lOGS/
      {root + "/data/logs/../Logs/.", stored},
      // Missing parts stay as typed below the existing part as stored.
      {root + "/data/NEW/Sub", root + "\\Data\\NEW\\Sub"},
      // A drive that does not exist is matched by its cleaned text.
      {"q:/No/Such/", "q:\\No\\Such"},
  };
  for (const auto& c : cases) {
    auto got = dirMatch(c.typed);
    ASSERT_TRUE(got) << c.typed << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.typed;
  }
  auto a = dirClean(retyped(stored));
  auto b = dirClean(stored);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_TRUE(pathSame(*dirMatch(root + "\\data\\NEW"), *dirMatch(root + "\\Data\\new")));
  EXPECT_FALSE(pathSame(stored, stored + "2"));
}

TEST_F(WinPathsTest, DriveRootsAreRoots) {
  struct Case {
    const char* path;
    bool root;
    const char* parent;
  } cases[] = {
      {"C:\\", true, "C:\\"},
      {"\\\\server\\share\\", true, "\\\\server\\share\\"},
      {"\\\\server\\share", true, "\\\\server\\share"},
      {"C:\\Data", false, "C:\\"},
      {"C:\\Data\\Logs", false, "C:\\Data"},
      {"\\\\server\\share\\x", false, "\\\\server\\share\\"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathIsRoot(c.path), c.root) << c.path;
    EXPECT_EQ(pathParent(c.path), c.parent) << c.path;
  }
  // However the drive is typed, its cleaned directory is the root the
  // registry refuses.
  for (const char* typed : {"c:/", "C:\\", "c:\\Windows\\.."}) {
    auto dir = dirClean(typed);
    ASSERT_TRUE(dir) << typed << ": " << dir.error().text();
    EXPECT_EQ(*dir, "C:\\") << typed;
    EXPECT_TRUE(pathIsRoot(*dir)) << typed;
  }
}

TEST_F(WinPathsTest, TheProfileDirectoryIsShownAsTilde) {
  auto wme = corvane::Widen(retyped(root + "\\Me"));
  ASSERT_TRUE(wme);
  envSet profile(L"USERPROFILE", *wme);
  const std::string home = homeDir();
  EXPECT_EQ(home, root + "\\Me");
  EXPECT_EQ(pathDisplay(home, home), "~");
  EXPECT_EQ(pathDisplay(*dirClean(root + "/me/downloads"), home), "~\\Downloads");
  EXPECT_EQ(pathDisplay(*dirClean(root + "/Meat"), home), root + "\\Meat");
}

TEST_F(WinPathsTest, APathLongerThan260CharactersIsMatchedAndCleaned) {
  std::string deep = tmp.path();
  const std::string part(50, 'L');
  for (int i = 0; i < 6; i++) {
    deep = corvane::PathJoin(deep, part);
    auto w = corvane::Widen("\\\\?\\" + deep);
    ASSERT_TRUE(w);
    ASSERT_TRUE(CreateDirectoryW(w->c_str(), nullptr)) << GetLastError();
  }
  ASSERT_GT(deep.size(), 260u);
  std::string typed = deep;
  for (char& c : typed) {
    if (c == 'L') c = 'l';
  }
  auto got = dirClean(typed);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->ends_with("\\" + part + "\\" + part)) << *got;
  EXPECT_TRUE(pathSame(*got, *dirMatch(deep)));
}

TEST_F(WinPathsTest, ADirectoryWhoseNameIsNotValidUTF16IsRefused) {
  auto w = corvane::Widen(root);
  ASSERT_TRUE(w);
  const std::wstring bad = *w + L"\\bad\xD800";
  if (!CreateDirectoryW(bad.c_str(), nullptr)) {
    // Wine keeps names as UTF-8 on the host's file system and cannot make
    // this one; Windows can.
    GTEST_SKIP() << "this system cannot make the name (error " << GetLastError() << ")";
  }
  auto got = dirClean(corvane::Narrow(bad));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("the directory's path is not valid UTF-8: ")) << got.error().text();
}

TEST_F(WinPathsTest, OnlyADirectoryIsHandedToTheShell) {
  frandle::walk::testing::WriteFile(tmp / "file.txt");
  corvane::Error e = pathOpen(root + "\\file.txt");
  EXPECT_EQ(e.text(), "not a directory: " + root + "\\file.txt");
  EXPECT_EQ(platformName(), "windows");
}

}  // namespace
}  // namespace vantrel::daemon
