/*
 * Runs the three host queries on the real machine, changing USERPROFILE in the process's
 * environment to reach both sources of HomeDirectory.
 */
#include "corvane/host.h"

#include <windows.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "corvane/fs.h"

namespace corvane {
namespace {

TEST(HostWin, NameWorkingAndHomeDirectories) {
  auto name = HostName();
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_FALSE(name->empty());

  auto wd = WorkingDirectory();
  ASSERT_TRUE(wd) << wd.error().text();
  EXPECT_EQ(*wd, *PathAbs("."));

  // %USERPROFILE% when set; the profile of the process's user otherwise.
  const wchar_t* saved = _wgetenv(L"USERPROFILE");
  // A copy, because changing the environment can invalidate the pointer from _wgetenv.
  const std::wstring keep = saved ? saved : L"";
  ASSERT_EQ(_wputenv_s(L"USERPROFILE", L"C:\\Users\\someone"), 0);
  auto set = HomeDirectory();
  ASSERT_EQ(_wputenv_s(L"USERPROFILE", L""), 0);  // removes it
  auto fallback = HomeDirectory();
  // Put back before the assertions, since a failed ASSERT leaves the test at once.
  _wputenv_s(L"USERPROFILE", keep.c_str());
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, "C:\\Users\\someone");
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_GT(PathRootLength(*fallback), 0u) << *fallback;
}

}  // namespace
}  // namespace corvane
