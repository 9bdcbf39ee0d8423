/*
 * Converts a Spec to a flat table of texts and back. settings() runs every entry of a writer table
 * over the Spec; settingsApply() finds the reader for each incoming key, lets the readers fill a
 * copy of the Spec one after another, and validates that copy once the whole table has been read.
 * Below them sit two text formats: ISO 8601 durations, summed in 128-bit integers so that the
 * range is checked before narrowing to 64 bits, and single CSV records for the pattern lists.
 * Failures travel back as error values, which settingsApply wraps with the key they belong to.
 */
#include "internal/daemon/settings.h"

#include <charconv>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "corvane/match.h"
#include "corvane/strconv.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

namespace {

using corvane::Duration;
using corvane::Error;

// ---- ISO 8601 durations ----

constexpr int64_t kNsHour = 3600LL * 1000000000LL;
constexpr int64_t kNsDay = 24 * kNsHour;

// The parser's fixed errors are function-local statics, so they are built on first use and do not
// depend on initialisation order. This one is for a character that has no place where it stands,
// errIncomplete for text that ends inside a number, errRange for a value beyond 64 bits.
const Error& errUnexpected() {
  static const Error e = Error::New("unexpected input");
  return e;
}
const Error& errIncomplete() {
  static const Error e = Error::New("incomplete expression");
  return e;
}
const Error& errRange() {
  static const Error e =
      Error::New("out of range: a duration holds at most about 292 years");
  return e;
}

// The magnitude limit of a duration: 2^63 for a negative one, 2^63-1 else.
__extension__ typedef __int128 Wide;
// The cast comes before the + 1, because adding to the int64_t maximum itself would overflow.
constexpr Wide kMaxMagnitude = static_cast<Wide>(std::numeric_limits<int64_t>::max()) + 1;

// One part's number ("12", "1.5", ".5", "5.") times `unit` nanoseconds,
// rounded to the nearest nanosecond with halves away from zero. Exact: the
// decimal text is never turned into a binary fraction. Answers -1 when the
// result is beyond kMaxMagnitude.
corvane::Result<Wide> partNanos(std::string_view num, int64_t unit) {
  // The subtraction of '0' below is unchecked: the caller must pass only digits and dots, as
  // isoDurationParse does.
  const size_t dot = num.find('.');
  const std::string_view whole = num.substr(0, dot);
  const std::string_view frac = dot == std::string_view::npos ? std::string_view{} : num.substr(dot + 1);
  // Refuses the empty text and a lone ".", which have no digit at all, and a second dot as in
  // "1.2.3".
  if ((whole.empty() && frac.empty()) || frac.find('.') != std::string_view::npos) {
    return corvane::Fail(Error::Format("parsing {}: invalid syntax", corvane::Quote(num)));
  }
  Wide w = 0;
  for (const char c : whole) {
    w = w * 10 + (c - '0');
    // Tested at each digit, so that a long run of digits cannot overflow 128 bits. With w at most
    // 2^63 and the largest unit, a year, below 2^55 ns, the product below fits as well.
    if (w > kMaxMagnitude) return Wide{-1};
  }
  Wide total = w * unit;
  if (total > kMaxMagnitude) return Wide{-1};
  // The fraction times the unit, digit by digit from the last: r = (d*unit
  // + r) / 10 keeps the whole part exactly; the digit dropped by the last
  // division is the first decimal of what remains, which alone decides the
  // rounding (5 or more rounds up).
  int64_t r = 0;
  int64_t firstDropped = 0;
  // For ".5" of a second, n is 5000000000 and r becomes 500000000 with 0 dropped. For
  // "0.0000000005" the 5 is followed by nine zeros going left; the last step has n = 5, so r is 0,
  // the dropped digit is 5 and the result rounds up to 1 ns. Since r stays below the unit, n stays
  // below ten units, which fits int64_t even for a year.
  for (size_t k = frac.size(); k-- > 0;) {
    const int64_t n = (frac[k] - '0') * unit + r;
    r = n / 10;
    firstDropped = n % 10;
  }
  total += r + (firstDropped >= 5 ? 1 : 0);
  // A second test, since the fraction can carry a whole part that was just within the limit past
  // it.
  if (total > kMaxMagnitude) return Wide{-1};
  return total;
}

// ---- CSV ----

bool isLineEnd(std::string_view t, size_t i) {
  // A '\r' with other text after it is not a line end but part of the field. The index must be
  // inside the text.
  return t[i] == '\n' || (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n');
}
// A lone '\r' ending the text ends the line too.
bool isLineEndOrFinalCR(std::string_view t, size_t i) {
  return isLineEnd(t, i) || (t[i] == '\r' && i + 1 == t.size());
}

Error csvError(std::string_view text, size_t at, std::string_view what) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return Error::Format("parse error on line {}, column {}: {}", line, at - lineStart + 1, what);
}

// Leading white space needs quotes because csvRecordRead drops it from an unquoted field; trailing
// white space survives without them.
bool needsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return corvane::SpaceAt(f, 0) > 0;
}

