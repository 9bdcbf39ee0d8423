/*
 * Checks the formatter by the exact text that reaches a Capture writer. The helper line leaves the
 * time zero so that the whole output can be compared; a test that logs through a Logger gets the
 * current time and checks only the text around it. The last test runs several threads over a line
 * buffer, once directly and once under a colorWriter, then takes the captured text apart to find
 * torn, lost or reordered lines.
 */
#include "tressle/text_handler.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "tressle/color.h"
#include "tressle/line_buffer.h"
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
  // Set for every record, but printed only when the options turn add_source on.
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
  // A lone backslash stays bare, é prints although it is not ASCII, and U+00A0 is quoted because
  // it does not count as printing.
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
  // scope is added before the group opens and stays bare; path and ok come after it and carry the
  // g. prefix.
  log.With(Str("scope", "sweepRun")).WithGroup("g").Info("file archived", Str("path", "a b"), Bool("ok", true));
  const std::string got = cap->data();
  ASSERT_TRUE(got.starts_with("time=")) << got;
  EXPECT_TRUE(got.ends_with(" level=INFO msg=\"file archived\" scope=sweepRun g.path=\"a b\" g.ok=true\n")) << got;
}

TEST(TextHandler, ValueKinds) {
  // The group writes no key of its own, only grp.a and grp.b, and err is quoted for the space in
  // its text.
  const std::array<Attr, 6> attrs{Float("f", 2592000), Dur("d", 1500 * corvane::kMillisecond),
                                  Err(corvane::Error::New("boom: bad")), Uint("u", 7),
                                  Group("grp", Str("a", "1"), Int("b", 2)), Secs("took_seconds", corvane::kSecond / 2)};
  EXPECT_EQ(line({}, attrs), "level=INFO msg=hello f=2.592e+06 d=1.5s err=\"boom: bad\" u=7 grp.a=1 grp.b=2 took_seconds=0.5\n");
}

TEST(TextHandler, TimeHasThreeFractionDigitsAndOffset) {
  auto cap = std::make_shared<testing::Capture>();
  TextHandler h(cap, {});
  Record r;
  // 1735787045 is 03:04:05 UTC on 2 January 2025; the offset of 3600 seconds makes it
  // 04:04:05+01:00, and 5000000 nanoseconds print as .005.
  r.time = corvane::Time::FromUnix(1735787045, 5000000, 3600);
  r.message = "m";
  ASSERT_TRUE(h.Handle(r).ok());
  EXPECT_EQ(cap->data(), "time=2025-01-02T04:04:05.005+01:00 level=INFO msg=m\n");
}

TEST(TextHandler, ReplaceHookSeesBuiltinsAndCanDrop) {
  TextHandler::Options o;
  o.replace_attr = [](std::span<const std::string>, const Attr& a) {
    if (a.key == "drop") return Attr();
    if (a.key == "level") return Attr("level", Value::String("X"));
    return a;
  };
  const std::array<Attr, 2> attrs{Str("drop", "x"), Str("keep", "y")};
  EXPECT_EQ(line(o, attrs), "level=X msg=hello keep=y\n");
}

// The formatter takes no lock of its own for a writer that keeps each write
// whole (the console's line buffer), and keeps taking it for one that
// writes a line in pieces (the colours' writer): lines of threads logging
// at once stay whole and in each thread's order either way.
TEST(TextHandler, LinesOfConcurrentRecordsStayWholeWithOrWithoutTheFormattersLock) {
  struct Case {
    const char* name;
    bool styled;
  };
  for (const Case& c : {Case{"line buffer", false}, Case{"styles over a line buffer", true}}) {
    SCOPED_TRACE(c.name);
    auto cap = std::make_shared<testing::Capture>(false);
    constexpr int kThreads = 4, kLines = 1000;
    {
      // A handful of lines fills 512 bytes, so batches can be written by the logging threads as
      // well as by the buffer's own thread.
      auto buf = std::make_shared<lineBuffer>(cap, corvane::kMillisecond, nullptr, 512);
      std::shared_ptr<Writer> w = buf;
      if (c.styled) w = std::make_shared<colorWriter>(buf, std::map<std::string, std::string>{},
                                                      std::map<std::string, std::string>{});
      // Makes sure that the two cases take different branches at the end of Handle.
      EXPECT_EQ(w->Serialised(), !c.styled);
      Logger log(std::make_shared<TextHandler>(w, TextHandler::Options{}));
      std::vector<std::thread> ts;
      for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
          for (int i = 0; i < kLines; ++i) log.Info("file deleted", Int("t", t), Int("i", i));
        });
      }
      // Every line must be in the buffer before Close writes the rest, and cap is read only after
      // that.
      for (auto& t : ts) t.join();
      (void)buf->Close();
    }
    std::string out = cap->data();
    // The styles' escapes out, the text alone left.
    std::string plain;
    for (size_t p = 0; p < out.size(); ++p) {
      if (out[p] == '\x1b') {
        while (p < out.size() && out[p] != 'm') ++p;
        // p stands on the closing m here, and the loop's own step passes it.
        continue;
      }
      plain.push_back(out[p]);
    }
    // next[t] is the i expected from thread t: threads may mix freely, but each must count up from
    // 0 without a gap.
    std::vector<int> next(kThreads, 0);
    size_t lines = 0;
    for (size_t p = 0; p < plain.size();) {
      const size_t nl = plain.find('\n', p);
      ASSERT_NE(nl, std::string::npos);
      const std::string l = plain.substr(p, nl - p);
      const size_t at = l.find(" level=INFO msg=\"file deleted\" t=");
      ASSERT_NE(at, std::string::npos) << l;
      int t = -1, i = -1;
      char rest = 0;
      // Exactly two conversions must succeed. The %c catches anything glued on after i: "t=1 i=5"
      // gives 2, while "t=1 i=5 t=2" gives 3 and fails.
      ASSERT_EQ(std::sscanf(l.c_str() + at, " level=INFO msg=\"file deleted\" t=%d i=%d%c", &t, &i, &rest), 2) << l;
      // Keeps the index into next in range.
      ASSERT_TRUE(t >= 0 && t < kThreads) << l;
      ASSERT_EQ(i, next[t]) << l;
      ++next[t];
      ++lines;
      p = nl + 1;
    }
    EXPECT_EQ(lines, size_t{kThreads} * kLines);
  }
}

}  // namespace
}  // namespace tressle
