/*
 * Drives the console through whole loggers: New gets options that swap in capturing or failing
 * writers, records are logged, and the captured bytes are compared. Direct writers show each piece
 * as it is written, batched ones only what a flush or Close let through. Other tests cover
 * multiWriter, the flags' option and the process-wide registry, which Close empties; the Registry
 * tests call it first to start from nothing. NO_COLOR is process-wide too, so the test that
 * changes it unsets it again at its end.
 */
#include "tressle/console.h"

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/env_testing.h"
#include "tressle/dump.h"
#include "tressle/multiwriter.h"
#include "tressle/testing_writers_test.h"
#include "tressle/tressle.h"

namespace tressle {
namespace {

// The colours these tests expect are not switched off by the environment
// the tests run in.
[[maybe_unused]] const bool kNoColorUnset = (corvane::testing::EnvUnset("NO_COLOR"), true);

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// An option that sends the console to the given writers, each line as it
// is logged (the batches have tests of their own).
Option To(std::vector<std::shared_ptr<Writer>> ws) {
  return [ws = std::move(ws)](config& c) {
    c.writers = ws;
    c.flushEvery = {};
  };
}
// The same, through a line buffer whose thread never comes round within a
// test: what is written, Handle or Close wrote.
Option Batched(std::vector<std::shared_ptr<Writer>> ws) {
  return [ws = std::move(ws)](config& c) {
    c.writers = ws;
    c.flushEvery = std::chrono::hours(1);
  };
}
Option Level_(Level l) {
  return [l](config& c) { c.level = l; };
}
Option NoColor() {
  return [](config& c) { c.colors = false; };
}

// The text after "time=... " of a line, for stable comparisons.
std::string afterTime(const std::string& s) {
  // Text that does not start with "time=" comes back whole. A coloured DEBUG line starts with an
  // escape, so it is one of these.
  const size_t sp = s.find(' ');
  return s.starts_with("time=") && sp != std::string::npos ? s.substr(sp + 1) : s;
}

TEST(Console, NoColorWritesTheFormattersLineByteForByte) {
  auto cap = std::make_shared<testing::Capture>();
  Logger log = New({To({cap}), NoColor(), Level_(kDebug)});
  log.Debug("config resolved", Str("host", "127.0.0.1"), Int("port", 7789));
  EXPECT_EQ(afterTime(cap->data()), "level=DEBUG msg=\"config resolved\" host=127.0.0.1 port=7789\n");
  // With no colour or spacer writer in the chain, the formatter's single write arrives as one
  // piece.
  EXPECT_EQ(cap->pieces().size(), 1u);
}

TEST(Console, ColoursOnATerminalByDefault) {
  auto cap = std::make_shared<testing::Capture>();
  Logger log = New({To({cap})});
  log.Info("hi");
  log.Debug("hidden");  // below INFO
  // At INFO only the level token is styled, so the escapes sit around it and the time stays in
  // front for afterTime to cut.
  EXPECT_EQ(afterTime(cap->data()), "level=\33[1;32mINFO\33[0m msg=hi\n");
  auto dbg = std::make_shared<testing::Capture>();
  New({To({dbg}), Level_(kDebug)}).Debug("d");
  // At DEBUG the style wraps the whole line: it opens before the time, the level token gets no
  // escapes of its own, and the reset follows the line break.
  EXPECT_TRUE(dbg->data().starts_with("\33[0;38;5;240mtime=")) << dbg->data();
  EXPECT_TRUE(dbg->data().ends_with("level=DEBUG msg=d\n\33[0m"));
}

// The outputs' kinds and NO_COLOR decide whether the escapes are written.
TEST(Console, ColoursOnlyToTerminalsAndNotUnderNoColor) {
  struct Case {
    const char* name;
    std::vector<bool> terminals;  // one output each
    const char* noColor;          // NO_COLOR's value; null: unset
    bool colors;                  // the config's switch
    bool coloured;
  };
  const std::vector<Case> cases = {
      {"a terminal", {true}, nullptr, true, true},
      {"a file or a pipe", {false}, nullptr, true, false},
      {"a terminal and a file", {true, false}, nullptr, true, false},
      {"two terminals", {true, true}, nullptr, true, true},
      {"a terminal under NO_COLOR", {true}, "1", true, false},
      {"NO_COLOR of any text", {true}, "false", true, false},
#ifndef _WIN32  // Windows keeps no empty variable
      {"NO_COLOR empty", {true}, "", true, true},
#endif
      {"a terminal with colours off", {true}, nullptr, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // colorsShown reads the variable while New builds the handler, so each case sets it before
    // making its logger.
    if (c.noColor != nullptr) {
      corvane::testing::EnvSet("NO_COLOR", c.noColor);
    } else {
      corvane::testing::EnvUnset("NO_COLOR");
    }
    std::vector<std::shared_ptr<testing::Capture>> caps;
    std::vector<std::shared_ptr<Writer>> outs;
    for (const bool t : c.terminals) {
      caps.push_back(std::make_shared<testing::Capture>(t));
      outs.push_back(caps.back());
    }
    Logger log = New({To(outs), [&c](config& cfg) { cfg.colors = c.colors; }});
    log.Warn("disk low", Str("path", "/d"));
    for (const auto& cap : caps) {
      EXPECT_EQ(cap->data().find("\33[") != std::string::npos, c.coloured) << cap->data();
      EXPECT_THAT(cap->data(), HasSubstr(c.coloured ? "msg=\"disk low\"" : "level=WARN msg=\"disk low\" path=/d\n"));
    }
  }
  corvane::testing::EnvUnset("NO_COLOR");
}

TEST(Console, SourceIsTheBaseNameAfterASpace) {
  auto cap = std::make_shared<testing::Capture>();
  Logger log = New({To({cap}), NoColor(), Source(true)});
  log.Info("here");
  EXPECT_THAT(cap->data(), MatchesRegex("time=[^ ]+ level=INFO source= console_test\\.cpp:[0-9]+ msg=here\n"));
}

TEST(Console, BasenameSource) {
  struct Case {
    const char* in;
    const char* want;
  };
  for (const Case& c : {Case{"C:\\work\\src\\runner", "runner"}, {"/a/b/c.cpp", "c.cpp"}, {"c.cpp", "c.cpp"},
                        {"/a/b/", "b"}, {"///", "/"}, {"", "."}, {"a\\b/c", "c"}}) {
    EXPECT_EQ(basenameSource(c.in), c.want) << c.in;
  }
  // Only the source attribute is touched, and only with the source on.
  const Attr src("source", Value::SourceOf("C:\\work\\src\\runner", 42));
  EXPECT_EQ(replaceAttr(true, false, src).value.Text(), "runner:42");
  EXPECT_EQ(replaceAttr(false, true, src).value.Text(), "C:\\work\\src\\runner:42");
  // A string value fails the kind test, so its slashes stay.
  EXPECT_EQ(replaceAttr(true, false, Str("source", "/x/y")).value.Text(), "/x/y");
}

struct Point {
  int x = 0;
  std::string label;
};
// Found by argument-dependent lookup. nlohmann::json sorts object keys by default, in line with
// label standing before x in the dumped text.
void to_json(nlohmann::json& j, const Point& p) { j = {{"x", p.x}, {"label", p.label}}; }

TEST(Console, DumpWritesTheLineThenTheLiteralsUncoloured) {
  auto cap = std::make_shared<testing::Capture>();
  Logger log = New({To({cap}), Level_(kDump)});
  log.Dump("job loaded", Str("dir", "/d"), Dump(Point{3, "p"}, int64_t{7}), Int("n", 1));
  const std::string out = cap->data();
  // A DUMP styles only its level token, so the first line break ends the log line and the literals
  // start right after it.
  const size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  // n=1 was given after the objects yet stays on the line: handleDump takes out only the dump
  // attribute and keeps the order of the rest.
  EXPECT_EQ(afterTime(out.substr(0, nl + 1)), "level=\33[1;38;5;201mDUMP\33[0m msg=\"job loaded\" dir=/d n=1\n");
  EXPECT_EQ(out.substr(nl + 1),
            "tressle::(anonymous namespace)::Point{\n  label: \"p\",\n  x: 3,\n}\nlong(7)\n");
}

TEST(Console, DumpLevelReadsDumpWithoutColours) {
  auto cap = std::make_shared<testing::Capture>();
  New({To({cap}), Level_(kDump), NoColor()}).Dump("d", Dump(std::string("text")));
  EXPECT_EQ(afterTime(cap->data()), "level=DUMP msg=d\nstd::string(\"text\")\n");
  // At DEBUG the DUMP record is not shown at all.
  auto none = std::make_shared<testing::Capture>();
  New({To({none}), Level_(kDebug)}).Dump("d", Dump(1));
  EXPECT_EQ(none->data(), "");
}

TEST(Console, LastDumpAttributeWinsAndOthersStay) {
  auto cap = std::make_shared<testing::Capture>();
  New({To({cap}), Level_(kDump), NoColor()}).Dump("d", Dump(1), Str("dump", "text stays"), Dump(2));
  // Both object lists leave the line and the later one is written; the string stays because its
  // kind is not kAny.
  EXPECT_EQ(afterTime(cap->data()), "level=DUMP msg=d dump=\"text stays\"\nint(2)\n");
}

TEST(Console, FailedOutputIsReportedOnceAndTheOthersStillWrite) {
  auto good = std::make_shared<testing::Capture>();
  Logger log = New({To({std::make_shared<testing::Failing>("disk full"), good}), NoColor()});
  ::testing::internal::CaptureStderr();
  // reportWriteFailure writes to descriptor 2 itself; the capture redirects that descriptor, so it
  // sees the text.
  log.Info("x");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "tressle: write failed: disk full\n");
  EXPECT_EQ(afterTime(good->data()), "level=INFO msg=x\n");
  // The next record is logged as usual.
  ::testing::internal::CaptureStderr();
  log.Info("y");
  ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(good->data(), HasSubstr("msg=y"));
}

// Each line with its time taken out, for comparing two loggers' output.
std::string withoutTimes(const std::string& s) {
  return std::regex_replace(s, std::regex("time=[^ ]+ "), "time=T ");
}

TEST(Console, BatchedLinesAreTheSameBytesWrittenAtAWarnErrorOrDumpInOneWrite) {
  struct Case {
    Level level;
    bool writes;  // whether the record writes the batch it ends
  };
  for (const Case c : {Case{kDump, true}, {kDebug, false}, {kInfo, false}, {kWarn, true}, {kError, true}}) {
    SCOPED_TRACE(LevelName(c.level));
    auto direct = std::make_shared<testing::Capture>();
    auto batched = std::make_shared<testing::Capture>();
    Logger d = New({To({direct}), Level_(kDump), Source(true)});
    Logger b = New({Batched({batched}), Level_(kDump), Source(true)});
    // Both loggers log from the same statements, so their source locations agree and the bytes can
    // be compared.
    for (Logger* l : {&d, &b}) {
      l->Info("first", Str("path", "/a b"), Int("n", 1));
      l->Debug("second");
      l->Log(c.level, "last", Str("k", "v"), Dump(int64_t{7}));
    }
    // Every piece the colours and the spacer write, in one write and in
    // the same order.
    EXPECT_GT(direct->pieces().size(), 10u);
    if (c.writes) {
      // A DUMP's literals enter the same buffer as its line before Handle flushes, so they too
      // belong to the one write.
      EXPECT_EQ(batched->pieces().size(), 1u);
      EXPECT_EQ(withoutTimes(batched->data()), withoutTimes(direct->data()));
    } else {
      EXPECT_EQ(batched->data(), "");
    }
  }
}

TEST(Registry, CloseWritesTheWaitingLinesAndLaterOnesAtOnce) {
  ASSERT_TRUE(Close().ok());
  auto cap = std::make_shared<testing::Capture>();
  Logger log = New({Batched({cap}), NoColor()});
  log.Info("waits");
  EXPECT_EQ(cap->data(), "");
  ASSERT_TRUE(Close().ok());
  EXPECT_EQ(afterTime(cap->data()), "level=INFO msg=waits\n");
  // No second Close follows: once closed, the buffer no longer holds lines back.
  log.Info("after");
  EXPECT_THAT(cap->data(), HasSubstr("msg=after\n"));
}

TEST(RegistryDeathTest, AProcessThatExitsWithoutCloseStillWritesItsWaitingLines) {
  // This style runs the binary anew for the child instead of carrying on from a plain fork, which
  // matters in a process that has had other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // std::exit runs no destructors of local objects, so the text cannot come from log going out of
  // scope. It goes to descriptor 2, where the death test matches it, and status 3 shows the
  // statement ran to its end.
  EXPECT_EXIT(
      {
        Logger log = New({Batched({std::make_shared<FdWriter>(2)}), NoColor()});
        log.Info("last words");
        std::exit(3);
      },
      ::testing::ExitedWithCode(3), "level=INFO msg=\"last words\"\n");
}

TEST(MultiWriter, JoinsFailuresAndCountsShortWrites) {
  auto cap = std::make_shared<testing::Capture>();
  // Three outcomes in one write: an error, 2 of 5 bytes taken without an error, and a full write.
  multiWriter w({std::make_shared<testing::Failing>("a failed"), std::make_shared<testing::Failing>("", 2), cap});
  const WriteResult r = w.Write("line\n");
  EXPECT_EQ(r.n, 0u);
  // The short write has no error text of its own, so multiWriter supplies one; the two are joined
  // in output order.
  EXPECT_EQ(r.err.text(), "a failed\nshort write");
  EXPECT_EQ(cap->data(), "line\n");
  multiWriter ok({cap});
  EXPECT_EQ(ok.Write("abc").n, 3u);
}

// A sink that tags records and remembers the order of attach and close.
class TagSink final : public Sink, public std::enable_shared_from_this<TagSink> {
 public:
  // log is borrowed and must outlive the sink and the handlers it attaches. An empty close_err
  // makes Close succeed.
  TagSink(std::string tag, std::vector<std::string>* log, std::string close_err = {})
      : tag_(std::move(tag)), log_(log), close_err_(std::move(close_err)) {}
  std::shared_ptr<const Handler> Attach(std::shared_ptr<const Handler> next) override {
    struct H final : Handler {
      std::string tag;
      std::vector<std::string>* log;
      std::shared_ptr<const Handler> next;
      bool Enabled(Level l) const override { return next->Enabled(l); }
      // The tag is noted before the record is passed on, so the events list the handlers from the
      // outside in.
      corvane::Error Handle(const Record& r) const override {
        log->push_back("handle " + tag);
        return next->Handle(r);
      }
      // Deriving gives null, so a logger over this sink is used as New returned it, without With.
      std::shared_ptr<const Handler> WithAttrs(std::span<const Attr>) const override { return nullptr; }
      std::shared_ptr<const Handler> WithGroup(std::string_view) const override { return nullptr; }
    };
    auto h = std::make_shared<H>();
    h->tag = tag_;
    h->log = log_;
    h->next = std::move(next);
    return h;
  }
  corvane::Error Close() override {
    log_->push_back("close " + tag_);
    return close_err_.empty() ? corvane::Error() : corvane::Error::New(close_err_);
  }

