/*
 * Converts between instants, calendar fields and RFC 3339 text. A Time holds UTC seconds and
 * nanoseconds, with the zone offset kept apart: it is added only when fields are produced and
 * subtracted when text is read. Formatting runs from ToCivil through the date, fraction and zone
 * appenders in that order, and parsing ends in FromUnix, which brings nanoseconds into [0, 1e9).
 * The comparisons and Add rely on that range. The only state kept between calls is a per-thread
 * cache of the last local offset.
 */
#include "corvane/timeutil.h"

#include <ctime>
#include <limits>

namespace corvane {

namespace {

// Days from 1970-01-01 to the civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // January and February count as months of the year before, so a leap day falls at the end of the
  // shifted year and the month formula needs no leap case.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are moved down by 399 first to get the
  // floor, which keeps yoe in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y is 1969, era 4, yoe 369, doy 306 and doe 135080, so 4 * 146097 + 135080 -
  // 719468 gives 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, using the same year that starts in March. ParseRFC3339 depends on
// the two agreeing to detect dates that do not exist.
void CivilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. Day 0 has doe 135080, and (135080 - 92 + 3 -
  // 0) / 365 is 369, which leads back to 1969 and, after the January step below, to 1970.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

// The local zone's offset at an instant. The answer for the last second
// asked is kept per thread: Time::Now asks for the same second over and over
// (every log record), and localtime_r takes a process-wide lock.
int32_t LocalOffset(int64_t unix_sec) {
  // The lowest value marks an empty cache. Second and offset are stored only after a successful
  // conversion, so a failure answers 0 and is tried again on the next call.
  thread_local int64_t cached_sec = std::numeric_limits<int64_t>::min();
  thread_local int32_t cached_offset = 0;
  if (unix_sec == cached_sec) return cached_offset;
  time_t t = static_cast<time_t>(unix_sec);
  struct tm tm;
#if defined(_WIN32)
  // No offset in the broken-down time here: read the local fields back as
  // if they were UTC.
  if (localtime_s(&tm, &t) != 0) return 0;
  const time_t asUtc = _mkgmtime(&tm);
  if (asUtc == static_cast<time_t>(-1)) return 0;
  cached_sec = unix_sec;
  cached_offset = static_cast<int32_t>(asUtc - t);
#else
  if (localtime_r(&t, &tm) == nullptr) return 0;
  cached_sec = unix_sec;
  cached_offset = static_cast<int32_t>(tm.tm_gmtoff);
#endif
  return cached_offset;
}

// Needs v in 0..99; 7 becomes "07".
void Append2(std::string& out, int v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

double Seconds(Duration d) {
  const int64_t n = d.count();
  // Split first so that whole seconds convert exactly: a raw count above 2^53 nanoseconds, about
  // 104 days, may not fit a double. Both parts carry the sign of d.
  const int64_t sec = n / 1000000000;
  const int64_t nsec = n % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offset_seconds) {
  sec += nsec / 1000000000;
  nsec %= 1000000000;
  // The remainder has the sign of nsec, so a negative one borrows a second: 10 s and -1 ns become
  // 9 s and 999999999 ns.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  Time t;
  t.sec_ = sec + kUnixToInternal;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t nsec = ns % 1000000000;
  // FromUnix could do this borrow too, but LocalOffset must be asked about the second that really
  // contains the instant: half a second before the epoch is second -1, not 0.
  if (nsec < 0) {
    nsec += 1000000000;
    --sec;
  }
  return FromUnix(sec, nsec, LocalOffset(sec));
}

Time Time::Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec, LocalOffset(ts.tv_sec));
}

Time Time::NowUTC() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec, 0);
}

int64_t Time::UnixNano() const {
  const int64_t s = Unix();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // The limits leave a whole second of room, so the product plus nsec_ cannot overflow. The zero
  // instant lies far below the lower one and gives kMin.
  if (s > kMax / 1000000000 - 1) return kMax;
  if (s < kMin / 1000000000 + 1) return kMin;
  return s * 1000000000 + nsec_;
}

int64_t Time::UnixMicro() const { return Unix() * 1000000 + nsec_ / 1000; }

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const { return In(LocalOffset(Unix())); }

Time Time::Add(Duration d) const {
  const int64_t n = d.count();
  Time t = *this;
  t.sec_ += n / 1000000000;
  // The sum lies above -1e9 and below 2e9, so a single borrow or carry restores the range. Adding
  // -500 ms to 200000000 ns gives -300000000, then 700000000 and one second less.
  int64_t ns = static_cast<int64_t>(t.nsec_) + n % 1000000000;
  if (ns < 0) {
    ns += 1000000000;
    --t.sec_;
  } else if (ns >= 1000000000) {
    ns -= 1000000000;
    ++t.sec_;
  }
  t.nsec_ = static_cast<int32_t>(ns);
  return t;
}

Duration Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  __extension__ typedef __int128 int128;  // wide enough for any difference of two instants
  const int128 d = (static_cast<int128>(sec_) - o.sec_) * 1000000000 + (nsec_ - o.nsec_);
  if (d > kMax) return Duration(kMax);
  if (d < kMin) return Duration(kMin);
  return Duration(static_cast<int64_t>(d));
}

