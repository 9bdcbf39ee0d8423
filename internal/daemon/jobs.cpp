/*
 * Converts job specifications to and from JSON, builds a new one from defaults, and checks whether
 * one can be used. Reading and checking are separate steps: SpecFromJSON fails only on wrong JSON
 * types, so a specification it returns may still hold values that validate refuses. validate looks
 * at the numbers first, then hands the include and exclude patterns together to patternsValidate.
 * Failures come back as error values, except from from_json, which throws as the JSON library
 * expects and which SpecFromJSON wraps. The functions share no mutable state.
 */
#include "internal/daemon/jobs.h"

#include <nlohmann/json.hpp>

#include "corvane/match.h"
#include "corvane/strconv.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

namespace {

// Thirty days: 1 h * 24 * 30 = 720 h.
constexpr corvane::Duration kDefaultDeleteAfter = corvane::kHour * 24 * 30;
constexpr corvane::Duration kDefaultPeriod = corvane::kHour;
// Inclusive: a period of exactly one minute passes validate, 59 seconds does not.
constexpr corvane::Duration kMinPeriod = corvane::kMinute;

// Writes null for an absent list and [] for one that is set but empty, so the difference survives
// a round trip through listFromJSON.
template <class J>
void listToJSON(J& j, const char* key, const std::optional<std::vector<std::string>>& l) {
  if (l) {
    j[key] = *l;
  } else {
    j[key] = nullptr;
  }
}

// A missing key and an explicit null both give an absent list, while [] gives a present, empty
// one. A value of another type makes get throw.
std::optional<std::vector<std::string>> listFromJSON(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  return it->get<std::vector<std::string>>();
}

// The number is a plain count of the duration's ticks, the same count() that specWrite stores; one
// hour is 3600000000000.
corvane::Duration durationFromJSON(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return corvane::Duration{0};
  return corvane::Duration{it->get<int64_t>()};
}

bool boolFromJSON(const nlohmann::json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  return it->get<bool>();
}

nlohmann::json listAttr(const std::optional<std::vector<std::string>>& l) {
  return l ? nlohmann::json(*l) : nlohmann::json(nullptr);
}

// One template serves both JSON types. With ordered_json the keys come out in the order of these
// assignments, so moving a line changes the output.
template <class J>
void specWrite(J& j, const Spec& s) {
  j = J::object();
  j["path"] = s.Path;
  listToJSON(j, "includes", s.Includes);
  listToJSON(j, "excludes", s.Excludes);
  j["archive_after"] = s.ArchiveAfter.count();
  j["delete_after"] = s.DeleteAfter.count();
  j["period"] = s.Period.count();
  j["modtime"] = s.Modtime;
  j["keep_under"] = s.KeepUnder;
  j["enabled"] = s.Enabled;
}

}  // namespace

void to_json(nlohmann::json& j, const Spec& s) { specWrite(j, s); }
void to_json(nlohmann::ordered_json& j, const Spec& s) { specWrite(j, s); }

// Absent keys read as the zero value of their field.
void from_json(const nlohmann::json& j, Spec& s) {
  // Refuses arrays, null and scalars up front, with the library's own exception type so that the
  // catch in SpecFromJSON covers it.
  if (!j.is_object()) throw nlohmann::json::type_error::create(302, "a job specification must be an object", &j);
  // Filled separately and moved into s only at the end, so a throw halfway leaves the caller's
  // value untouched.
  Spec out;
  if (const auto it = j.find("path"); it != j.end() && !it->is_null()) out.Path = it->get<std::string>();
  out.Includes = listFromJSON(j, "includes");
  out.Excludes = listFromJSON(j, "excludes");
  out.ArchiveAfter = durationFromJSON(j, "archive_after");
  out.DeleteAfter = durationFromJSON(j, "delete_after");
  // Without the key this is zero, not the default of specNew, and validate then rejects it.
  out.Period = durationFromJSON(j, "period");
  out.Modtime = boolFromJSON(j, "modtime");
  if (const auto it = j.find("keep_under"); it != j.end() && !it->is_null()) out.KeepUnder = it->get<int64_t>();
  out.Enabled = boolFromJSON(j, "enabled");
  s = std::move(out);
}

nlohmann::json SpecToJSON(const Spec& s) {
  nlohmann::json j;
  to_json(j, s);
  return j;
}

corvane::Result<Spec> SpecFromJSON(const nlohmann::json& j) {
  try {
    Spec s;
    from_json(j, s);
    return s;
  } catch (const nlohmann::json::exception& e) {
    return corvane::Fail(corvane::Error::Format("read job specification: {}", e.what()));
  }
}

