/*
 * Pins down the job specification's defaults, its JSON form, and the errors and DEBUG records of
 * its validation. Tests usually start from specNew, change the fields under test and compare the
 * outcome with exact texts. Those that read log records declare a DefaultCapture before the call,
 * since it swaps the process-wide default logger and records logged earlier would be missed.
 * Because that logger is shared, these tests must not run at the same time on several threads of
 * one process.
 */
#include "internal/daemon/jobs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/match.h"
#include "internal/daemon/jobs_capture_test.h"

namespace vantrel::daemon {
namespace {

using corvane::Duration;
using corvane::kHour;
using testing::DefaultCapture;

constexpr Duration kDay = kHour * 24;

TEST(SpecNew, DefaultsAndRecord) {
  DefaultCapture cap;
  const Spec s = specNew("/srv/tmp");
  EXPECT_EQ(s.Path, "/srv/tmp");
  EXPECT_FALSE(s.Includes.has_value());
  EXPECT_FALSE(s.Excludes.has_value());
  EXPECT_EQ(s.ArchiveAfter.count(), 0);
  // Thirty days in nanoseconds: 30 * 86400 s = 2592000 s, times 1e9.
  EXPECT_EQ(s.DeleteAfter.count(), 2592000000000000);
  EXPECT_EQ(s.Period.count(), 3600000000000);
  EXPECT_FALSE(s.Modtime);
  EXPECT_FALSE(s.Enabled);
  const auto recs = cap->withMessage("new job on the defaults");
  // ASSERT, not EXPECT: with no record the test must stop here, before recs[0] reads past the end.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].level, tressle::kDebug);
  EXPECT_EQ(recs[0]["scope"], "specNew");
  EXPECT_EQ(recs[0]["dir"], "/srv/tmp");
  EXPECT_EQ(recs[0]["delete_after_seconds"], "2.592e+06");  // 2592000 as a real number
  EXPECT_EQ(recs[0]["period_seconds"], "3600");
  EXPECT_TRUE(validate(s).ok());
}

TEST(SpecJSON, DurationsAsNanosecondsAndListsKeepAbsentVersusEmpty) {
  Spec s = specNew("/d");
  // One list is set empty while Includes stays absent, so a single record covers both `[]` and
  // `null`.
  s.Excludes = std::vector<std::string>{};
  s.Modtime = true;
  const nlohmann::json j = SpecToJSON(s);
  // nlohmann::json keeps object keys sorted, so the expected text is alphabetical whatever order
  // to_json assigns them in.
  EXPECT_EQ(j.dump(),
            R"({"archive_after":0,"delete_after":2592000000000000,"enabled":false,"excludes":[],)"
            R"("includes":null,"keep_under":0,"modtime":true,"path":"/d","period":3600000000000})");
  const auto back = SpecFromJSON(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back.has_value());
  // An absent optional is unequal to one holding an empty vector, so this already fails if reading
  // merges the two; the checks below show which list changed.
  EXPECT_EQ(*back, s);
  EXPECT_FALSE(back->Includes.has_value());
  ASSERT_TRUE(back->Excludes.has_value());
  EXPECT_TRUE(back->Excludes->empty());

  // Keys left out of the object are accepted, not reported as errors.
  const auto withList = SpecFromJSON(nlohmann::json::parse(R"({"path":"/e","includes":["*.tmp","a/**"]})"));
  ASSERT_TRUE(withList.has_value());
  EXPECT_EQ(withList->Includes, (std::vector<std::string>{"*.tmp", "a/**"}));

  // All four texts are well-formed JSON, so parse succeeds and the refusal comes from the shape:
  // text for a duration, text for a list, an array for the object, a number for a bool. Only the
  // start of the error is compared.
  for (const char* bad : {R"({"period":"PT1H"})", R"({"includes":"*.tmp"})", R"([1])", R"({"modtime":1})"}) {
    SCOPED_TRACE(bad);
    const auto r = SpecFromJSON(nlohmann::json::parse(bad));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("read job specification: ")) << r.error().text();
  }
}

TEST(Validate, RulesInOrderWithTheirTextsAndRecords) {
  struct Case {
    std::string name;
    Duration archive, del, period;
    std::string err;       // empty: valid
    std::string message;   // the DEBUG record of the failing rule
    std::string attr;      // its seconds attribute
    std::string attrText;  // and value
  };
  // Several cases sit on an edge. A zero period is also shorter than a minute, yet the "above
  // zero" error must win. One minute less 1 ns is refused and logged as 59.999999999 s, while
  // exactly a minute passes. Delete after has no such minimum, so 1 ns is valid, and archiving
  // later than deleting (60 days against 30) is valid too.
  const std::vector<Case> cases = {
      {"zero delete and period: delete first", Duration{0}, Duration{0}, Duration{0},
       "delete after must be a duration above zero, such as P30D", "delete after is not above zero",
       "delete_after_seconds", "0"},
      {"negative delete", Duration{0}, Duration{-1500000000}, kHour,
       "delete after must be a duration above zero, such as P30D", "delete after is not above zero",
       "delete_after_seconds", "-1.5"},
      {"zero period", Duration{0}, kDay, Duration{0}, "every must be a duration above zero, such as PT1H",
       "every is not above zero", "period_seconds", "0"},
      {"negative archive", Duration{-1}, kDay, kHour, "archive after cannot be negative",
       "archive after is negative", "archive_after_seconds", "-1e-09"},
      {"period of a second", Duration{0}, kDay, corvane::kSecond, "every: at least PT1M",
       "every is below the shortest period", "period_seconds", "1"},
      {"period a nanosecond short of a minute", Duration{0}, kDay, corvane::kMinute - Duration{1},
       "every: at least PT1M", "every is below the shortest period", "period_seconds", "59.999999999"},
      {"delete after a nanosecond, period a minute", Duration{0}, Duration{1}, corvane::kMinute, "", "", "", ""},
      {"archive longer than delete", kDay * 60, kDay * 30, kHour, "", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case keeps the counts of one record exact; it is destroyed at the
    // end of the pass, on `continue` too, which puts the previous logger back.
    DefaultCapture cap;
    Spec s = specNew("/j");
    s.ArchiveAfter = c.archive;
    s.DeleteAfter = c.del;
    s.Period = c.period;
    const Spec before = s;
    const corvane::Error err = validate(s);
    EXPECT_EQ(s, before);
    EXPECT_EQ(err.text(), c.err);
    if (c.err.empty()) {
      // This record marks the step from the duration rules to the patterns: a valid record logs it
      // once, and a failed duration must return before it.
      EXPECT_EQ(cap->withMessage("durations valid, checking the patterns").size(), 1u);
      continue;
    }
    const auto recs = cap->withMessage(c.message);
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(recs[0].level, tressle::kDebug);
    EXPECT_EQ(recs[0]["scope"], "validate");
    EXPECT_EQ(recs[0]["dir"], "/j");
    EXPECT_EQ(recs[0][c.attr], c.attrText);
    EXPECT_TRUE(cap->withMessage("durations valid, checking the patterns").empty());
  }
}

TEST(Validate, PatternsIncludesBeforeExcludes) {
  struct Case {
    std::optional<std::vector<std::string>> includes, excludes;
    std::string err;
  };
  // The second case has three malformed patterns and must report "[x", the first include. In the
  // third the pattern is `b` and one backslash; the error quotes it, which doubles the backslash.
  // The valid case shows that empty parts, a reversed range and an empty pattern are accepted.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"*.tmp"}, std::vector<std::string>{"cache/[a-"},
       R"(pattern "cache/[a-": syntax error in pattern)"},
      {std::vector<std::string>{"ok", "[x", "[y"}, std::vector<std::string>{"[z"},
       R"(pattern "[x": syntax error in pattern)"},
      {std::nullopt, std::vector<std::string>{"a", "b\\"}, R"(pattern "b\\": syntax error in pattern)"},
      {std::vector<std::string>{"/", "a//b", "x/", "**", "[z-a]", ""}, std::nullopt, ""},
      // Not cleaned first: a malformed part behind ".." is still found.
      {std::vector<std::string>{"[/../x"}, std::nullopt, R"(pattern "[/../x": syntax error in pattern)"},
  };
  for (const Case& c : cases) {
    DefaultCapture cap;
    Spec s = specNew("/p");
    s.Includes = c.includes;
    s.Excludes = c.excludes;
    const corvane::Error err = validate(s);
    EXPECT_EQ(err.text(), c.err);
    const auto checked = cap->withMessage("durations valid, checking the patterns");
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_EQ(checked[0]["includes"], c.includes ? nlohmann::json(*c.includes).dump() : "null");
    if (c.err.empty()) {
      const auto ok = cap->withMessage("patterns valid");
      ASSERT_EQ(ok.size(), 1u);
      EXPECT_EQ(ok[0]["scope"], "patternsValidate");
      // One record counts both lists together: the valid case has 6 includes and no excludes, so
      // it expects "6".
      EXPECT_EQ(ok[0]["patterns"], std::to_string(patternsOf(c.includes).size() + patternsOf(c.excludes).size()));
    } else {
      // The pattern text is wrapped around the syntax error, so callers can still test for its
      // kind.
      EXPECT_TRUE(err.Is(corvane::SyntaxError()));
      EXPECT_EQ(cap->withMessage("pattern malformed").size(), 1u);
    }
  }
}

TEST(PatternsValidate, RecordNamesPatternAndPart) {
  DefaultCapture cap;
  const corvane::Error err = patternsValidate({"good/*.log", "logs/x[/y"});
  EXPECT_EQ(err.text(), R"(pattern "logs/x[/y": syntax error in pattern)");
  const auto recs = cap->withMessage("pattern malformed");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["pattern"], "logs/x[/y");
  // Patterns are checked part by part between slashes: "logs/x[/y" gives "logs", "x[" and "y", and
  // the bracket left open in the second is not closed by anything after the slash.
  EXPECT_EQ(recs[0]["part"], "x[");
  EXPECT_EQ(recs[0]["err"], "syntax error in pattern");
  EXPECT_TRUE(patternsValidate({}).ok());
}

// Matching trims a pattern before use; a '\\' that escapes only the
// trailing white space would dangle then, and fail every sweep.
TEST(PatternsValidate, EscapeOfTrailingSpaceIsRefused) {
  EXPECT_EQ(patternsValidate({"a\\ "}).text(), R"(pattern "a\\ ": syntax error in pattern)");
  // The pattern ends in one backslash and a real tab; the error's quoting shows them as `\\` and
  // `\t`.
  EXPECT_EQ(patternsValidate({"x/b\\\t"}).text(), R"(pattern "x/b\\\t": syntax error in pattern)");
  // Match returns an error here, not a plain "no match", which is why validation has to refuse the
  // pattern beforehand.
  EXPECT_FALSE(corvane::Match("a\\ ", "a").has_value());
  // An escaped space inside the pattern stays well formed.
  EXPECT_TRUE(patternsValidate({"a\\ b", " a "}).ok());
}

}  // namespace
}  // namespace vantrel::daemon
