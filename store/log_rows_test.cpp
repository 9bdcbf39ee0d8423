#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/rows.h"

namespace vantrel::store {
namespace {

std::string show(const std::optional<std::string>& s) { return s ? "\"" + *s + "\"" : "none"; }

std::string show(const LogRow& r) {
  return fmt::format("ts={} level={:?} log={:?} scope={:?} attrs={:?} hasDir={} dir={:?} run={:?} host={:?} "
                     "path={:?} err={:?}",
                     r.ts, r.level, r.log, r.scope, r.attrs, r.hasDir, show(r.dir), show(r.run), r.host,
                     show(r.path), show(r.err));
}

std::string show(const Answered<std::vector<LogRow>>& a) {
  if (!a) return fmt::format("refused {}: {}", a.error().code, a.error().message);
  std::string out;
  for (const LogRow& r : *a) out += show(r) + "\n";
  return out;
}

const std::string kSink =
    R"({"ts":"2026-12-14T09:10:44.123456+01:00","level":"INFO","log":"file deleted","attrs":{"source":"sweep:212",)"
    R"("dir":"/srv/in","run":"R1","path":"/srv/in/a b.log","size":4096,"age_seconds":2.592e+06,)"
    R"("gone":true,"ratio":1e-05,"err":"no \"such\" file"},"scope":"sweepRun","host":"h1"})";

// Both readers over rows the log sink writes and rows it never writes:
// the same rows, byte for byte, or the same refusal. `fast` marks the rows
// the reader without a tree must take itself (the sink's shapes, with the
// zone-aware time input its inserts get).
TEST(LogRows, BothReadersGiveTheSameRowsAndRefusals) {
  struct Case {
    std::string body;
    bool fast;
  };
  const Case cases[] = {
      // The sink's rows, one after the other, with and without white space.
      {kSink + "\n" + kSink + "\n", true},
      {kSink + kSink + " \t\r\n", true},
      {R"({"ts":"2026-12-14T09:10:44Z","level":"DEBUG","log":"tick","attrs":{},"scope":""})", true},
      {"", true},
      {" \n ", true},
      // Escapes in texts and keys: \/, control bytes, \u forms, a surrogate
      // pair, lone surrogates, a NUL.
      {R"({"log":"a\/b\\c\"d\n\t\r\b\f\u0001\u001b\u00e9\u20ac","attrs":{"k\u00e9y":"\ud83d\ude00","x":"\ud800","y":"\udc00z","z":"\u0000"}})",
       true},
      // Invalid UTF-8 and byte 127 pass through, in texts and keys.
      {"{\"log\":\"\xff\xc3(\x7f\",\"attrs\":{\"\xe2\x82\":\"\xc0\xaf\",\"dir\":\"\xfe\"}}", true},
      // Numbers in every form the sink writes, and a few it does not.
      {R"({"attrs":{"a":0,"b":-0,"c":-9223372036854775808,"d":9223372036854775807,"e":18446744073709551615,)"
       R"("f":18446744073709551616,"g":2.592e+06,"h":1e-05,"i":3600,"j":0.5,"k":1E5,"l":-1.5e-3,"m":007,"n":1.}})",
       true},
      // Last wins among repeated keys, at the top and in attrs; attrs null
      // after an object drops it.
      {R"({"level":"A","level":"B","attrs":{"k":1,"dir":"d1","k":2,"dir":"d2","run":"r","run":3}})", true},
      {R"({"attrs":{"dir":"d"},"attrs":null,"log":"x"})", true},
      {R"({"attrs":null,"attrs":{"dir":"d"}})", true},
      // More members than the in-place sort takes, repeated keys among them.
      {R"({"attrs":{"t":1,"s":2,"r":3,"q":4,"p":5,"o":6,"n":7,"m":8,"l":9,"k":10,"j":11,"i":12,"h":13,)"
       R"("g":14,"f":15,"e":16,"d":17,"c":18,"b":19,"a":20,"k":21,"a":22,"t":23}})",
       true},
      // Missing keys, null keys and extra keys.
      {R"({})", true},
      {R"({"ts":null,"level":null,"log":null,"scope":null,"host":null,"attrs":null})", true},
      {R"({"extra":1,"more":"x","flag":false,"nil":null,"level":"I"})", true},
      {R"({"extra":[1,{"a":[]}],"deep":{"x":{"y":null}},"level":"I"})", false},
      // Search paths of other kinds: a number "dir" is present but no text.
      {R"({"attrs":{"dir":5,"run":true,"path":1.5,"err":false}})", true},
      // Times: seconds, the basic form, the edge of the range.
      {R"({"ts":1797235200})", true},
      {R"({"ts":-1797235200})", true},
      {R"({"ts":"2026-12-14 08:00:00.5"})", true},
      {R"({"ts":9223372036854})", true},
      {R"({"ts":9223372036855})", false},
      {R"({"ts":18446744073709551615})", false},
      {R"({"ts":1.5})", false},
      {R"({"ts":true})", false},
      {R"({"ts":"yesterday"})", false},
      {R"({"ts":"2026-12-14T09:10:44+01:00"})", true},
      // Texts given as other kinds.
      {R"({"level":5,"log":true,"scope":2.5e+10,"host":18446744073709551615})", false},
      {R"({"level":[1]})", false},
      {R"({"log":{"a":1}})", false},
      // attrs of the shapes the column nests, sorts and drops.
      {R"({"attrs":{"g.h.n":1,"p":{"r":"x","q":1},"n":null,"e":{}}})", false},
      {R"({"attrs":{"a":1,"a":null}})", false},
      {R"({"attrs":{"":1}})", false},
      {R"({"attrs":{"a":[1,"x",{"b":null}]}})", false},
      {R"({"attrs":{"dir":{"x":1}}})", false},
      {R"({"attrs":{"a\u002eb":1}})", false},
      {R"({"attrs":[]})", false},
      {R"({"attrs":"x"})", false},
      {R"({"attrs":1})", false},
      // An escaped top-level key names the same column.
      {R"({"l\u0065vel":"WARN"})", false},
      // Faults: each refused, by the same words.
      {R"([1])", false},
      {R"("x")", false},
      {R"({"a":1)", false},
      {R"({"a" 1})", false},
      {R"({"a":1,})", false},
      {R"({a:1})", false},
      {R"({"log":"x"}x)", false},
      {R"({"log":"x)", false},
      {"{\"log\":\"a\nb\"}", false},
      {R"({"log":"\x"})", false},
      {R"({"log":"\u12"})", false},
      {R"({"log":"\ud800\u0041"})", false},
      {R"({"log":"\ud800\u"})", false},
      {R"({"level":truex})", false},
      {R"({"level":nul})", false},
      {R"({"attrs":{"n":1.2.3}})", false},
      {R"({"attrs":{"n":1e999}})", false},
      {R"({"attrs":{"n":-}})", false},
      {R"({"attrs":{"n":-x}})", false},
      {R"({"attrs":{"n":+1}})", false},
      {R"({"attrs":{"n":1-2}})", false},
      {kSink + "\n" + R"({"log":"second row bad)", false},
      {kSink + "\n[]", false},
      // Nesting: attrs deeper than the column takes, a value deeper than
      // the reader takes.
      {R"({"attrs":{"a":)" + std::string(63, '[') + std::string(63, ']') + "}}", false},
      {R"({"attrs":{"a":)" + std::string(64, '[') + std::string(64, ']') + "}}", false},
      {R"({"x":)" + std::string(70, '[') + std::string(70, ']') + "}", false},
  };
  for (const Case& c : cases) {
    for (const TimeInput in : {TimeInput::BestEffort, TimeInput::Basic}) {
      size_t tree = 0;
      const auto fast = ParseLogRows(c.body, in, &tree);
      const auto want = ParseLogRowsTree(c.body, in);
      EXPECT_EQ(show(fast), show(want)) << c.body;
      if (c.fast && in == TimeInput::BestEffort) {
        EXPECT_EQ(tree, 0u) << c.body;
      }
    }
  }
}

