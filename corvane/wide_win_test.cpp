#include "corvane/wide_win.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Wide, RoundTripsEveryKindOfName) {
  struct Case {
    std::wstring wide;
    std::string narrow;
    bool lone;
  };
  const Case cases[] = {
      {L"", "", false},
      {L"logs", "logs", false},
      {L"Caf\u00e9 \u65e5\u672c", "Caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac", false},
      // Outside the basic plane: a surrogate pair in UTF-16, four bytes here.
      {std::wstring{wchar_t(0xD83D), wchar_t(0xDCC1)}, "\xf0\x9f\x93\x81", false},
      {L"\ud7ff", "\xed\x9f\xbf", false},
      // Not valid UTF-16 (a name Windows allows): each unpaired surrogate
      // keeps three bytes of its own and comes back unchanged.
      {std::wstring{L'a', wchar_t(0xD800), L'b'}, "a\xed\xa0\x80" "b", true},
      {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, "\xed\xb0\x80\xed\xa0\x80", true},
      {std::wstring{L'x', wchar_t(0xDBFF)}, "x\xed\xaf\xbf", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Narrow(c.wide), c.narrow);
    auto w = Widen(c.narrow);
    ASSERT_TRUE(w.has_value()) << w.error().text();
    EXPECT_TRUE(*w == c.wide) << c.narrow;
    EXPECT_EQ(HasLoneSurrogate(c.narrow), c.lone) << c.narrow;
  }
}

TEST(Wide, RefusesTextThatIsNotUtf8) {
  struct Case {
    std::string text;
    size_t at;
  };
  const Case cases[] = {
      {"ab\xff", 2},                 // no lead byte
      {"\xc3", 0},                   // cut short
      {"a\xc3(", 1},                 // no continuation
      {"\xc0\xaf", 0},               // overlong "/": a separator in disguise
      {"\xe0\x80\xaf", 0},           // overlong, three bytes
      {"\xf4\x90\x80\x80", 0},       // above U+10FFFF
      // A high and a low surrogate's bytes side by side would become a pair
      // that Narrow spells as four bytes: two spellings of one name.
      {"\xed\xa0\xbd\xed\xb3\x81", 3},
  };
  for (const Case& c : cases) {
    auto w = Widen(c.text);
    ASSERT_FALSE(w.has_value()) << c.text;
    EXPECT_EQ(w.error().text(), "the text is not valid UTF-8 at byte " + std::to_string(c.at));
  }
}

}  // namespace
}  // namespace corvane