// ---- the key tables ----

using Reader = Error (*)(Spec&, std::string_view);
using Writer = std::string (*)(const Spec&);

// Unlike the duration and list readers, this one refuses the empty text, as boolRead has no case
// for it. The field is set only after a successful read.
Error modtimeRead(Spec& s, std::string_view text) {
  const corvane::Result<bool> b = boolRead(text);
  if (!b) return b.error();
  s.Modtime = *b;
  return {};
}

// A new setting needs an entry here and in writers(): settingsApply refuses a key found only there
// as unknown, and settings() leaves out a key found only here. The string_view keys point at
// literals, so they stay valid.
const std::map<std::string_view, Reader>& readers() {
  static const std::map<std::string_view, Reader> table{
      {"includes", [](Spec& s, std::string_view t) { return patternsRead(s.Includes, t); }},
      {"excludes", [](Spec& s, std::string_view t) { return patternsRead(s.Excludes, t); }},
      {"archive_after", [](Spec& s, std::string_view t) { return durationRead(s.ArchiveAfter, t); }},
      {"delete_after", [](Spec& s, std::string_view t) { return durationRead(s.DeleteAfter, t); }},
      {"period", [](Spec& s, std::string_view t) { return durationRead(s.Period, t); }},
      {"modtime", modtimeRead},
      {"keep_under", [](Spec& s, std::string_view t) { return sizeRead(s.KeepUnder, t); }},
  };
  return table;
}

const std::map<std::string_view, Writer>& writers() {
  static const std::map<std::string_view, Writer> table{
      {"includes", [](const Spec& s) { return patternsWrite(patternsOf(s.Includes)); }},
      {"excludes", [](const Spec& s) { return patternsWrite(patternsOf(s.Excludes)); }},
      {"archive_after", [](const Spec& s) { return durationWrite(s.ArchiveAfter); }},
      {"delete_after", [](const Spec& s) { return durationWrite(s.DeleteAfter); }},
      {"period", [](const Spec& s) { return durationWrite(s.Period); }},
      {"modtime", [](const Spec& s) { return std::string(s.Modtime ? "true" : "false"); }},
      {"keep_under", [](const Spec& s) { return sizeWrite(s.KeepUnder); }},
  };
  return table;
}

}  // namespace

// Walks the text once: digits and dots only mark where a number starts, and the letter after them
// turns that number into nanoseconds through partNanos. "P1DT12H" adds 24 and 12 hours to 36.
// Order and repetition of the parts are not checked, so "P1D1D" is two days, and a bare "P" or
// "PT" is zero.
corvane::Result<Duration> isoDurationParse(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (t.starts_with("P")) {
    i = 1;
  } else if (t.starts_with("-P")) {
    negative = true;
    i = 2;
  } else {
    return corvane::Fail(errUnexpected());
  }
  bool timePart = false;
  size_t numStart = std::string_view::npos;
  Wide total = 0;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if ((c >= '0' && c <= '9') || c == '.') {
      if (numStart == std::string_view::npos) numStart = i;
      continue;
    }
    // Zero marks a letter that does not belong to the current section, such as H before the T or D
    // after it. M is valid in both: 730 hours before the T, one minute after it.
    int64_t unit = 0;
    switch (c) {
      case 'T':
        // Starts the time parts: once, and not in the middle of a number.
        if (timePart || numStart != std::string_view::npos) return corvane::Fail(errUnexpected());
        timePart = true;
        continue;
      case 'Y':
        unit = timePart ? 0 : 365 * kNsDay;
        break;
      case 'W':
        unit = timePart ? 0 : 7 * kNsDay;
        break;
      case 'D':
        unit = timePart ? 0 : kNsDay;
        break;
      case 'M':
        unit = timePart ? 60LL * 1000000000LL : 730 * kNsHour;
        break;
      case 'H':
        unit = timePart ? kNsHour : 0;
        break;
      case 'S':
        unit = timePart ? 1000000000LL : 0;
        break;
      default:
        return corvane::Fail(errUnexpected());
    }
    if (unit == 0) return corvane::Fail(errUnexpected());
    // A letter with no number before it, as in "PD", gives an empty text, which partNanos refuses
    // as invalid syntax.
    const std::string_view num =
        numStart == std::string_view::npos ? std::string_view{} : t.substr(numStart, i - numStart);
    numStart = std::string_view::npos;
    const corvane::Result<Wide> part = partNanos(num, unit);
    if (!part) return corvane::Fail(part.error());
    if (*part < 0) return corvane::Fail(errRange());
    total += *part;
    // Tested after each part, so the sum never exceeds twice the limit, however many parts follow.
    if (total > kMaxMagnitude) return corvane::Fail(errRange());
  }
  if (numStart != std::string_view::npos) return corvane::Fail(errIncomplete());
  // The loop allows 2^63, which only a negative duration can hold. The sign is applied while the
  // value is still 128 bits wide, so the lowest int64_t value comes out without overflow.
  if (!negative && total > kMaxMagnitude - 1) return corvane::Fail(errRange());
  return Duration{static_cast<int64_t>(negative ? -total : total)};
}