Spec specNew(const std::string& path) {
  Spec s;
  s.Path = path;
  s.DeleteAfter = kDefaultDeleteAfter;
  s.Period = kDefaultPeriod;
  const auto log = tressle::With(tressle::Str("scope", "specNew"), tressle::Str("dir", path));
  log.Debug("new job on the defaults", tressle::Secs("delete_after_seconds", s.DeleteAfter),
            tressle::Secs("period_seconds", s.Period));
  return s;
}

corvane::Error validate(const Spec& s) { return validate(s, tressle::With(tressle::Str("dir", s.Path))); }

// Returns the first failure only. Zero is refused for DeleteAfter and Period but accepted for
// ArchiveAfter and KeepUnder.
corvane::Error validate(const Spec& s, const tressle::Logger& base) {
  const auto log = base.With(tressle::Str("scope", "validate"));
  if (s.DeleteAfter.count() <= 0) {
    log.Debug("delete after is not above zero", tressle::Secs("delete_after_seconds", s.DeleteAfter));
    return corvane::Error::New("delete after must be a duration above zero, such as P30D");
  }
  if (s.Period.count() <= 0) {
    log.Debug("every is not above zero", tressle::Secs("period_seconds", s.Period));
    return corvane::Error::New("every must be a duration above zero, such as PT1H");
  }
  // A shorter period only keeps the walker busy: each sweep walks the whole
  // directory again.
  if (s.Period < kMinPeriod) {
    log.Debug("every is below the shortest period", tressle::Secs("period_seconds", s.Period));
    return corvane::Error::New("every: at least PT1M");
  }
  if (s.ArchiveAfter.count() < 0) {
    log.Debug("archive after is negative", tressle::Secs("archive_after_seconds", s.ArchiveAfter));
    return corvane::Error::New("archive after cannot be negative");
  }
  if (s.KeepUnder < 0) {
    log.Debug("keep under is negative", tressle::Int("keep_under_bytes", s.KeepUnder));
    return corvane::Error::New("keep under cannot be negative; give a size such as 500M, 20G or 1.5T");
  }
  log.Debug("durations valid, checking the patterns", tressle::Json("includes", listAttr(s.Includes)),
            tressle::Json("excludes", listAttr(s.Excludes)));
  // Includes go first, so a malformed include is reported ahead of a malformed exclude.
  std::vector<std::string> all = patternsOf(s.Includes);
  const auto& ex = patternsOf(s.Excludes);
  all.insert(all.end(), ex.begin(), ex.end());
  // Passes base rather than log, which already carries this function's scope; patternsValidate
  // adds its own.
  return patternsValidate(all, base);
}

namespace {

// The first malformed '/'-separated part of `text` (empty parts included),
// with the matcher's error; an empty error when every part is well formed.
corvane::Error firstMalformedPart(std::string_view text, std::string_view& part) {
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    // "a//b" yields "a", "" and "b", and a trailing slash yields a last empty part. The view
    // points into text, so it must not outlive it.
    part = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Matching against the empty text examines the whole part.
    if (const auto r = corvane::MatchSegment(part, ""); !r) return r.error();
    if (slash == std::string_view::npos) return {};
    start = slash + 1;
  }
}

}  // namespace

corvane::Error patternsValidate(const std::vector<std::string>& patterns, const tressle::Logger& base) {
  const auto log = base.With(tressle::Str("scope", "patternsValidate"));
  for (const std::string& pattern : patterns) {
    std::string_view part;
    corvane::Error err = firstMalformedPart(pattern, part);
    // Matching trims the pattern first, which can leave a '\' dangling at
    // its end ("a\ " reads as "a\"): such a pattern would fail every
    // sweep, so the trimmed text is checked as well.
    if (!err) {
      const std::string_view trimmed = corvane::TrimSpace(pattern);
      // Trimming can only shorten, so equal sizes mean the same text and the second check is
      // skipped.
      if (trimmed.size() != pattern.size()) err = firstMalformedPart(trimmed, part);
    }
    if (err) {
      log.Debug("pattern malformed", tressle::Str("pattern", pattern), tressle::Str("part", part), tressle::Err(err));
      // Quotes the whole pattern as given, untrimmed; the offending part appears only in the log
      // record.
      return corvane::Error::Wrapf(err, "pattern {}", corvane::Quote(pattern));
    }
  }
  log.Debug("patterns valid", tressle::Int("patterns", static_cast<int64_t>(patterns.size())));
  return {};
}

}  // namespace vantrel::daemon
