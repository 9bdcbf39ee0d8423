// Durations and instants.
//
// A Duration is a signed 64-bit count of nanoseconds. A Time is an instant
// with the zone offset it was observed in; the default Time is the zero
// instant, midnight UTC on January 1 of year 1, written
// "0001-01-01T00:00:00Z". Plain values: safe to copy between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane/error.h"

namespace corvane {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kNanosecond{1};
inline constexpr Duration kMicrosecond{1000};
inline constexpr Duration kMillisecond{1000000};
inline constexpr Duration kSecond{1000000000};
inline constexpr Duration kMinute{60 * kSecond.count()};
inline constexpr Duration kHour{3600 * kSecond.count()};

// A duration as a real number of seconds, for `*_seconds` log attributes.
double Seconds(Duration d);

class Time {
 public:
  // The zero instant.
  Time() = default;

  // The current instant in the machine's local zone.
  static Time Now();
  // The current instant in UTC.
  static Time NowUTC();
  // An instant from Unix seconds and nanoseconds, shown at `offset_seconds`.
  static Time FromUnix(int64_t sec, int64_t nsec, int32_t offset_seconds = 0);
  // From the system clock, in the local zone.
  static Time FromSys(std::chrono::system_clock::time_point tp);

  bool IsZero() const { return sec_ == 0 && nsec_ == 0; }
  int64_t Unix() const { return sec_ - kUnixToInternal; }
  // Nanoseconds since the Unix epoch; saturates outside the int64 range.
  int64_t UnixNano() const;
  int64_t UnixMicro() const;
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }

  // The same instant shown at another offset.
  Time In(int32_t offset_seconds) const;
  Time UTC() const { return In(0); }
  // The same instant in the machine's local zone.
  Time Local() const;

  Time Add(Duration d) const;
  // this - other, saturating at the limits of Duration.
  Duration Sub(const Time& other) const;

  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  // The system clock time point, for waits (saturating).
  std::chrono::system_clock::time_point Sys() const;

  // Broken-down fields in the instant's own offset.
  struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
    int32_t nsec;
  };
  Civil ToCivil() const;

 private:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch.
  static constexpr int64_t kUnixToInternal = 62135596800;
  int64_t sec_ = 0;     // seconds since the zero instant, UTC
  int32_t nsec_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;  // seconds east of UTC
};

// RFC 3339 with the fraction only when there is one (at most nine digits,
// trailing zeros dropped) and "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// RFC 3339 with exactly `digits` (0..9) fractional digits.
std::string FormatRFC3339Fixed(const Time& t, int digits);
// Appends FormatRFC3339Fixed(t, digits) to `out` without a temporary.
void AppendRFC3339Fixed(std::string& out, const Time& t, int digits);
// Reads an RFC 3339 text ("2026-01-02T03:04:05.5+01:00", "...Z", lower-case
// "t"/"z" accepted), keeping its offset.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace corvane
