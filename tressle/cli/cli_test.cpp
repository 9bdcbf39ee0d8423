/*
 * Drives a root command through Init and Execute, then reads what happened from the event list,
 * the error stream and the captured log. A test that needs its own pre-run sets it before Init,
 * because Init moves the existing hooks into its wrapper.
 */
#include "tressle/cli/cli.h"

#include <sstream>

#include <gtest/gtest.h>

#include "tressle/logger.h"
#include "tressle/testing_writers_test.h"

namespace tressle::cli {
namespace {

struct Fixture {
  corvane::Command root{"app", "app"};
  std::ostringstream out, err;
  std::shared_ptr<testing::Capture> cap = std::make_shared<testing::Capture>();
  std::vector<std::string> events;

  Fixture() {
    // The command keeps pointers to this fixture's streams, and its run function captures this, so
    // a fixture must stay where it was built.
    root.out = &out;
    root.err = &err;
    root.run = [this](corvane::Command&, const std::vector<std::string>&) {
      Default().Info("run");
      events.push_back("run");
      return corvane::Error();
    };
  }
  // Options: console into the capture, each line as it is logged, and
  // DEBUG by default (the flag wins).
  std::vector<Option> opts() {
    // The option captures a shared pointer of its own, not the fixture, because the process-wide
    // logger can outlive the test.
    auto cap_ = cap;
    return {[cap_](config& c) {
              c.writers = {cap_};
              c.flushEvery = {};
              c.level = kDebug;
            }};
  }
};

TEST(CliInit, RegistersFlagsAndBuildsTheLoggerBeforeThePreRun) {
  Fixture f;
  f.root.persistent_pre_run = [&](corvane::Command&) {
    f.events.push_back("own pre-run");
    Default().Debug("pre-run logs");
  };
  Init(f.root, f.opts());
  ASSERT_NE(f.root.PersistentFlags().Lookup("loglevel"), nullptr);
  ASSERT_NE(f.root.PersistentFlags().Lookup("no-color"), nullptr);
  EXPECT_FALSE(f.root.persistent_pre_run);  // the non-failing hook moved into the wrapper
  ASSERT_TRUE(f.root.Execute({"--no-color"}).ok()) << f.err.str();
  // The wrapper leaves no event itself; the order shows that the moved hook still runs once, ahead
  // of the command.
  EXPECT_EQ(f.events, (std::vector<std::string>{"own pre-run", "run"}));
  const std::string log = f.cap->data();
  // This line proves two things: the logger existed before the pre-run, and the DEBUG level of the
  // options holds when --loglevel is not given.
  EXPECT_NE(log.find("level=DEBUG msg=\"pre-run logs\"\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("\33["), std::string::npos);  // --no-color
}

TEST(CliInit, FlagsOverrideTheOptions) {
  Fixture f;
  Init(f.root, f.opts());
  ASSERT_TRUE(f.root.Execute({"--loglevel", "warn"}).ok());
  EXPECT_EQ(f.cap->data(), "");  // INFO "run" hidden at WARN
}

TEST(CliInit, KeepsTheFailingPreRun) {
  Fixture f;
  f.root.persistent_pre_run_e = [](corvane::Command&) { return corvane::Error::New("refused"); };
  Init(f.root, f.opts());
  EXPECT_EQ(f.root.Execute({}).text(), "refused");
  // The hook's error ends Execute before the run function, so no "run" event is added.
  EXPECT_TRUE(f.events.empty());
  EXPECT_EQ(f.err.str(), "Error: refused\n");
}

}  // namespace
}  // namespace tressle::cli
