#include "corvane/cmdline_win.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Each argument written by ArgQuote and read back by the system's own
// splitter comes back whole and unchanged.
TEST(ArgQuote, TheSystemsSplitterGivesTheArgumentBack) {
  struct Case {
    const wchar_t* arg;
    const wchar_t* quoted;
  } cases[] = {
      {L"C:\\Data\\Logs", L"C:\\Data\\Logs"},
      {L"C:\\My Data\\Logs", L"\"C:\\My Data\\Logs\""},
      {L"C:\\My Data\\", L"\"C:\\My Data\\\\\""},       // a final backslash before the quote
      {L"a\\\"b c", L"\"a\\\\\\\"b c\""},              // backslash then quote
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"", L"\"\""},
      {L"tab\there", L"\"tab\there\""},
      {L"\\\\server\\share\\x y", L"\"\\\\server\\share\\x y\""},  // backslashes not before a quote stay single
  };
  for (const auto& c : cases) {
    const std::wstring q = ArgQuote(c.arg);
    EXPECT_EQ(q, c.quoted);
    const std::wstring line = L"prog.exe " + q + L" next";
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    ASSERT_EQ(argc, 3);
    EXPECT_EQ(std::wstring(argv[1]), c.arg);
    EXPECT_EQ(std::wstring(argv[2]), L"next");
    LocalFree(argv);
  }
}

}  // namespace
}  // namespace corvane