std::chrono::system_clock::time_point Time::Sys() const {
  // The cast is needed because the system clock's tick may be coarser than a nanosecond.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Duration(UnixNano())));
}

Time::Civil Time::ToCivil() const {
  // The offset goes in before the split into days, so the date as well as the hour is the local
  // one.
  const int64_t local = sec_ - kUnixToInternal + offset_;
  int64_t days = local / 86400;
  int64_t rem = local % 86400;
  // Times before 1970 need the floor: local second -1 becomes day -1 with 86399 seconds, which is
  // 1969-12-31 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  c.nsec = nsec_;
  return c;
}

namespace {

void AppendDateTime(std::string& out, const Time::Civil& c) {
  int64_t y = c.year;
  if (y < 0) {
    out.push_back('-');
    y = -y;
  }
  char buf[24];
  int n = 0;
  int64_t yy = y;
  // Digits come out lowest first and are written back reversed. The loop runs at least once, so
  // year 0 becomes "0000" after padding; years above 9999 keep all their digits.
  do {
    buf[n++] = static_cast<char>('0' + yy % 10);
    yy /= 10;
  } while (yy > 0);
  for (int i = n; i < 4; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('-');
  Append2(out, c.month);
  out.push_back('-');
  Append2(out, c.day);
  out.push_back('T');
  Append2(out, c.hour);
  out.push_back(':');
  Append2(out, c.minute);
  out.push_back(':');
  Append2(out, c.second);
}

void AppendZone(std::string& out, int32_t off) {
  if (off == 0) {
    out.push_back('Z');
    return;
  }
  // The sign is written from the whole offset, since the hour alone can be zero: -1800 gives
  // "-00:30".
  out.push_back(off < 0 ? '-' : '+');
  if (off < 0) off = -off;
  Append2(out, off / 3600);
  out.push_back(':');
  Append2(out, off / 60 % 60);
}

// Extra digits are cut, not rounded, so 999999999 with three digits gives ".999" and never has to
// carry into the seconds. `digits` must not exceed the nine bytes of frac.
void AppendFraction(std::string& out, int32_t nsec, int digits, bool trim) {
  char frac[9];
  int32_t v = nsec;
  for (int i = 8; i >= 0; --i) {
    frac[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  int n = digits;
  // Trimming ignores `digits`: 120000 fills frac with "000120000" and leaves ".00012", while zero
  // nanoseconds leave neither digits nor point.
  if (trim) {
    n = 9;
    while (n > 0 && frac[n - 1] == '0') --n;
    if (n == 0) return;
  }
  if (n == 0) return;
  out.push_back('.');
  out.append(frac, static_cast<size_t>(n));
}

}  // namespace

std::string FormatRFC3339(const Time& t) {
  std::string out;
  out.reserve(35);
  AppendDateTime(out, t.ToCivil());
  AppendFraction(out, t.Nanosecond(), 9, true);
  AppendZone(out, t.Offset());
  return out;
}

void AppendRFC3339Fixed(std::string& out, const Time& t, int digits) {
  AppendDateTime(out, t.ToCivil());
  AppendFraction(out, t.Nanosecond(), digits < 0 ? 0 : (digits > 9 ? 9 : digits), false);
  AppendZone(out, t.Offset());
}

std::string FormatRFC3339Fixed(const Time& t, int digits) {
  std::string out;
  out.reserve(35);
  AppendRFC3339Fixed(out, t, digits);
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Fail(Error::Format("parsing time \"{}\": not RFC 3339", s)); };
  size_t i = 0;
  // Reads exactly n digits, and moves i and sets `out` only on success.
  auto digits = [&](int n, int& out) {
    if (i + static_cast<size_t>(n) > s.size()) return false;
    int v = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s[i + static_cast<size_t>(k)];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    i += static_cast<size_t>(n);
    out = v;
    return true;
  };
  auto lit = [&](char c) {
    if (i < s.size() && (s[i] == c || (c == 'T' && s[i] == 't') || (c == 'T' && s[i] == ' '))) {
      ++i;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year) || !lit('-') || !digits(2, month) || !lit('-') || !digits(2, day) || !lit('T') ||
      !digits(2, hour) || !lit(':') || !digits(2, minute) || !lit(':') || !digits(2, second)) {
    return bad();
  }
  // Only a coarse check of the day; the length of the month is tested further down. Second 60 is
  // let through for leap seconds and counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return bad();
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits after the ninth are read but dropped. With fewer, the loop below scales up: ".5"
      // gives 5, then eight multiplications make 500000000.
      if (n < 9) nsec = nsec * 10 + (s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return bad();
    for (int k = n; k < 9; ++k) nsec *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i] == '-' ? -1 : 1;
    ++i;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om) || oh > 23 || om > 59) return bad();
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  const int64_t days = DaysFromCivil(year, month, day);
  int64_t cy;
  int cm, cd;
  // A day past the end of its month comes back as another date: 2025-02-30 returns as March 2 and
  // is refused.
  CivilFromDays(days, cy, cm, cd);
  if (cm != month || cd != day) return bad();
  const int64_t unix_sec = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(unix_sec, nsec, offset);
}

}  // namespace corvane
