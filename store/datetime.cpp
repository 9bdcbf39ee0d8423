/*
 * Turns date and time text into microseconds since the Unix epoch and back. ParseDateTime walks
 * the text with a Reader, checks the ranges and adds up the days from daysFromCivil;
 * AppendDateTime splits the count and gets the date from civilFromDays. The two calendar functions
 * are inverses that work in eras of 400 years, 146097 days each.
 */
#include "store/datetime.h"

#include <charconv>

#include <fmt/format.h>

#include "corvane/strconv.h"

namespace vantrel::store {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years start in March here, which puts the leap day last. 1970-01-01 falls in year 1969: era 4,
  // yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The terms take out the leap days before the division. On an era's last day, 146096, they leave
  // 145999 / 365 = 399; without the final term it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// A cursor over the text. digits and ch move it only on a match, so after a failed ch another
// character can be tried; next checks no bound and needs a peek before it.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}
  bool digits(int n, int& out) {
    if (p_ + n > s_.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      const char c = s_[p_ + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    p_ += n;
    return true;
  }
  bool ch(char c) {
    if (p_ < s_.size() && s_[p_] == c) { ++p_; return true; }
    return false;
  }
  bool end() const { return p_ == s_.size(); }
  char peek() const { return p_ < s_.size() ? s_[p_] : '\0'; }
  void next() { ++p_; }

 private:
  std::string_view s_;
  size_t p_ = 0;
};

}  // namespace

std::optional<int64_t> ParseDateTime(std::string_view s, TimeInput in) {
  // Any twelve digits times 1000000 still fit in 64 bits; thirteen might not.
  if (corvane::AllDigits(s) && s.size() <= 12 && !(s.size() == 8 && in == TimeInput::BestEffort)) {
    int64_t sec = 0;
    std::from_chars(s.data(), s.data() + s.size(), sec);
    return sec * 1000000;
  }
  Reader r(s);
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!r.digits(4, y) || !r.ch('-') || !r.digits(2, mo) || !r.ch('-') || !r.digits(2, d)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31) return std::nullopt;
  int64_t micros = 0;
  int64_t offset = 0;  // seconds east of UTC
  if (r.end()) {
    if (in != TimeInput::BestEffort) return std::nullopt;
  } else {
    if (!(r.ch('T') || r.ch(' ') || (in == TimeInput::BestEffort && r.ch('t')))) return std::nullopt;
    if (!r.digits(2, h) || !r.ch(':') || !r.digits(2, mi) || !r.ch(':') || !r.digits(2, sec)) {
      return std::nullopt;
    }
    if (h > 23 || mi > 59 || sec > 59) return std::nullopt;
    if (r.ch('.')) {
      int n = 0;
      while (r.peek() >= '0' && r.peek() <= '9') {
        // A fraction .5 is read as 5 and scaled below to 500000; .1234567 stops at 123456 and is
        // not scaled.
        if (n < 6) micros = micros * 10 + (r.peek() - '0');
        ++n;
        r.next();
      }
      if (n == 0) return std::nullopt;
      for (int k = n; k < 6; ++k) micros *= 10;
    }
    if (!r.end()) {
      if (in != TimeInput::BestEffort) return std::nullopt;
      if (r.ch('Z') || r.ch('z')) {
        offset = 0;
      } else {
        const char sign = r.peek();
        if (sign != '+' && sign != '-') return std::nullopt;
        r.next();
        int oh = 0, om = 0;
        if (!r.digits(2, oh)) return std::nullopt;
        if (r.ch(':')) {
          if (!r.digits(2, om)) return std::nullopt;
        } else if (!r.end()) {
          if (!r.digits(2, om)) return std::nullopt;
        }
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (oh * 3600 + om * 60) * (sign == '-' ? -1 : 1);
      }
      if (!r.end()) return std::nullopt;
    }
  }
  const int64_t days = daysFromCivil(y, unsigned(mo), unsigned(d));
  // An offset east of UTC is subtracted: 12:00:00+02:00 is 10:00:00 UTC.
  const int64_t secs = days * 86400 + h * 3600 + mi * 60 + sec - offset;
  return secs * 1000000 + micros;
}

void AppendDateTime(std::string& out, int64_t micros, TimeOutput f) {
  int64_t secs = micros / 1000000;
  int64_t frac = micros % 1000000;
  // Borrows a second to keep the fraction from being negative, as the days do below: -1 ends as
  // 1969-12-31 23:59:59.999999.
  if (frac < 0) {
    frac += 1000000;
    secs -= 1;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    days -= 1;
  }
  int64_t y = 0;
  unsigned m = 0, d = 0;
  civilFromDays(days, y, m, d);
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}.{:06}{}", y, m, d,
                 f == TimeOutput::Iso ? 'T' : ' ', rem / 3600, (rem / 60) % 60, rem % 60, frac,
                 f == TimeOutput::Iso ? "Z" : "");
}

}  // namespace vantrel::store
