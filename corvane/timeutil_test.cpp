/*
 * Checks that Time and its RFC 3339 text agree in both directions, and that arithmetic and
 * comparison work on the instant alone. Many cases share Unix second 1735787045, which is
 * 2025-01-02T03:04:05Z, so a changed fraction, offset or spelling is the only difference between
 * them. The times are fixed, so neither the clock nor the machine's zone affects a result.
 */
#include "corvane/timeutil.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(Time, FormatRFC3339) {
  struct Case {
    Time t;
    const char* want;
  };
  // The last case crosses midnight: 03:04:05 less five and a half hours is 21:34:05 on the day
  // before.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1735787045, 0), "2025-01-02T03:04:05Z"},
      {Time::FromUnix(1735787045, 500000000), "2025-01-02T03:04:05.5Z"},
      {Time::FromUnix(1735787045, 120000), "2025-01-02T03:04:05.00012Z"},
      {Time::FromUnix(1735787045, 123456789), "2025-01-02T03:04:05.123456789Z"},
      {Time::FromUnix(1735787045, 0, 3600), "2025-01-02T04:04:05+01:00"},
      {Time::FromUnix(1735787045, 0, -(5 * 3600 + 30 * 60)), "2025-01-01T21:34:05-05:30"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339(c.t), c.want);
  EXPECT_TRUE(FormatRFC3339(Time()).starts_with("0001"));
}

TEST(Time, FormatFixedDigits) {
  // Five milliseconds need leading zeros in the fraction, so a writer that dropped them would show
  // .5 instead of .005.
  const Time t = Time::FromUnix(1735787045, 5000000);
  EXPECT_EQ(FormatRFC3339Fixed(t, 3), "2025-01-02T03:04:05.005Z");
  EXPECT_EQ(FormatRFC3339Fixed(t, 0), "2025-01-02T03:04:05Z");
  EXPECT_EQ(FormatRFC3339Fixed(Time::FromUnix(0, 0), 3), "1970-01-01T00:00:00.000Z");
}

TEST(Time, ParseRFC3339KeepsOffsetAndInstant) {
  struct Case {
    const char* in;
    int64_t unix;
    int32_t nsec;
    int32_t offset;
  };
  const Case cases[] = {
      {"2025-01-02T03:04:05Z", 1735787045, 0, 0},
      {"2025-01-02t03:04:05z", 1735787045, 0, 0},
      {"2025-01-02T04:04:05.5+01:00", 1735787045, 500000000, 3600},
      {"2025-01-02T03:04:05.123456789Z", 1735787045, 123456789, 0},
      {"0001-01-01T00:00:00Z", Time().Unix(), 0, 0},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.in);
    // Must stop the test on failure, because the lines below dereference the result.
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(t->Unix(), c.unix) << c.in;
    EXPECT_EQ(t->Nanosecond(), c.nsec) << c.in;
    EXPECT_EQ(t->Offset(), c.offset) << c.in;
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

TEST(Time, ParseRFC3339RefusesMalformedTexts) {
  // In order: empty, no time, no zone, month 13, an offset without its colon, and a point with no
  // digits after it.
  for (const char* bad : {"", "2025-01-02", "2025-01-02T03:04:05", "2025-13-02T03:04:05Z",
                          "2025-01-02T03:04:05+0100", "2025-01-02T03:04:05.Z"}) {
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  }
}

TEST(Time, ParseRFC3339AcceptsASpaceForT) {
  // The store's own texts use a space between date and time.
  auto t = ParseRFC3339("2025-01-02 03:04:05Z");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->Unix(), 1735787045);
}

TEST(Time, RoundTripsThroughText) {
  // 42 ns must survive as ".000000042". Equal ignores offsets, so the offset is compared on its
  // own.
  const Time t = Time::FromUnix(1700000000, 42, -7 * 3600);
  auto back = ParseRFC3339(FormatRFC3339(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->Equal(t));
  EXPECT_EQ(back->Offset(), t.Offset());
}

TEST(Time, ArithmeticAndSeconds) {
  const Time a = Time::FromUnix(100, 0);
  const Time b = a.Add(1500 * kMillisecond);
  EXPECT_EQ(b.Sub(a), 1500 * kMillisecond);
  EXPECT_TRUE(a.Before(b));
  EXPECT_TRUE(a.In(3600).Equal(a));
  EXPECT_DOUBLE_EQ(Seconds(1500 * kMillisecond), 1.5);
  // The zero instant is far enough back that the difference saturates.
  EXPECT_EQ(Time::FromUnix(4000000000LL * 60, 0).Sub(Time()), Duration::max());
}

}  // namespace
}  // namespace corvane