Error durationRead(Duration& field, std::string_view text) {
  if (text.empty()) {
    field = Duration{0};
    return {};
  }
  const corvane::Result<Duration> d = isoDurationParse(text);
  if (!d) {
    return Error::Wrapf(d.error(), "{} is not an ISO 8601 duration such as P30D or PT20S", corvane::Quote(text));
  }
  field = *d;
  tressle::With(tressle::Str("scope", "durationRead"))
      .Dump("duration read", tressle::Str("value", text), tressle::Secs("seconds", *d));
  return {};
}

std::string durationWrite(Duration d) {
  if (d.count() == 0) return {};
  std::string out;
  // The magnitude is taken in unsigned arithmetic, where 0 - mag is well defined even for the
  // lowest int64_t value, whose positive counterpart does not fit int64_t.
  uint64_t mag = static_cast<uint64_t>(d.count());
  if (d.count() < 0) {
    out += '-';
    mag = 0 - mag;
  }
  constexpr uint64_t kSec = 1000000000ULL;
  const uint64_t days = mag / kNsDay;
  mag %= kNsDay;
  const uint64_t hours = mag / kNsHour;
  mag %= kNsHour;
  const uint64_t minutes = mag / (60 * kSec);
  mag %= 60 * kSec;
  out += 'P';
  if (days > 0) out += fmt::format("{}D", days);
  // The T is written only when a time part follows: 30 days give "P30D", 36 hours give "P1DT12H".
  if (hours > 0 || minutes > 0 || mag > 0) {
    out += 'T';
    if (hours > 0) out += fmt::format("{}H", hours);
    if (minutes > 0) out += fmt::format("{}M", minutes);
    if (mag > 0) {
      // Seconds and their fraction as one correctly rounded division (both
      // operands are exact doubles), so the shortest text is the exact one.
      const double secs = static_cast<double>(mag) / 1e9;
      // Less than a minute is left here, so the longest text is like "59.999999999", 12
      // characters. It always fits, and the result code needs no test.
      char buf[64];
      // Shortest text that reads back as the same double, never exponential.
      const auto res = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed);
      out.append(buf, res.ptr);
      out += 'S';
    }
  }
  return out;
}

corvane::Result<bool> boolRead(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") return false;
  return corvane::Fail(Error::Format("parsing {}: invalid syntax", corvane::Quote(t)));
}

