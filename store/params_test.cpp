/*
 * Tests the way from raw query keys to typed values, and the date-time reading and writing that
 * the settings select. Most tests run a table of inputs against expected values or refusal codes,
 * calling the functions directly without a server or database.
 */
#include "store/params.h"

#include <gtest/gtest.h>

#include "store/datetime.h"

namespace vantrel::store {
namespace {

TEST(Unescape, EscapedTextForm) {
  // C++ literals double the backslashes: the first raw text has two at each separator and decodes
  // to one. In the third, \x41 becomes A, while \' and \q just lose their backslash.
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\\\data\\\\logs", "C:\\data\\logs"},
      {"a\\tb\\nc\\rd", "a\tb\nc\rd"},
      {"\\x41\\'\\q", "A'q"},
      {"plain é", "plain é"},
  };
  for (const auto& [raw, want] : cases) {
    std::string got;
    ASSERT_TRUE(Unescape(raw, got)) << raw;
    EXPECT_EQ(got, want);
  }
  std::string out;
  EXPECT_FALSE(Unescape("ends\\", out));
  EXPECT_FALSE(Unescape("\\x4", out));
}

TEST(BindParams, TypesMissingAndUnreadable) {
  const std::vector<Placeholder> slots = {{"dir", "String"}, {"before", "Int64"}, {"limit", "UInt32"}};
  // Covers an escaped text, a negative Int64 and the largest UInt32, which must come back positive
  // from the int64_t that holds it.
  auto ok = BindParams(slots, {{"dir", "C:\\\\x"}, {"before", "-5"}, {"limit", "4294967295"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(std::get<std::string>((*ok)[0]), "C:\\x");
  EXPECT_EQ(std::get<int64_t>((*ok)[1]), -5);
  EXPECT_EQ(std::get<int64_t>((*ok)[2]), 4294967295);

  // In row order: limit missing, limit one above the UInt32 maximum, a minus on an unsigned type,
  // text after a number, and a lone trailing backslash.
  const std::pair<std::map<std::string, std::string>, int> bad[] = {
      {{{"dir", "x"}, {"before", "1"}}, kUnknownQueryParameter},
      {{{"dir", "x"}, {"before", "1"}, {"limit", "4294967296"}}, kBadQueryParameter},
      {{{"dir", "x"}, {"before", "1"}, {"limit", "-1"}}, kBadQueryParameter},
      {{{"dir", "x"}, {"before", "1 OR 1"}, {"limit", "1"}}, kBadQueryParameter},
      {{{"dir", "x\\"}, {"before", "1"}, {"limit", "1"}}, kBadQueryParameter},
  };
  for (const auto& [params, code] : bad) {
    auto r = BindParams(slots, params);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, code);
  }
}

TEST(ReadQueryKeys, SettingsOverrideTheUsersDefaultsAndUnknownKeysAreRefused) {
  Settings s;
  // Stands for a user's default. No key below sets the input format, so it must survive the call.
  s.timeIn = TimeInput::BestEffort;
  auto q = ReadQueryKeys({{"database", "logs"},
                          {"query", "q"},
                          {"param_dir", "d"},
                          {"date_time_output_format", "iso"},
                          {"output_format_json_quote_64bit_integers", "1"}},
                         s);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->database, "logs");
  EXPECT_EQ(q->params.at("dir"), "d");
  EXPECT_EQ(s.timeOut, TimeOutput::Iso);
  EXPECT_EQ(s.timeIn, TimeInput::BestEffort);
  EXPECT_TRUE(s.quote64);
  EXPECT_EQ(ReadQueryKeys({{"max_threads", "1"}}, s).error().code, kUnknownSetting);
  // The asynchronous insert's settings are read, a value that is no Bool refused.
  for (const char* k : {"async_insert", "wait_for_async_insert", "async_insert_deduplicate"}) {
    SCOPED_TRACE(k);
    EXPECT_TRUE(ReadQueryKeys({{k, "1"}, {"insert_deduplication_token", "t"}}, s).has_value());
    EXPECT_TRUE(ReadQueryKeys({{k, "0"}}, s).has_value());
    EXPECT_EQ(ReadQueryKeys({{k, "yes"}}, s).error().code, kCannotParseText);
  }
  EXPECT_EQ(ReadQueryKeys({{"date_time_output_format", "unix_timestamp"}}, s).error().code, kBadArguments);
}

TEST(DateTime, ReadByInputFormatWrittenByOutputFormat) {
  struct Case {
    const char* text;
    TimeInput in;
    std::optional<int64_t> want;
  };
  // The offset rows name the same instant: 09:10:44 at +01:00 and 02:40:44 at -05:30 are both
  // 08:10:44 UTC. The nine-digit fraction is cut, not rounded, to .123456. The bare date means
  // midnight, 29444.123456 seconds earlier, and the bare number counts whole seconds.
  const int64_t t = 1797235844123456;  // 2026-12-14T08:10:44.123456Z
  const Case cases[] = {
      {"2026-12-14T09:10:44.123456+01:00", TimeInput::BestEffort, t},
      {"2026-12-14T08:10:44.123456789Z", TimeInput::BestEffort, t},
      {"2026-12-14T02:40:44.123456-05:30", TimeInput::BestEffort, t},
      {"2026-12-14 08:10:44.123456", TimeInput::Basic, t},
      {"2026-12-14T08:10:44.123456Z", TimeInput::Basic, std::nullopt},
      {"2026-12-14", TimeInput::BestEffort, t - 29444123456},
      {"1797235844", TimeInput::Basic, t - 123456},
      {"0001-01-01T00:00:00Z", TimeInput::BestEffort, -62135596800000000},
      {"2026-13-14T08:10:44Z", TimeInput::BestEffort, std::nullopt},
      {"yesterday", TimeInput::BestEffort, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDateTime(c.text, c.in), c.want) << c.text;
  }
  std::string iso, simple;
  AppendDateTime(iso, t, TimeOutput::Iso);
  // One microsecond before 1970 must borrow from the previous day; plain truncating division would
  // give a negative time of day.
  AppendDateTime(simple, -1, TimeOutput::Simple);
  EXPECT_EQ(iso, "2026-12-14T08:10:44.123456Z");
  EXPECT_EQ(simple, "1969-12-31 23:59:59.999999");
}

}  // namespace
}  // namespace vantrel::store
