/*
 * Pins the exact output of the number, duration, quoting, UTF-8, trimming and case-folding
 * helpers. The tests walk tables of inputs and expected results, with the odd single check after
 * the loop. They share no state and can run in any order. Quote is tested here and also renders
 * the inputs in several failure messages, so a fault in it can blur the other reports.
 */
#include "corvane/strconv.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Strconv, FormatFloat) {
  struct Case {
    double v;
    const char* want;
  };
  // The values sit on both sides of each switch of notation: 0.0001 has exponent -4 and stays
  // decimal while 0.00001 does not, and 123456 has exponent 5 while 1234567 has 6.
  const Case cases[] = {
      {2592000, "2.592e+06"}, {0.00001, "1e-05"}, {3600, "3600"},   {0.5, "0.5"},
      {0, "0"},              {-1.25, "-1.25"},   {0.0001, "0.0001"}, {123456, "123456"},
      {1e21, "1e+21"},       {1234567, "1.234567e+06"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v), c.want) << c.want;
  // Shortest text that reads back to the same double.
  EXPECT_EQ(FormatFloat(0.1 + 0.2), "0.30000000000000004");
}

TEST(Strconv, DurationString) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Hours are the largest unit, so thirty days stay 720h, and zero minutes and seconds are still
  // written after them. A negative duration has one sign in front.
  const Case cases[] = {
      {Duration(0), "0s"},
      {1500 * kMillisecond, "1.5s"},
      {250 * kMillisecond, "250ms"},
      {kHour + 2 * kMinute + 3500 * kMillisecond, "1h2m3.5s"},
      {-90 * kSecond, "-1m30s"},
      {1500 * kNanosecond, "1.5µs"},
      {7 * kNanosecond, "7ns"},
      {720 * kHour, "720h0m0s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationString(c.d), c.want) << c.want;
}

TEST(Strconv, Quote) {
  struct Case {
    std::string in;
    const char* want;
  };
  // A control character without a short escape takes the \x form just as an invalid byte does,
  // while a printing letter outside ASCII stays as it is.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\b", "\"a\\\\b\""},
      {"line\nbreak\ttab\r", "\"line\\nbreak\\ttab\\r\""},
      {std::string("bad\xff", 4), "\"bad\\xff\""},
      {"\x01", "\"\\x01\""},
      {"héllo", "\"héllo\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Strconv, ValidUTF8ReplacesEachInvalidByte) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Replacement goes byte by byte: the three bytes of a surrogate give three U+FFFD (EF BF BD),
  // and reading resumes at the x after them.
  const Case cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"héllo ✓ 𝄞", "héllo ✓ 𝄞"},
      {std::string("job\xff", 4), "job\xEF\xBF\xBD"},
      {std::string("\xc3", 1), "\xEF\xBF\xBD"},                       // cut short
      {std::string("\xc0\xaf", 2), "\xEF\xBF\xBD\xEF\xBF\xBD"},      // overlong
      {std::string("\xed\xa0\x80x", 4), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},  // surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8(c.in), c.want) << Quote(c.in);
}

TEST(Strconv, TrimSpaceTakesUnicodeWhiteSpaceFromBothEnds) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {" \t\r\n\v\f x y \xc2\xa0\xe3\x80\x80", "x y"},  // inner space stays
      {"\xc2\x85", ""},                                    // U+0085 alone
      {"x\xc3\xa9", "x\xc3\xa9"},                            // a letter's last byte is no space
      {"a\x80\x80", "a\x80\x80"},                            // the tail of U+3000 without its lead
      {"\xff \xff", "\xff \xff"},                            // invalid bytes are kept
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
}

TEST(Strconv, EqualFoldIgnoresTheCaseOfAsciiLettersOnly) {
  struct Case {
    const char* a;
    const char* b;
    bool want;
  };
  // The bytes of the @ and ` pair, 0x40 and 0x60, differ only in bit 0x20, as A and a do, so a
  // comparison that merely ignored that bit would fail here.
  const Case cases[] = {
      {"LocalHost", "localhost", true},
      {"x-clickhouse-key", "X-ClickHouse-Key", true},
      {"into", "INTO", true},
      {"localhost", "localhost.", false},
      {"\xc4", "\xe4", false},  // Latin-1 letters are bytes, not letters
      {"@", "`", false},        // neighbours of the letters in ASCII
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << Quote(c.a) << " " << Quote(c.b);
}

}  // namespace
}  // namespace corvane