// What the sink's row becomes, spelled out: the columns the search reads,
// the attrs sorted with "/" escaped and numbers in the column's form.
TEST(LogRows, ReadsTheSinksRowIntoItsColumns) {
  size_t tree = 0;
  auto rows = ParseLogRows(kSink, TimeInput::BestEffort, &tree);
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(tree, 0u);
  const LogRow& r = rows->front();
  EXPECT_EQ(r.ts, 1797235844123456);
  EXPECT_EQ(r.level, "INFO");
  EXPECT_EQ(r.log, "file deleted");
  EXPECT_EQ(r.scope, "sweepRun");
  EXPECT_EQ(r.host, "h1");
  EXPECT_EQ(r.attrs,
            R"({"age_seconds":2592000,"dir":"\/srv\/in","err":"no \"such\" file","gone":true,"path":"\/srv\/in\/a b.log",)"
            R"("ratio":1e-05,"run":"R1","size":4096,"source":"sweep:212"})");
  EXPECT_TRUE(r.hasDir);
  EXPECT_EQ(show(r.dir), "\"/srv/in\"");
  EXPECT_EQ(show(r.run), "\"R1\"");
  EXPECT_EQ(show(r.path), "\"/srv/in/a b.log\"");
  EXPECT_EQ(show(r.err), "\"no \"such\" file\"");
}

}  // namespace
}  // namespace vantrel::store
