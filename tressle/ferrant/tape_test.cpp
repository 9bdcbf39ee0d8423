/*
 * Checks that a record put on tape and encoded later gives the same line as one encoded at once.
 * Each case goes through recordToJSON for the expected bytes and through recordToTape and
 * tapeToJSON for the actual ones, so a change to the line format needs no change to the table. Two
 * further tests cover what that comparison cannot: that a tape holds its own copy of the texts,
 * and that damaged tapes are refused with the output untouched.
 */
#include "tressle/ferrant/tape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tressle/ferrant/encode.h"
#include "tressle/value.h"

namespace tressle::ferrant {
namespace {

using corvane::Time;

// A record as a handler sees it: attributes given to With (under
// `loggerPrefix`), the record's own under the open groups `prefix`.
struct Case {
  const char* name;
  std::vector<Attr> logger;
  std::vector<Attr> record;
  std::string prefix = "";
  std::string loggerPrefix = "";
  Level level = kInfo;
  std::string message = "file deleted";
  std::string file = "/src/internal/daemon/sweep_visit.cpp";
  int line = 187;
  std::string host = "";
  Time time = Time::FromUnix(1797235844, 123456789, 3600);
};

Record recordOf(const Case& c) {
  Record r;
  r.time = c.time;
  r.level = c.level;
  r.message = c.message;
  r.file = c.file;
  r.line = c.line;
  r.attrs = c.record;
  return r;
}

class NoJSON final : public AnyValue {
 public:
  // Returning false sends the encoder to Text(), whose quotes then need escaping. The tape renders
  // this value while it is being made, so the fallback is settled before tapeToJSON runs.
  bool AppendJSON(std::string& out) const override {
    out += "{\"half";  // a partial write that must be taken back
    return false;
  }
  std::string Text() const override { return "no json \"here\""; }
};

// The tape's line is the line encoded at once, byte for byte.
TEST(Tape, LineIsTheSameBytesAsEncodingAtOnce) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Longer than 65535 bytes, so a text length kept in 16 bits would not survive the round trip;
  // the tape writes 32.
  const std::string longText(70000, 'x');
  // The cases aim at each branch of the tape's value switch and at the rules for keys. Under the
  // prefix "g.h" the nested groups give the keys "g.h.a.b.c", "g.h..x" and "g.h.", and the empty
  // group gives none. With no prefix an empty key adds no dot, which leaves "x" and "". A "scope"
  // that is not a string goes on the tape as its text, so the int 7 becomes "7".
  std::vector<Case> cases = {
      {.name = "a sweep's deletion",
       .logger = {Str("scope", "sweepRun"), Str("job", "/data/in"), Int("run", 12)},
       .record = {Str("scope", "fileDelete"), Str("path", "/data/in/a b.txt"), Float("age_seconds", 5184000.25),
                  Float("delete_after_seconds", 2592000), Int("bytes", 4096)},
       .host = "build-7"},
      {.name = "control bytes, quotes, backslashes, invalid UTF-8",
       .record = {Str("k\"\\q\x01", std::string("a\x00\x1f\n\r\t\"\\\xc3\xa9\xff\xfe\x7f", 15))},
       .message = std::string("m\x00\x02\"\\\xc0\xaf", 7),
       .host = "h\"\n"},
      {.name = "numbers at their limits",
       .record = {Int("min", std::numeric_limits<int64_t>::min()), Int("max", std::numeric_limits<int64_t>::max()),
                  Uint("u", std::numeric_limits<uint64_t>::max()), Float("nan", nan), Float("inf", -inf),
                  Float("neg0", -0.0), Float("tiny", 5e-324), Float("third", 1.0 / 3), Bool("t", true),
                  Bool("f", false), Dur("d", corvane::Duration(-1))}},
      {.name = "nested groups under open groups, empty group and empty keys",
       .logger = {Group("p", Int("q", 1))},
       .record = {Group("a", Group("b", Bool("c", true)), Group("e")), Group("", Int("x", 1)), Int("", 2)},
       .prefix = "g.h",
       .loggerPrefix = "g"},
      {.name = "empty keys at the top",
       .record = {Group("", Group("", Int("x", 1))), Int("", 2)}},
      {.name = "repeated keys, the last wins in its place, across logger and record",
       .logger = {Str("path", "old"), Int("n", 1)},
       .record = {Int("k", 1), Str("path", "new"), Int("k", 3)}},
      {.name = "times, errors, levels, sources",
       .record = {TimeVal("t", Time::FromUnix(1767323045, 500000000, 0)),
                  TimeVal("z", Time::FromUnix(1767323045, 0, -5 * 3600)),
                  Err(corvane::Error::Wrap(corvane::Error::New("permission denied"), "open \"x\"")),
                  Attr("lv", Value::LevelOf(kWarn)), Attr("src", Value::SourceOf("a/b.cpp", 9))}},
      {.name = "any values: JSON form, text when there is none, null",
       .record = {Json("j", nlohmann::json{{"a", {1, "\x01"}}}), Attr("e", Value::AnyOf(std::make_shared<NoJSON>())),
                  Attr("n", Value::AnyOf(nullptr))}},
      {.name = "scope of other kinds, in its text form",
       .record = {TimeVal("scope", Time::FromUnix(1767323045, 500000000, 0))}},
      {.name = "scope as an error", .record = {Err("scope", corvane::Error::New("e\"rr"))}},
      {.name = "scope as an any value", .record = {Json("scope", nlohmann::json{{"a", 1}})}},
      {.name = "scope given twice, an int last", .record = {Str("scope", "s"), Int("scope", 7)}},
      {.name = "own source attribute, no call location, levels off the usual names",
       .record = {Str("source", "mine:1")},
       .level = -6,
       .file = ""},
      {.name = "DUMP level, source of a path ending in a slash", .level = kDump, .file = "dir/"},
      {.name = "a long text and a whole second", .record = {Str("big", longText)},
       .time = Time::FromUnix(1767323045, 0, -(3 * 3600 + 1800))},
  };
  for (const Case& c : cases) {
    std::vector<Attr> flat;
    // Both encoders expect the logger's attributes flattened already and apply `prefix` only to
    // the record's own, so the list is built once and given to both.
    for (const Attr& a : c.logger) appendFlattened(flat, a, c.loggerPrefix);
    const Record r = recordOf(c);
    std::string want;
    recordToJSON(want, r, flat, c.prefix, c.host);
    std::string tape;
    recordToTape(tape, r, flat, c.prefix, c.host);
    // Starting from a non-empty string shows that the line is appended and what was there stays.
    std::string got = "kept";
    ASSERT_TRUE(tapeToJSON(got, tape)) << c.name;
    EXPECT_EQ(got, "kept" + want) << c.name;
  }
}

TEST(Tape, OwnsWhatTheRecordBorrowed) {
  std::string path = "/data/a";
  std::string message = "file deleted";
  std::string tape;
  {
    const std::vector<Attr> attrs = {Str("path", path)};
    Record r;
    r.time = Time::FromUnix(1767323045, 0, 0);
    r.message = message;
    r.attrs = attrs;
    recordToTape(tape, r, {}, "", "h");
  }
  // The attributes are gone by now, and the texts are overwritten at the same length, so their
  // buffers stay where they were. Had the tape kept a reference to them, the line would show "#"
  // characters.
  path.assign(path.size(), '#');
  message.assign(message.size(), '#');
  std::string line;
  ASSERT_TRUE(tapeToJSON(line, tape));
  // The one place where the bytes are spelled out. A record with no "scope" attribute still gets
  // an empty scope member, and one with no file gets no source.
  EXPECT_EQ(line,
            R"({"ts":"2026-01-02T03:04:05.000000Z","level":"INFO","log":"file deleted",)"
            R"("attrs":{"path":"/data/a"},"scope":"","host":"h"})");
}

TEST(Tape, BytesThatAreNoTapeAreRefusedAndAppendNothing) {
  std::string tape;
  Record r;
  const std::vector<Attr> attrs = {Str("path", "/p"), Int("n", 1)};
  r.attrs = attrs;
  recordToTape(tape, r, {}, "", "");
  std::string extra = tape + "x";
  // Each input fails at a different check. The empty one and the one missing its first byte fail
  // on the mark, and the bare "TAPE" runs out in the fixed fields. Without its last byte, the tape
  // ends inside the 8-byte number of "n". The extra "x" is left over after the last attribute. The
  // line is encoded only once the whole tape has been read, so none of these leaves half a line
  // behind.
  for (const std::string& bad : {std::string(), std::string("TAPE"), tape.substr(0, tape.size() - 1),
                                 tape.substr(1), extra}) {
    std::string out = "kept";
    EXPECT_FALSE(tapeToJSON(out, bad)) << bad.size();
    EXPECT_EQ(out, "kept");
  }
}

}  // namespace
}  // namespace tressle::ferrant