corvane::Result<std::vector<std::string>> csvRecordRead(std::string_view t, std::vector<std::string>* partial) {
  std::vector<std::string> fields;
  // Hands over the fields completed before the fault, without the one being read: for a,"b the
  // partial list holds just a.
  auto fail = [&](size_t at, std::string_view what) -> corvane::Result<std::vector<std::string>> {
    if (partial) *partial = fields;
    return corvane::Fail(csvError(t, at, what));
  };
  const size_t n = t.size();
  size_t pos = 0;
  // Empty lines before the record are skipped.
  while (pos < n && isLineEndOrFinalCR(t, pos)) pos += t[pos] == '\r' && pos + 1 < n ? 2 : 1;
  // Text of nothing but line ends is an empty record, not an error.
  if (pos >= n) {
    if (partial) partial->clear();
    return fields;
  }
  for (;;) {
    // Leading white space of the field, but never the line end.
    while (pos < n && !isLineEndOrFinalCR(t, pos)) {
      const size_t sp = corvane::SpaceAt(t, pos);
      if (sp == 0) break;
      pos += sp;
    }
    std::string field;
    if (pos < n && t[pos] == '"') {
      const size_t open = pos;
      ++pos;
      for (;;) {
        const size_t q = t.find('"', pos);
        // Reported at the opening quote, since the search ran to the end of the text without
        // finding its partner.
        if (q == std::string_view::npos) return fail(open, "extraneous or missing \" in quoted field");
        // Line breaks inside the quotes are kept, a CR LF pair as one LF.
        for (size_t k = pos; k < q; ++k) {
          if (t[k] == '\r' && k + 1 < n && t[k + 1] == '\n') continue;
          field += t[k];
        }
        pos = q + 1;
        // A doubled quote stands for one quote character and the field goes on; a single one
        // closes it.
        if (pos < n && t[pos] == '"') {
          field += '"';
          ++pos;
          continue;
        }
        break;
      }
      fields.push_back(std::move(field));
      if (pos >= n || isLineEndOrFinalCR(t, pos)) break;
      // Only a comma or the end of the record may follow a closing quote, so "a"b and even a space
      // before the comma are refused.
      if (t[pos] != ',') return fail(pos, "extraneous or missing \" in quoted field");
      ++pos;
      continue;
    }
    const size_t start = pos;
    while (pos < n && t[pos] != ',' && !isLineEndOrFinalCR(t, pos)) {
      if (t[pos] == '"') return fail(pos, "bare \" in non-quoted field");
      ++pos;
    }
    fields.emplace_back(t.substr(start, pos - start));
    // A comma always promises another field, so "a," reads as two fields, the second one empty.
    if (pos < n && t[pos] == ',') {
      ++pos;
      continue;
    }
    break;
  }
  if (partial) *partial = fields;
  return fields;
}

std::string csvRecordWrite(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    if (!needsQuotes(f)) {
      out += f;
      continue;
    }
    out += '"';
    for (const char c : f) {
      // Quotes inside the field are doubled, the form csvRecordRead turns back into one: a"b
      // becomes "a""b".
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

Error patternsRead(std::optional<std::vector<std::string>>& field, std::string_view text) {
  if (text.empty()) {
    // Sets an empty list rather than leaving the optional without a value.
    field.emplace();
    return {};
  }
  std::vector<std::string> got;
  const auto r = csvRecordRead(text, &got);
  // Assigned before the error is looked at, so a failed read still replaces the old list, with the
  // fields read up to the fault. A caller that wants the old value must keep it, as settingsApply
  // does by working on a copy.
  field = std::move(got);
  const Error err = r ? Error{} : r.error();
  tressle::With(tressle::Str("scope", "patternsRead"))
      .Dump("patterns read", tressle::Str("value", text), tressle::Json("patterns", *field), tressle::Err(err));
  return err;
}

std::string patternsWrite(const std::vector<std::string>& patterns) {
  if (patterns.empty()) return {};
  std::string out = csvRecordWrite(patterns);
  out.pop_back();  // the record's line feed
  return out;
}

Settings settings(const Spec& s) {
  Settings out;
  for (const auto& [key, write] : writers()) out.emplace(key, write(s));
  return out;
}

std::pair<Spec, Error> settingsApply(const Spec& s, const Settings& table) {
  return settingsApply(s, table, tressle::With(tressle::Str("dir", s.Path)));
}

std::pair<Spec, Error> settingsApply(const Spec& s, const Settings& table, const tressle::Logger& base) {
  const auto log = base.With(tressle::Str("scope", "settingsApply"));
  Spec next = s;  // a deep copy: the lists are values
  // The table is a sorted map, so with several bad entries the error names the first key in
  // alphabetical order.
  for (const auto& [key, value] : table) {
    const auto it = readers().find(key);
    if (it == readers().end()) {
      log.Debug("unknown setting refused", tressle::Str("setting", key), tressle::Str("value", value));
      return {s, Error::Format("no such setting: {}", key)};
    }
    if (const Error err = it->second(next, corvane::TrimSpace(value))) {
      log.Debug("setting value refused", tressle::Str("setting", key), tressle::Str("value", value),
                tressle::Err(err));
      // Returns the original, not the copy, which may already hold values from earlier keys.
      return {s, Error::Wrap(err, key)};
    }
    log.Debug("setting read", tressle::Str("setting", key), tressle::Str("value", value));
  }
  // Runs only after the last key, so that validation sees the final combination and not a
  // half-applied one. A failure here still returns the changed copy, together with the error.
  Error err = validate(next, base);
  // Logged before the return below, which moves the error away.
  log.Debug("settings applied", tressle::Int("settings", static_cast<int64_t>(table.size())),
            tressle::Bool("valid", err.ok()), tressle::Err(err));
  return {std::move(next), std::move(err)};
}

}  // namespace vantrel::daemon
