/*
 * Checks the exact text that TextHandler writes for a record, using an in-memory Capture in place
 * of a real output. Most cases go through line(), which fills a Record by hand, passes it to
 * Handle and returns what the Capture received. That record carries no time, so whole lines can be
 * compared. The Logger case has a time prefix that varies, so it checks only the start and the end
 * of its line.
 */
#include "tressle/text_handler.h"

#include <gtest/gtest.h>

#include "tressle/logger.h"
#include "tressle/testing_writers_test.h"

namespace tressle {
namespace {

// The line for one record, the time left out (zero time).
std::string line(const TextHandler::Options& o, std::span<const Attr> attrs, Level l = kInfo,
                 std::string_view msg = "hello") {
  auto cap = std::make_shared<testing::Capture>();
  TextHandler h(cap, o);
  Record r;
  r.level = l;
  r.message = msg;
  r.file = "/src/dir/file.cpp";
  r.line = 42;
  r.attrs = attrs;
  EXPECT_TRUE(h.Handle(r).ok());
  EXPECT_EQ(cap->pieces().size(), 1u);  // exactly one write per record
  return cap->data();
}

TEST(TextHandler, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string value;
    const char* want;
  };
  // A lone backslash does not force quotes, and é stays bare. The no-break space is quoted and
  // escaped, and the byte ff, which is not valid UTF-8, comes out as \xff.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"tab\there", "\"tab\\there\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"back\\slash", "back\\slash"},
      {std::string("bad\xff"), "\"bad\\xff\""},
      {"héllo", "héllo"},
      {"\u00a0nbsp", "\"\\u00a0nbsp\""},
  };
  for (const auto& c : cases) {
    std::string out;
    TextHandler::AppendMaybeQuoted(out, c.value);
    EXPECT_EQ(out, c.want) << c.value;
  }
}

TEST(TextHandler, KeyOrderBuiltinsThenLoggerThenRecord) {
  TextHandler::Options o;
  o.add_source = true;
  const std::array<Attr, 2> attrs{Str("k", "v"), Int("n", -3)};
  EXPECT_EQ(line(o, attrs), "level=INFO source=/src/dir/file.cpp:42 msg=hello k=v n=-3\n");

  auto cap = std::make_shared<testing::Capture>();
  Logger log(std::make_shared<TextHandler>(cap, TextHandler::Options{}));
  // The scope attribute is added before the group opens, so its key stays bare, while the call's
  // own attributes get the "g." prefix.
  log.With(Str("scope", "sweepRun")).WithGroup("g").Info("file archived", Str("path", "a b"), Bool("ok", true));
  const std::string got = cap->data();
  ASSERT_TRUE(got.starts_with("time=")) << got;
  EXPECT_TRUE(got.ends_with(" level=INFO msg=\"file archived\" scope=sweepRun g.path=\"a b\" g.ok=true\n")) << got;
}

TEST(TextHandler, ValueKinds) {
  // Groups are flattened into dotted keys such as grp.a, and the error text is quoted because it
  // holds a space.
  const std::array<Attr, 6> attrs{Float("f", 2592000), Dur("d", 1500 * corvane::kMillisecond),
                                  Err(corvane::Error::New("boom: bad")), Uint("u", 7),
                                  Group("grp", Str("a", "1"), Int("b", 2)), Secs("took_seconds", corvane::kSecond / 2)};
  EXPECT_EQ(line({}, attrs), "level=INFO msg=hello f=2.592e+06 d=1.5s err=\"boom: bad\" u=7 grp.a=1 grp.b=2 took_seconds=0.5\n");
}

TEST(TextHandler, TimeHasThreeFractionDigitsAndOffset) {
  auto cap = std::make_shared<testing::Capture>();
  TextHandler h(cap, {});
  Record r;
  // The seconds are 03:04:05 UTC, and the offset of 3600 moves the clock to 04:04:05. The 5000000
  // nanoseconds print as .005, zeros kept.
  r.time = corvane::Time::FromUnix(1735787045, 5000000, 3600);
  r.message = "m";
  ASSERT_TRUE(h.Handle(r).ok());
  EXPECT_EQ(cap->data(), "time=2025-01-02T04:04:05.005+01:00 level=INFO msg=m\n");
}

TEST(TextHandler, ReplaceHookSeesBuiltinsAndCanDrop) {
  TextHandler::Options o;
  o.replace_attr = [](std::span<const std::string>, const Attr& a) {
    // An attribute with an empty key makes the handler leave the field out.
    if (a.key == "drop") return Attr();
    if (a.key == "level") return Attr("level", Value::String("X"));
    return a;
  };
  const std::array<Attr, 2> attrs{Str("drop", "x"), Str("keep", "y")};
  EXPECT_EQ(line(o, attrs), "level=X msg=hello keep=y\n");
}

}  // namespace
}  // namespace tressle
