/*
 * Pins the exact bytes of the shipped JSON line. Rows of a table run through encodeCase, which
 * flattens the logger's attributes beforehand as the handler does and leaves the record's own to
 * recordToJSON; each result is compared with a line assembled from the row's expected pieces. Two
 * further tests parse a line full of control characters back as JSON, and check that flattened
 * attributes keep their text after the source strings change.
 */
#include "tressle/ferrant/encode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tressle/value.h"

namespace tressle::ferrant {
namespace {

using corvane::Time;

// 2026-12-14T09:10:44.123456789+01:00
const Time kTime = Time::FromUnix(1797235844, 123456789, 3600);

// A record encoded as the handler would: `logger` are the attributes given
// to With under `loggerPrefix`, the record's own are flattened under
// `prefix`.
struct Case {
  const char* name;
  std::vector<Attr> logger;
  std::vector<Attr> record;
  // Raw JSON, pasted into the expected line unchanged, so keys and texts must already be escaped
  // and in output order.
  std::string expectAttrs;   // the attrs member's object
  // Empty still expects the member, written as "scope":"", because the line carries it for records
  // without a scope too.
  std::string expectScope = "";
  std::string prefix = "";
  std::string loggerPrefix = "";
  Level level = kInfo;
  std::string message = "m";
  // With no file the rows expect no source member; a row that sets file and line expects one, such
  // as "runner:88", unless it brings its own source attribute.
  std::string file = "";
  int line = 0;
  std::string expectLevel = "INFO";
  // The escaped form of message; a row that changes one has to change the other.
  std::string expectLog = "m";
  Time time = kTime;
  // The nanoseconds are cut, not rounded: 123456789 becomes .123456.
  std::string expectTs = "2026-12-14T09:10:44.123456+01:00";
};

std::string encodeCase(const Case& c) {
  std::vector<Attr> flat;
  // Logger attributes go in first and in order, since the last of repeated keys wins and a
  // record's attribute must be able to replace a logger's.
  for (const Attr& a : c.logger) appendFlattened(flat, a, c.loggerPrefix);
  Record r;
  r.time = c.time;
  r.level = c.level;
  r.message = c.message;
  r.file = c.file;
  r.line = c.line;
  // Left unflattened: recordToJSON puts these under the prefix itself, so flattening them here
  // would apply it twice.
  r.attrs = c.record;
  std::string out;
  // No host is passed, so the line ends with the scope member.
  recordToJSON(out, r, flat, c.prefix);
  return out;
}

// A value whose JSON form fails after it has already written to the output. The encoder has to cut
// the output back to where the value began and write Text() as an escaped string instead; a
// leftover {"half" would spoil the line.
class ErrorAny final : public AnyValue {
 public:
  bool AppendJSON(std::string& out) const override {
    out += "{\"half";  // a partial write that must be taken back
    return false;
  }
  // The quotes in the text show that the fallback is escaped as well.
  std::string Text() const override { return "no json \"here\""; }
};

// Each row isolates one rule of the format. For repeated keys, k=1, m=2, k=3 gives {"m":2,"k":3}:
// the earlier k disappears and the later one keeps its own position. The rows run in order on one
// thread, so the row with another fraction in kTime's second really does follow records of that
// same second.
TEST(RecordToJSON, Cases) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // JSON has no literal for NaN or infinity, so the numbers row expects the strings "NaN" and
  // "-Inf".
  const double inf = std::numeric_limits<double>::infinity();
  // Designated initialisers must follow the order of Case's fields; a new field with a default
  // leaves the existing rows valid.
  std::vector<Case> cases = {
      {.name = "no attributes and no call location", .expectAttrs = "{}"},
      {.name = "source member from the base name of the call's file",
       .logger = {Str("scope", "run")},
       .record = {Str("dir", "C:/data/in")},
       .expectAttrs = R"({"source":"runner:88","dir":"C:/data/in"})",
       .expectScope = "run",
       .file = "/src/internal/daemon/runner",
       .line = 88},
      {.name = "record scope replaces the logger's and leaves attrs",
       .logger = {Str("scope", "sweepRun"), Str("dir", "d")},
       .record = {Str("scope", "walk")},
       .expectAttrs = R"({"dir":"d"})",
       .expectScope = "walk"},
      {.name = "last of repeated keys wins in its place",
       .record = {Int("k", 1), Int("m", 2), Int("k", 3)},
       .expectAttrs = R"({"m":2,"k":3})"},
      {.name = "repeated key across logger and record",
       .logger = {Str("path", "old"), Int("n", 1)},
       .record = {Str("path", "new")},
       .expectAttrs = R"({"n":1,"path":"new"})"},
      {.name = "record attribute inside open groups",
       .record = {Int("n", 1)},
       .expectAttrs = R"({"g.h.n":1})",
       .prefix = "g.h"},
      {.name = "group attribute flattened",
       .record = {Group("p", Int("q", 1), Str("r", "x"))},
       .expectAttrs = R"({"p.q":1,"p.r":"x"})"},
      {.name = "nested groups under open groups; empty group adds nothing",
       .record = {Group("a", Group("b", Bool("c", true)), Group("e"))},
       .expectAttrs = R"({"g.a.b.c":true})",
       .prefix = "g"},
      {.name = "logger attribute given inside a group",
       .logger = {Group("p", Int("q", 1))},
       .record = {Int("n", 2)},
       .expectAttrs = R"({"g.p.q":1,"g.n":2})",
       .prefix = "g",
       .loggerPrefix = "g"},
      {.name = "own source attribute suppresses the generated one",
       .record = {Int("a", 1), Str("source", "mine:1")},
       .expectAttrs = R"({"a":1,"source":"mine:1"})",
       .file = "x/y.cpp",
       .line = 5},
      {.name = "message escapes and bytes passed through",
       .expectAttrs = "{}",
       .message = "a\n\tb\x01\x1b\r\"\\ \xc3\xa9\x7f\xff",
       .expectLog = "a\\n\\tb\\u0001\\u001b\\r\\\"\\\\ \xc3\xa9\x7f\xff"},
      {.name = "keys and texts escaped",
       .record = {Str("k\"q", "v\nw")},
       .expectAttrs = R"({"k\"q":"v\nw"})"},
      {.name = "DUMP level", .expectAttrs = "{}", .level = kDump, .expectLevel = "DUMP"},
      {.name = "level with a distance", .expectAttrs = "{}", .level = 2, .expectLevel = "INFO+2"},
      {.name = "level below DEBUG", .expectAttrs = "{}", .level = -6, .expectLevel = "DEBUG-2"},
      {.name = "numbers",
       .record = {Int("i", -42), Uint("u", std::numeric_limits<uint64_t>::max()), Float("h", 0.5),
                  Float("big", 2592000), Float("small", 0.00001), Float("hour", 3600),
                  Float("nan", nan), Float("inf", -inf), Bool("b", false)},
       .expectAttrs = R"({"i":-42,"u":18446744073709551615,"h":0.5,"big":2.592e+06,"small":1e-05,)"
                      R"("hour":3600,"nan":"NaN","inf":"-Inf","b":false})"},
      {.name = "duration, time, error",
       .record = {Dur("d", corvane::kMillisecond * 1500),
                  TimeVal("t", Time::FromUnix(1767323045, 500000000, 0)),
                  TimeVal("z", Time::FromUnix(1767323045, 0, -5 * 3600)),
                  Err(corvane::Error::Wrap(corvane::Error::New("permission denied"), "open x"))},
       .expectAttrs = R"({"d":1500000000,"t":"2026-01-02T03:04:05.5Z",)"
                      R"("z":"2026-01-01T22:04:05-05:00","err":"open x: permission denied"})"},
      {.name = "any values: JSON form, or text when there is none",
       .record = {Json("j", nlohmann::json{{"a", {1, 2}}}),
                  Attr("e", Value::AnyOf(std::make_shared<ErrorAny>()))},
       .expectAttrs = R"({"j":{"a":[1,2]},"e":"no json \"here\""})"},
      {.name = "scope of another kind in its text form",
       .record = {Int("scope", 42)},
       .expectAttrs = "{}",
       .expectScope = "42"},
      {.name = "same second as an earlier record, other fraction",
       .expectAttrs = "{}",
       .time = Time::FromUnix(1797235844, 5000, 3600),
       .expectTs = "2026-12-14T09:10:44.000005+01:00"},
      {.name = "zero offset written Z, fraction cut to microseconds",
       .expectAttrs = "{}",
       .time = Time::FromUnix(1767323045, 999999999, 0),
       .expectTs = "2026-01-02T03:04:05.999999Z"},
      {.name = "whole second keeps six zero digits",
       .expectAttrs = "{}",
       .time = Time::FromUnix(1767323045, 0, -(3 * 3600 + 1800)),
       .expectTs = "2026-01-01T23:34:05.000000-03:30"},
  };
  for (const Case& c : cases) {
    // Built by hand rather than with a JSON library, so that member order, spacing and escapes are
    // compared byte for byte.
    const std::string want = "{\"ts\":\"" + c.expectTs + "\",\"level\":\"" + c.expectLevel +
                             "\",\"log\":\"" + c.expectLog + "\",\"attrs\":" + c.expectAttrs +
                             ",\"scope\":\"" + c.expectScope + "\"}";
    EXPECT_EQ(encodeCase(c), want) << c.name;
  }
}

