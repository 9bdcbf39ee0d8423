/*
 * Checks the text forms of the settings in both directions, mostly through tables of cases run in
 * a loop with a trace naming the row. The first tests take one value type each (durations, pattern
 * lists, sizes, booleans) and, where there is a writer, feed its output back to the reader. The
 * later ones drive settingsApply on a Spec from specNew and compare whole settings tables, so they
 * rest on the readers and writers tested before them. DefaultCapture catches log records, and some
 * tests hold their messages and fields fixed too.
 */
#include "internal/daemon/settings.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/daemon/jobs_capture_test.h"

namespace vantrel::daemon {
namespace {

using corvane::Duration;
using corvane::kHour;
using corvane::kMinute;
using corvane::kSecond;
using testing::DefaultCapture;

constexpr Duration kDay = kHour * 24;

using List = std::vector<std::string>;

TEST(DurationWrite, WrittenFormTable) {
  struct Case {
    Duration d;
    std::string text;
  };
  // Days are the largest unit written, so 365 days stay P365D and 730 hours become 30 days and 10
  // hours. Zero writes as an empty text, and a fraction appears only on the seconds, without
  // trailing zeros.
  const std::vector<Case> cases = {
      {Duration{0}, ""},
      {kDay * 30, "P30D"},
      {kHour, "PT1H"},
      {kSecond * 20, "PT20S"},
      {kMinute * 90, "PT1H30M"},
      {kHour * 36, "P1DT12H"},
      {kDay * 7, "P7D"},
      {kSecond * 3 / 2, "PT1.5S"},
      {kDay + kSecond, "P1DT1S"},
      {kDay * 365, "P365D"},
      {kHour * 730, "P30DT10H"},
      // Beyond the table: small fractions in plain decimal, the extremes.
      {Duration{1}, "PT0.000000001S"},
      {kMinute + Duration{999999999}, "PT1M0.999999999S"},
      {-kDay, "-P1D"},
      {Duration{std::numeric_limits<int64_t>::max()}, "P106751DT23H47M16.854775807S"},
      {Duration{std::numeric_limits<int64_t>::min()}, "-P106751DT23H47M16.854775808S"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(durationWrite(c.d), c.text);
    // Every written form reads back as the same duration.
    Duration back{12345};
    // back starts at a value no row holds, so the empty text of the zero row has to set it to 0
    // rather than leave it alone.
    ASSERT_TRUE(durationRead(back, c.text).ok());
    EXPECT_EQ(back, c.d);
  }
}

TEST(DurationRead, ConversionAndErrors) {
  struct Case {
    std::string text;
    int64_t ns;         // when err is empty
    std::string err;    // the parser's error
  };
  const int64_t h = kHour.count();
  // A year counts as 365 days and a month as 730 hours, a twelfth of that. In the long row two
  // months are 1460 hours, or 60 days and 20 hours, which is where the separate 20 * h comes from.
  // M means months before the T and minutes after it. A number may lack digits on one side of its
  // point but not on both. A range failure can come from one part or from the sum: 200Y fits
  // alone, 200Y200Y does not.
  const std::vector<Case> cases = {
      {"P1Y", 365 * 24 * h, ""},
      {"P1M", 730 * h, ""},
      {"P4W", 28 * 24 * h, ""},
      {"P1D", 24 * h, ""},
      {"PT1.5H", 90 * kMinute.count(), ""},
      {"PT1M", kMinute.count(), ""},
      {"P1MT1M", 730 * h + kMinute.count(), ""},
      {"P1Y2M3W4DT5H6M7.25S", (365 + 2 * 30 + 21 + 4) * 24 * h + 20 * h + 5 * h + 6 * kMinute.count() + 7250000000, ""},
      {"P", 0, ""},
      {"PT", 0, ""},
      {"P1DT", 24 * h, ""},
      {"P.5D", 12 * h, ""},
      {"P5.D", 5 * 24 * h, ""},
      {"-P1D", -24 * h, ""},
      {"PT0.0000000005S", 1, ""},       // half a nanosecond rounds away from zero
      {"-PT0.0000000005S", -1, ""},
      {"PT0.00000000049999999999S", 0, ""},
      {"PT0.0000000015S", 2, ""},
      {"P0.000000000000000000001Y", 0, ""},
      {"PT9223372036.854775807S", std::numeric_limits<int64_t>::max(), ""},
      {"-PT9223372036.854775808S", std::numeric_limits<int64_t>::min(), ""},
      {"PT1S1S", 2 * kSecond.count(), ""},  // repeated parts add up
      {"p30d", 0, "unexpected input"},
      {"3 days", 0, "unexpected input"},
      {"P3 D", 0, "unexpected input"},
      {"30D", 0, "unexpected input"},
      {"+P1D", 0, "unexpected input"},
      {"PT1D", 0, "unexpected input"},
      {"P1H", 0, "unexpected input"},
      {"P1S", 0, "unexpected input"},
      {"PTT1H", 0, "unexpected input"},
      {"P1T", 0, "unexpected input"},
      {"P1DX", 0, "unexpected input"},
      {"P1", 0, "incomplete expression"},
      {"PT1H30", 0, "incomplete expression"},
      {"PD", 0, "parsing \"\": invalid syntax"},
      {"P1.2.3D", 0, "parsing \"1.2.3\": invalid syntax"},
      {"P.D", 0, "parsing \".\": invalid syntax"},
      // Beyond the signed 64-bit nanosecond range: refused, never wrapped.
      {"PT9223372036.854775808S", 0, "out of range"},
      {"P293Y", 0, "out of range"},
      {"P200YT1000000000H", 0, "out of range"},
      {"P99999999999999999999999999999999999999D", 0, "out of range"},
      {"P200Y200Y", 0, "out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto r = isoDurationParse(c.text);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->count(), c.ns);
    } else {
      ASSERT_FALSE(r.has_value()) << r->count();
      // Only the start is compared, because the range error goes on with an explanation after "out
      // of range".
      EXPECT_TRUE(r.error().text().starts_with(c.err)) << r.error().text();
    }
  }
}

// durationRead adds the field rules to the parser: empty text means zero, and a refusal quotes the
// text, ends with the parser's error and keeps the old field.
TEST(DurationRead, FieldAndErrorText) {
  DefaultCapture cap;
  Duration f{5};
  EXPECT_TRUE(durationRead(f, "").ok());
  EXPECT_EQ(f.count(), 0);
  f = Duration{5};
  const corvane::Error err = durationRead(f, "3 days");
  EXPECT_EQ(err.text(), "\"3 days\" is not an ISO 8601 duration such as P30D or PT20S: unexpected input");
  EXPECT_EQ(f.count(), 5);
  ASSERT_TRUE(durationRead(f, "PT1.5S").ok());
  EXPECT_EQ(f, kSecond * 3 / 2);
  const auto recs = cap->withMessage("duration read");
  // Three reads ran, but just the one that parsed a duration leaves this record; the empty text
  // and the refused one do not.
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["scope"], "durationRead");
  EXPECT_EQ(recs[0]["value"], "PT1.5S");
  EXPECT_EQ(recs[0]["seconds"], "1.5");
}

TEST(Patterns, ReadTable) {
  struct Case {
    std::string text;
    List want;
    std::string err;  // a prefix of the reader's error
  };
  // White space is dropped before a field, not after it, so a space between a closing quote and
  // the comma is an error. Only the first record counts: blank lines ahead of it are skipped and
  // later lines ignored. A lone CR stays inside a field but is dropped at the end of the text.
  // Columns start at 1, and for text after a closing quote the error points at its first
  // character: in "a"b that is b, column 4.
  const std::vector<Case> cases = {
      {"", {}, ""},
      {"*.tmp, *.log", {"*.tmp", "*.log"}, ""},
      {"\"a,b\",c", {"a,b", "c"}, ""},
      {",", {"", ""}, ""},
      {"a,b\nc", {"a", "b"}, ""},
      {"a,b\r\nc", {"a", "b"}, ""},
      {"\" x\"", {" x"}, ""},
      {"a ,  b  ", {"a ", "b  "}, ""},  // trailing white space is kept
      {"  \"q\"\"uote\" , x", {}, "parse error on line 1, column 12: extraneous or missing \" in quoted field"},
      {"\"line\nbreak\",z", {"line\nbreak", "z"}, ""},
      {"\"crlf\r\nbreak\"", {"crlf\nbreak"}, ""},
      {"\"\"", {""}, ""},
      {"\\.", {"\\."}, ""},
      {"\n\nskipped,empty\nlines", {"skipped", "empty"}, ""},
      {"a\rb", {"a\rb"}, ""},
      {"a\r", {"a"}, ""},
      {"a,", {"a", ""}, ""},
      {"a, ", {"a", ""}, ""},
      {"a\"b", {}, "parse error on line 1, column 2: bare \" in non-quoted field"},
      {"\"open", {}, "parse error on line 1, column 1: extraneous or missing \" in quoted field"},
      {"\"a\"b", {}, "parse error on line 1, column 4: extraneous or missing \" in quoted field"},
      {"\"x\ny\"z", {}, "parse error on line 2, column 3: extraneous or missing \" in quoted field"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<List> field;
    const corvane::Error err = patternsRead(field, c.text);
    ASSERT_TRUE(field.has_value());  // set even on failure
    if (c.err.empty()) {
      EXPECT_TRUE(err.ok()) << err.text();
      EXPECT_EQ(*field, c.want);
    } else {
      EXPECT_EQ(err.text(), c.err);
    }
  }
}

TEST(Patterns, WriteTableAndRoundTrip) {
  struct Case {
    List patterns;
    std::string text;
  };
  // Quotes go where the reader needs them: for a comma, a quote, a line break or CR, white space
  // at the front (the no-break space counts), and a field that is exactly a backslash and a point.
  // Trailing space goes bare since the reader keeps it. Empty patterns are bare as well, so two of
  // them give a single comma.
  const std::vector<Case> cases = {
      {{}, ""},
      {{""}, ""},
      {{"*.tmp", "*.log"}, "*.tmp,*.log"},
      {{"a,b", "c"}, "\"a,b\",c"},
      {{" lead"}, "\" lead\""},
      {{"\tlead"}, "\"\tlead\""},
      {{"\xc2\xa0nbsp"}, "\"\xc2\xa0nbsp\""},
      {{"trail "}, "trail "},
      {{"say \"hi\""}, "\"say \"\"hi\"\"\""},
      {{"two\nlines", "cr\rhere"}, "\"two\nlines\",\"cr\rhere\""},
      {{"\\."}, "\"\\.\""},
      {{"\\.x"}, "\\.x"},
      {{"", ""}, ","},
      {{"a", "", "b"}, "a,,b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(patternsWrite(c.patterns), c.text);
    std::optional<List> back;
    ASSERT_TRUE(patternsRead(back, patternsWrite(c.patterns)).ok());
    // The one exception: a list of one empty pattern writes as "", which
    // reads back as the empty list.
    EXPECT_EQ(*back, c.patterns == List{""} ? List{} : c.patterns);
  }
}

// Sizes are decimal, as the panel shows them, with the IEC forms read too;
// every written form reads back as the same size.
TEST(SizeRead, AcceptedRefusedAndWrittenBack) {
  const std::string notASize = " is not a size such as 500M, 20G or 1.5T";
  const std::string tooLarge = " is too large: a size is at most 1000P";
  const std::string zero = "0 would delete every file; leave it empty for no cap";
  struct Case {
    std::string text;
    int64_t bytes;     // when accepted
    std::string back;  // the written form of the bytes
    std::string err;   // after the quoted text, or whole when it starts with "0 "; empty: accepted
  };
  // Writing uses decimal units whatever was read: 1.5GiB is 3 * 2^29 = 1610612736 bytes, written
  // 1.610612736G. The cap of 10^18 bytes is itself accepted and one byte more is not; 889PiB
  // passes it, as 889 * 2^50 is about 1.0009 * 10^18. The row one above the signed 64-bit maximum
  // and the long row of nines would show up a reader that wraps.
  const std::vector<Case> cases = {
      {"", 0, "", ""},
      {"500M", 500'000'000, "500M", ""},
      {"500m", 500'000'000, "500M", ""},
      {"1GB", 1'000'000'000, "1G", ""},
      {"20G", 20'000'000'000, "20G", ""},
      {"1.5T", 1'500'000'000'000, "1.5T", ""},
      {"1.001K", 1001, "1.001K", ""},
      {"2kB", 2000, "2K", ""},
      {"999", 999, "999", ""},
      {"999B", 999, "999", ""},
      {"1234567", 1'234'567, "1.234567M", ""},
      {"1KiB", 1024, "1.024K", ""},
      {"500MiB", 500LL << 20, "524.288M", ""},
      {"1.5GiB", 3LL << 29, "1.610612736G", ""},
      {"2TiB", 2LL << 40, "2.199023255552T", ""},
      {"1mib", 1 << 20, "1.048576M", ""},
      {"1Ki", 1024, "1.024K", ""},
      {"2P", 2'000'000'000'000'000, "2000T", ""},
      {"1000P", kSizeMax, "1000000T", ""},
      {"1000000000000000000", kSizeMax, "1000000T", ""},
      {"0", 0, "", zero},
      {"0M", 0, "", zero},
      {"0.0G", 0, "", zero},
      {"0.5", 0, "", zero},  // fractions of a byte are dropped, which leaves none
      {"1000000000000000001", 0, "", tooLarge},
      {"9000P", 0, "", tooLarge},
      {"1000.1P", 0, "", tooLarge},
      {"889PiB", 0, "", tooLarge},
      {"9223372036854775808", 0, "", tooLarge},
      {"99999999999999999999999999999999999999999", 0, "", tooLarge},
      {"-1", 0, "", notASize},
      {"12X", 0, "", notASize},
      {"1e400", 0, "", notASize},
      {"1.", 0, "", notASize},
      {".", 0, "", notASize},
      {"M", 0, "", notASize},
      {"MiB", 0, "", notASize},
      {"1 G", 0, "", notASize},
      {"1iB", 0, "", notASize},
      {"1MiBB", 0, "", notASize},
      {"1.2.3G", 0, "", notASize},
      {"lots", 0, "", notASize},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A marker value: it must survive each refusal, and each accepted row has to replace it, the
    // empty text with 0.
    int64_t field = 77;
    const corvane::Error err = sizeRead(field, c.text);
    if (!c.err.empty()) {
      // The zero message begins with "0 ", which tells it apart from the two endings that need the
      // quoted text put before them.
      EXPECT_EQ(err.text(), c.err.starts_with("0 ") ? c.err : "\"" + c.text + "\"" + c.err);
      EXPECT_EQ(field, 77);
      continue;
    }
    ASSERT_TRUE(err.ok()) << err.text();
    EXPECT_EQ(field, c.bytes);
    EXPECT_EQ(sizeWrite(field), c.back);
    int64_t again = 77;
    ASSERT_TRUE(sizeRead(again, sizeWrite(field)).ok());
    EXPECT_EQ(again, c.bytes);
  }
}

TEST(BoolRead, AcceptedAndRefused) {
  // These are exact spellings: boolRead neither folds case nor trims, so tRUE and " true" are
  // refused below.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(boolRead(t), corvane::Result<bool>(true)) << t;
  for (const char* t : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(boolRead(t), corvane::Result<bool>(false)) << t;
  for (const char* t : {"", "yes", "tRUE", " true"}) {
    const auto r = boolRead(t);
    ASSERT_FALSE(r.has_value()) << t;
    EXPECT_EQ(r.error().text(), fmt::format("parsing \"{}\": invalid syntax", t));
  }
}

TEST(Settings, NewJobTable) {
  // The whole table is compared, so a key added to or dropped from settings() fails here. The
  // job's path and its enabled flag are not keys of the table.
  const Settings want = {{"includes", ""},   {"excludes", ""}, {"archive_after", ""},
                         {"delete_after", "P30D"}, {"period", "PT1H"}, {"modtime", "false"},
                         {"keep_under", ""}};
  EXPECT_EQ(settings(specNew("/n")), want);
}

// One apply per row: the table given, then either the error text or the
// resulting table of settings.
TEST(SettingsApply, Table) {
  // A row ends in one of three ways: accepted, refused while reading (an unknown key included), or
  // read and then refused by validation. returnsOriginal marks the second, where settingsApply
  // hands back the Spec it was given and writes no "settings applied" record; in the third that
  // record is written with valid set to false.
  struct Case {
    std::string name;
    Settings in;
    std::string err;       // empty: accepted
    Settings wantChanged;  // settings keys whose text differs from the defaults
    bool returnsOriginal;  // a read failure gives back the caller's Spec
  };
  // The start of an error shows who refused: reader errors begin with the key, such as
  // delete_after, while validation speaks of "delete after" or "every". So -P1D and PT0S are good
  // durations that validation turns down, and a period must also reach one minute. cache/[a- reads
  // as a list and fails only as a pattern. Wanted texts are the written forms: P1M comes back as
  // P30DT10H.
  const std::vector<Case> cases = {
      {"empty table", {}, "", {}, false},
      {"archiving off", {{"archive_after", ""}}, "", {}, false},
      {"archiving on", {{"archive_after", "P7D"}}, "", {{"archive_after", "P7D"}}, false},
      {"delete after empty", {{"delete_after", ""}}, "delete after must be a duration above zero, such as P30D", {}, false},
      {"period trimmed", {{"period", "  PT2H \t"}}, "", {{"period", "PT2H"}}, false},
      {"a month", {{"delete_after", "P1M"}}, "", {{"delete_after", "P30DT10H"}}, false},
      {"four weeks", {{"delete_after", "P4W"}}, "", {{"delete_after", "P28D"}}, false},
      {"negative reads, validation refuses", {{"delete_after", "-P1D"}},
       "delete after must be a duration above zero, such as P30D", {}, false},
      {"zero period", {{"period", "PT0S"}}, "every must be a duration above zero, such as PT1H", {}, false},
      {"period of a millisecond", {{"period", "PT0.001S"}}, "every: at least PT1M", {}, false},
      {"period of a minute", {{"period", "PT1M"}}, "", {{"period", "PT1M"}}, false},
      {"lower case", {{"delete_after", "p30d"}},
       "delete_after: \"p30d\" is not an ISO 8601 duration such as P30D or PT20S: unexpected input", {}, true},
      {"words", {{"archive_after", "3 days"}},
       "archive_after: \"3 days\" is not an ISO 8601 duration such as P30D or PT20S: unexpected input", {}, true},
      {"too long", {{"period", "P300Y"}}, "period: \"P300Y\" is not an ISO 8601 duration such as P30D or PT20S: out of range: a duration holds at most about 292 years",
       {}, true},
      {"includes list", {{"includes", "*.tmp, *.log"}}, "", {{"includes", "*.tmp,*.log"}}, false},
      {"quoted comma", {{"includes", "\"a,b\",c"}}, "", {{"includes", "\"a,b\",c"}}, false},
      {"lone comma", {{"excludes", ","}}, "", {{"excludes", ","}}, false},
      {"two lines", {{"includes", "a,b\nc"}}, "", {{"includes", "a,b"}}, false},
      {"bare quote", {{"includes", "a\"b"}}, "includes: parse error on line 1, column 2: bare \" in non-quoted field", {}, true},
      {"malformed pattern", {{"excludes", "cache/[a-"}}, "pattern \"cache/[a-\": syntax error in pattern", {}, false},
      {"modtime yes", {{"modtime", "yes"}}, "modtime: parsing \"yes\": invalid syntax", {}, true},
      {"modtime 1", {{"modtime", "1"}}, "", {{"modtime", "true"}}, false},
      {"enabled", {{"enabled", "true"}}, "no such setting: enabled", {}, true},
      {"path", {{"path", "/elsewhere"}}, "no such setting: path", {}, true},
      {"keep under", {{"keep_under", " 20G "}}, "", {{"keep_under", "20G"}}, false},
      {"keep under emptied", {{"keep_under", ""}}, "", {}, false},
      {"keep under zero", {{"keep_under", "0"}}, "keep_under: 0 would delete every file; leave it empty for no cap",
       {}, true},
      {"keep under in IEC units", {{"keep_under", "500MiB"}}, "", {{"keep_under", "524.288M"}}, false},
      {"keep under too large", {{"keep_under", "9000P"}},
       "keep_under: \"9000P\" is too large: a size is at most 1000P", {}, true},
      {"keep under negative", {{"keep_under", "-1"}},
       "keep_under: \"-1\" is not a size such as 500M, 20G or 1.5T", {}, true},
      {"keep under unit", {{"keep_under", "12X"}},
       "keep_under: \"12X\" is not a size such as 500M, 20G or 1.5T", {}, true},
      {"keep under exponent", {{"keep_under", "1e400"}},
       "keep_under: \"1e400\" is not a size such as 500M, 20G or 1.5T", {}, true},
      {"keep under text", {{"keep_under", "half the disk"}},
       "keep_under: \"half the disk\" is not a size such as 500M, 20G or 1.5T", {}, true},
      {"several", {{"period", "PT30M"}, {"archive_after", "P1D"}, {"modtime", "false"}}, "",
       {{"period", "PT30M"}, {"archive_after", "P1D"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each row, set up before the apply, so the record counts below belong to
    // that row alone.
    DefaultCapture cap;
    const Spec orig = specNew("/s");
    const Spec copy = orig;
    const auto [next, err] = settingsApply(orig, c.in);
    EXPECT_EQ(orig, copy);
    EXPECT_EQ(err.text(), c.err);
    if (c.returnsOriginal) {
      EXPECT_EQ(next, orig);
      EXPECT_TRUE(cap->withMessage("settings applied").empty());
      continue;
    }
    const auto applied = cap->withMessage("settings applied");
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0]["scope"], "settingsApply");
    EXPECT_EQ(applied[0]["dir"], "/s");
    // The number of keys given, not the number that changed: the row that empties archive_after
    // still counts 1.
    EXPECT_EQ(applied[0]["settings"], std::to_string(c.in.size()));
    EXPECT_EQ(applied[0]["valid"], c.err.empty() ? "true" : "false");
    if (!c.err.empty()) continue;
    Settings want = settings(orig);
    // Keys not named in wantChanged must keep their default text, so a setting that changes a
    // neighbour is caught.
    for (const auto& [k, v] : c.wantChanged) want[k] = v;
    EXPECT_EQ(settings(next), want);
    EXPECT_EQ(next.Path, orig.Path);
    EXPECT_EQ(next.Enabled, orig.Enabled);
  }
}

TEST(SettingsApply, ListsAreCopiedAndSetAfterApply) {
  Spec orig = specNew("/l");
  orig.Includes = List{"keep"};
  // An empty text sets an empty list, which differs from a list that is not set. Filling next must
  // also not reach the list orig still holds.
  auto [next, err] = settingsApply(orig, {{"includes", ""}, {"excludes", "x"}});
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(orig.Includes, List{"keep"});
  ASSERT_TRUE(next.Includes.has_value());  // set, though empty
  EXPECT_TRUE(next.Includes->empty());
  EXPECT_EQ(next.Excludes, List{"x"});
  EXPECT_NE(next, orig);
}

TEST(SettingsApply, RecordsOfARefusal) {
  DefaultCapture cap;
  // The spaces around the value tell two texts apart: the record keeps the value as given, while
  // the error quotes it trimmed. The record's err has no key in front, since the key stands in its
  // own field.
  const auto [next, err] = settingsApply(specNew("/r"), {{"archive_after", " 3 days "}});
  EXPECT_FALSE(err.ok());
  const auto recs = cap->withMessage("setting value refused");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["setting"], "archive_after");
  EXPECT_EQ(recs[0]["value"], " 3 days ");  // untrimmed
  EXPECT_EQ(recs[0]["err"], "\"3 days\" is not an ISO 8601 duration such as P30D or PT20S: unexpected input");
  const auto unknown = settingsApply(specNew("/r"), {{"colour", "red"}});
  const auto refused = cap->withMessage("unknown setting refused");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0]["setting"], "colour");
  EXPECT_EQ(refused[0]["value"], "red");
}

}  // namespace
}  // namespace vantrel::daemon