 private:
  std::string tag_;
  std::vector<std::string>* log_;
  std::string close_err_;
};

TEST(Registry, FirstSinkIsOutermostAndCloseJoinsFailures) {
  ASSERT_TRUE(Close().ok());  // start from an empty registry
  std::vector<std::string> events;
  auto a = std::make_shared<TagSink>("a", &events, "a broke");
  auto b = std::make_shared<TagSink>("b", &events);
  auto c = std::make_shared<TagSink>("c", &events, "c broke");
  auto cap = std::make_shared<testing::Capture>();
  // The two Sinks options add up, giving a, b, c rather than c alone.
  Logger log = New({To({cap}), Sinks({a, b}), Sinks({c})});
  log.Info("x");
  EXPECT_EQ(events, (std::vector<std::string>{"handle a", "handle b", "handle c"}));
  EXPECT_THAT(cap->data(), HasSubstr("msg=x"));
  events.clear();
  const corvane::Error e = Close();
  // b succeeds and adds no text; a's failure does not keep b and c from being closed.
  EXPECT_EQ(e.text(), "a broke\nc broke");
  EXPECT_EQ(events, (std::vector<std::string>{"close a", "close b", "close c"}));
  // The first Close emptied the registry, so the failing sinks are not closed again.
  EXPECT_TRUE(Close().ok());
  // The console still works after Close.
  log.Info("after");
  EXPECT_THAT(cap->data(), HasSubstr("msg=after"));
}

// Hands out pointers to values it keeps, so a test can change them after registration, as parsing
// a command line would. The defaults are only recorded: noColor starts false and level empty
// whatever def says.
class FakeFlags final : public FlagSet {
 public:
  std::shared_ptr<bool> noColor = std::make_shared<bool>(false);
  std::shared_ptr<std::string> level = std::make_shared<std::string>();
  std::vector<std::string> registered;
  std::shared_ptr<const bool> Bool(std::string_view name, bool def, std::string_view usage) override {
    registered.push_back(std::string(name) + "|" + (def ? "true" : "false") + "|" + std::string(usage));
    return noColor;
  }
  std::shared_ptr<const std::string> String(std::string_view name, std::string_view def,
                                            std::string_view usage) override {
    registered.push_back(std::string(name) + "|" + std::string(def) + "|" + std::string(usage));
    return level;
  }
};

TEST(Flags, RegisterAndApply) {
  FakeFlags fs;
  const Option opt = RegisterFlags(fs);
  EXPECT_EQ(fs.registered, (std::vector<std::string>{"loglevel||log level: error, warn, info, debug or dump",
                                                     "no-color|false|disable colors"}));
  struct Case {
    const char* level;
    bool noColor;
    Level want;
    bool colors;
  };
  // An empty level leaves the config's INFO, names match in any case, and "warning" is accepted
  // for WARN.
  for (const Case& c : {Case{"", false, kInfo, true}, {"warning", false, kWarn, true}, {"WaRn", true, kWarn, false},
                        {"dump", false, kDump, true}, {"ERROR", false, kError, true}}) {
    *fs.level = c.level;
    *fs.noColor = c.noColor;
    // A fresh config each time keeps one row's level from reaching the next; opt itself is reused
    // because it reads the flags' values when applied.
    config cfg = newConfig();
    opt(cfg);
    EXPECT_EQ(cfg.level, c.want) << c.level;
    EXPECT_EQ(cfg.colors, c.colors) << c.level;
  }
}

TEST(FlagsDeathTest, UnknownLevelExitsWithStatusTwo) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeFlags fs;
  const Option opt = RegisterFlags(fs);
  *fs.level = "verbose";
  config cfg = newConfig();
  EXPECT_EXIT(opt(cfg), ::testing::ExitedWithCode(2),
              "^invalid value \"verbose\" for flag --loglevel: unknown log level; "
              "use error, warn, info, debug or dump\n$");
}

TEST(Console, ConcurrentRecordsNeverInterleave) {
  auto cap = std::make_shared<testing::Capture>();
  Logger log = New({To({cap}), Level_(kDebug), Source(true)}).With(Str("scope", "test"));
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Odd counts give DEBUG lines, styled whole with a reset after the break; even ones WARN
        // lines, styled by token. Both take several writes, which could mix without the lock.
        if (i % 2) {
          log.Debug("tick", Int("t", t), Int("i", i), Str("path", "a b"));
        } else {
          log.Warn("tock", Int("t", t), Int("i", i));
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  const std::string out = cap->data();
  size_t lines = 0;
  for (size_t p = 0; p < out.size();) {
    // Each reset after a line break falls at the start of the next piece cut out here; the last
    // one has no line after it.
    if (out.compare(p, std::string::npos, "\33[0m") == 0) break;  // the last DEBUG line's reset
    const size_t nl = out.find('\n', p);
    ASSERT_NE(nl, std::string::npos);
    std::string one = out.substr(p, nl - p);
    if (one.starts_with("\33[0m")) one = one.substr(4);  // a DEBUG line's trailing reset
    EXPECT_THAT(one, MatchesRegex("(\33\\[0;38;5;240m)?time=.* msg=(tick|tock) scope=test t=[0-3] i=[0-9]+.*")) << one;
    ++lines;
    p = nl + 1;
  }
  // 4 threads times 200 records; a lost or split line changes the count.
  EXPECT_EQ(lines, 800u);
}

}  // namespace
}  // namespace tressle