TEST(RecordToJSON, EveryLineIsValidJSONWithTheFiveMembersInOrder) {
  Case c{.record = {Str("path", "a\x01\"b"), Float("nan", std::nan("")), Group("g", Str("x", "\t"))},
         .expectAttrs = ""};
  // The explicit length keeps the leading NUL; built from the literal alone, the string would be
  // empty.
  c.message = std::string("\x00\x1f", 2);
  const std::string line = encodeCase(c);
  nlohmann::json j;
  // Fatal on failure, because the lookups below need a parsed object.
  ASSERT_NO_THROW(j = nlohmann::json::parse(line)) << line;
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // nlohmann sorts object keys; the order is checked on the text.
  EXPECT_LT(line.find("\"ts\""), line.find("\"level\""));
  EXPECT_LT(line.find("\"level\""), line.find("\"log\""));
  EXPECT_LT(line.find("\"log\""), line.find("\"attrs\""));
  EXPECT_LT(line.find("\"attrs\""), line.find("\"scope\""));
  // Five, as encodeCase gives no host; a sixth member would be "host".
  EXPECT_EQ(keys.size(), 5u);
  EXPECT_EQ(j["log"], std::string("\x00\x1f", 2));
  EXPECT_EQ(j["attrs"]["path"], "a\x01\"b");
  EXPECT_EQ(j["attrs"]["g.x"], "\t");
  // Rows are separated by line feeds, so one inside a record would split it in two.
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Flattens a plain attribute and a group, then overwrites the strings they were built from.
TEST(AppendFlattened, OwnsItsKeysAndTexts) {
  std::vector<Attr> out;
  {
    std::string key = "k";
    std::string val = "value that outlives nothing";
    appendFlattened(out, Str(key, val), "");
    appendFlattened(out, Group(key, Str(key, val)), "pre");
    // Overwriting at the same length reuses the string's buffer, so an attribute that merely
    // pointed into it would now read '#' characters, a visible mismatch instead of a read of freed
    // memory.
    key.assign(key.size(), '#');
    val.assign(val.size(), '#');
  }
  // Fatal on failure, since both elements are indexed below.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].key, "k");
  EXPECT_EQ(out[0].value.str(), "value that outlives nothing");
  // Prefix, group name and member key joined by dots: pre, k and k.
  EXPECT_EQ(out[1].key, "pre.k.k");
  EXPECT_EQ(out[1].value.str(), "value that outlives nothing");
}

}  // namespace
}  // namespace tressle::ferrant
