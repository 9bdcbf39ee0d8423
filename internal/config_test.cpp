/*
 * Checks how a Config is put together from defaults, two .env files, the process environment and
 * flags, and how the two log settings are judged afterwards. The fixture moves each test into its
 * own directory tree and clears the listed variables, so ConfigLoad finds what the test itself has
 * written. Table tests run all their rows inside one fixture and therefore reset files or
 * variables before each row. The working directory and the environment belong to the whole
 * process, so these tests must not run in parallel threads.
 */
#include "internal/config.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "corvane/command.h"
#include "corvane/env_testing.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// A variable that a test sets has to be listed here, or its value would carry over into the next
// test.
const char* const kVars[] = {"VANTREL_HOST", "VANTREL_PORT", "VANTREL_DB_PASSWORD", "VANTREL_LOGS_WO_PASSWORD",
                             "VANTREL_LOGS_RO_PASSWORD", "VANTREL_ALLOWED_HOSTS", "VANTREL_LOG_SHIP_LEVEL",
                             "VANTREL_LOG_SHIP_DUMP", "VANTREL_LOG_ASYNC_INSERT",
                             "VANTREL_PANEL_TOKEN"};

// Runs each case in a fresh tree top/work, started in work, with the
// variables of the process environment cleared.
class ConfigLoadTest : public ::testing::Test {
 protected:
  // The tree has two levels so that a test can put one .env in the current directory and another
  // directly above it.
  void SetUp() override {
    old_wd_ = fs::current_path();
    top_ = scratch_.path;
    fs::create_directories(top_ / "work");
    fs::current_path(top_ / "work");
    for (const char* v : kVars) corvane::testing::EnvUnset(v);
  }
  void TearDown() override {
    for (const char* v : kVars) corvane::testing::EnvUnset(v);
    // Members such as scratch_ are destroyed only after TearDown, so the process leaves the tree
    // first; Windows refuses to remove a directory that is in use as the current one.
    fs::current_path(old_wd_);
  }
  // Binary mode keeps line ends exactly as given, which the CRLF case depends on. The temporary
  // stream closes at the end of the statement, so the text is in the file before a load reads it.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  corvane::testing::ScratchDir scratch_{"vantrel_config_"};
  fs::path old_wd_, top_;
};

TEST_F(ConfigLoadTest, DefaultsWithNothingSet) {
  const Config c = ConfigLoad();
  EXPECT_EQ(c.Host, "127.0.0.1");
  EXPECT_EQ(c.Port, 7789);
  EXPECT_EQ(c.DBPassword, "");
  EXPECT_EQ(c.FerrantKey, "");
  EXPECT_EQ(c.LogsReadPassword, "");
}

// Applies the command line to a loaded Config as the entry's pre-run does.
Config withFlags(Config c, std::vector<std::string> args) {
  auto flags = corvane::DumpConfigFlags(c);
  corvane::Command root("vantrel", "");
  root.PersistentFlags().Merge(*flags);
  std::ostringstream sink;
  root.out = root.err = &sink;
  // The flags are applied inside the command because their values exist only once Execute has
  // parsed the arguments. Capturing c by reference is sound, as Execute runs this before withFlags
  // returns.
  root.run = [&](corvane::Command& cmd, const std::vector<std::string>&) {
    corvane::LoadConfigFlags(c, cmd.Root().PersistentFlags());
    return corvane::Error();
  };
  EXPECT_TRUE(root.Execute(std::move(args)).ok()) << sink.str();
  return c;
}

TEST_F(ConfigLoadTest, PortPrecedence) {
  struct Case {
    const char* name;
    const char* parent_env;  // nullptr: no file
    const char* local_env;
    const char* process;  // nullptr: unset
    std::vector<std::string> args;
    int64_t want;
  };
  // Some rows are less obvious. With "abc" in the local file the result is 7789, not the parent's
  // 9000: the nearer line claims the name even though its value does not read. An "export" line or
  // blanks around the equals sign define nothing, so there the parent's 9001, or the default,
  // still applies. An empty environment value does not read as a number and leaves the file's
  // 9002. 70000 passes because loading checks no port range.
  const Case cases[] = {
      {"default", nullptr, nullptr, nullptr, {}, 7789},
      {"parent file", "VANTREL_PORT=9001\n", nullptr, nullptr, {}, 9001},
      {"local beats parent", "VANTREL_PORT=9001\n", "VANTREL_PORT=9002\n", nullptr, {}, 9002},
      {"environment beats files", "VANTREL_PORT=9001\n", "VANTREL_PORT=9002\n", "9003", {}, 9003},
      {"flag beats environment", "VANTREL_PORT=9001\n", "VANTREL_PORT=9002\n", "9003", {"--port", "9004"}, 9004},
      {"unreadable local settles the name", "VANTREL_PORT=9000\n", "VANTREL_PORT=abc\n", nullptr, {}, 7789},
      {"empty environment value is unreadable", nullptr, "VANTREL_PORT=9002\n", "", {}, 9002},
      {"out of range is loaded", nullptr, nullptr, "70000", {}, 70000},
      {"quotes are kept, so unreadable", nullptr, "VANTREL_PORT=\"9005\"\n", nullptr, {}, 7789},
      {"export line sets nothing", "VANTREL_PORT=9001\n", "export VANTREL_PORT=9006\n", nullptr, {}, 9001},
      {"blanks around = set nothing", nullptr, "VANTREL_PORT = 9007\n", nullptr, {}, 7789},
      {"CRLF file", nullptr, "# c\r\nVANTREL_PORT=9008\r\n", nullptr, {}, 9008},
      {"flag not given keeps the environment", nullptr, nullptr, "9009", {"--host", "h"}, 9009},
  };
  for (const auto& c : cases) {
    // Files and variable from the previous row would otherwise leak into this one. Removing a file
    // that does not exist is no error.
    fs::remove(top_ / ".env");
    fs::remove(top_ / "work" / ".env");
    corvane::testing::EnvUnset("VANTREL_PORT");
    if (c.parent_env) write(top_ / ".env", c.parent_env);
    if (c.local_env) write(top_ / "work" / ".env", c.local_env);
    // Where Windows drops an empty variable instead of setting it, the row with "" still expects
    // 9002, so it holds on every platform.
    if (c.process) corvane::testing::EnvSet("VANTREL_PORT", c.process);
    const Config got = withFlags(ConfigLoad(), c.args);
    EXPECT_EQ(got.Port, c.want) << c.name;
  }
}

// Windows keeps no empty environment variable: setting one removes it.
#ifndef _WIN32
TEST_F(ConfigLoadTest, EmptyHostInTheEnvironmentEmptiesTheHost) {
  write(top_ / "work" / ".env", "VANTREL_HOST=0.0.0.0\n");
  EXPECT_EQ(ConfigLoad().Host, "0.0.0.0");
  // Host is text, so an empty value is a valid one and replaces the file's; for the numeric Port
  // an empty value is skipped.
  corvane::testing::EnvSet("VANTREL_HOST", "");
  EXPECT_EQ(ConfigLoad().Host, "");
}
#endif

TEST_F(ConfigLoadTest, AllowedHostsFromEachLayer) {
  struct Case {
    const char* name;
    const char* local_env;
    const char* process;  // nullptr: unset
    std::vector<std::string> args;
    std::vector<std::string> want;
  };
  // In the file row the text splits into " a.example", " b.example" and two empty pieces; trimming
  // and dropping the empty ones leaves two names. Flag values are not split: the first flag
  // replaces the environment's list, the second adds one entry, and "c.example,d.example" stays
  // whole until hostsAllowed splits it.
  const Case cases[] = {
      {"none by default", nullptr, nullptr, {}, {}},
      {"file, split at commas and trimmed", "VANTREL_ALLOWED_HOSTS= a.example, b.example,,\n", nullptr, {},
       {"a.example", "b.example"}},
#ifndef _WIN32  // Windows keeps no empty environment variable
      {"empty environment value empties it", "VANTREL_ALLOWED_HOSTS=a.example\n", "", {}, {}},
#endif
      {"flags replace the environment", nullptr, "a.example",
       {"--allowed-hosts", "b.example", "--allowed-hosts", "c.example,d.example"},
       {"b.example", "c.example,d.example"}},
  };
  for (const auto& c : cases) {
    // Only the local file is removed, since no row writes the parent one.
    fs::remove(top_ / "work" / ".env");
    corvane::testing::EnvUnset("VANTREL_ALLOWED_HOSTS");
    if (c.local_env) write(top_ / "work" / ".env", c.local_env);
    if (c.process) corvane::testing::EnvSet("VANTREL_ALLOWED_HOSTS", c.process);
    EXPECT_EQ(withFlags(ConfigLoad(), c.args).AllowedHosts, c.want) << c.name;
  }
}

TEST_F(ConfigLoadTest, PasswordsComeFromFilesAndEnvironmentOnly) {
  // The files are merged name by name: the read password stands in both and the nearer one wins,
  // while the other two names are still found in the parent file.
  write(top_ / ".env", "VANTREL_DB_PASSWORD=db\nVANTREL_LOGS_RO_PASSWORD=ro-far\nVANTREL_PANEL_TOKEN=tok\n");
  write(top_ / "work" / ".env", "VANTREL_LOGS_RO_PASSWORD=ro-near\n");
  corvane::testing::EnvSet("VANTREL_LOGS_WO_PASSWORD", "wo");
  const Config c = ConfigLoad();
  EXPECT_EQ(c.DBPassword, "db");
  EXPECT_EQ(c.FerrantKey, "wo");
  EXPECT_EQ(c.LogsReadPassword, "ro-near");
  EXPECT_EQ(c.PanelToken, "tok");
  Config copy = c;
  auto flags = corvane::DumpConfigFlags(copy);
  std::vector<std::string> names;
  for (const auto& f : flags->flags()) names.push_back(f->name);
  // Compares the whole list in table order, so a flag added to Descriptors must be added here too.
  EXPECT_EQ(names, (std::vector<std::string>{"host", "port", "allowed-hosts"}));  // no flag for a password or the token
  EXPECT_EQ(flags->Lookup("host")->usage, "address the control panel serves on");
  EXPECT_EQ(flags->Lookup("port")->usage, "port the control panel serves on");
}

TEST_F(ConfigLoadTest, LogShipLevelIsInfoUnlessDebugOrDumpIsAsked) {
  struct Case {
    const char* env;   // VANTREL_LOG_SHIP_LEVEL (nullptr: unset)
    const char* dump;  // VANTREL_LOG_SHIP_DUMP (nullptr: unset)
    bool ok;
    // Not compared in the refused rows, where 0 only fills the place. The row of "warn" with dump
    // on shows that the switch does not rescue a bad level.
    tressle::Level level;
  } cases[] = {
      {nullptr, nullptr, true, tressle::kInfo},   {"", nullptr, true, tressle::kInfo},
      {"info", nullptr, true, tressle::kInfo},    {"DEBUG", nullptr, true, tressle::kDebug},
      {"debug", nullptr, true, tressle::kDebug},  {"dump", nullptr, true, tressle::kDump},
      {nullptr, "true", true, tressle::kDump},    {"info", "true", true, tressle::kDump},
      {"warn", nullptr, false, 0},                {"error", nullptr, false, 0},
      {"verbose", nullptr, false, 0},             {"warn", "true", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.dump ? c.dump : "(unset)"));
    for (const char* v : kVars) corvane::testing::EnvUnset(v);
    if (c.env) corvane::testing::EnvSet("VANTREL_LOG_SHIP_LEVEL", c.env);
    if (c.dump) corvane::testing::EnvSet("VANTREL_LOG_SHIP_DUMP", c.dump);
    const auto got = LogShipLevelOf(ConfigLoad());
    // Stops the test on a mismatch, because the lines below read the value or the error according
    // to c.ok and the other one would not be there.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.level);
    } else {
      // Building a string from c.env needs it to be non-null, so a refused row must set the level
      // variable.
      EXPECT_EQ(got.error().text(),
                "VANTREL_LOG_SHIP_LEVEL: \"" + std::string(c.env) +
                    "\" is none of info, debug and dump (the log table keeps every INFO record, the record of "
                    "what was deleted)");
    }
  }
  // From a .env file too, and never from a flag.
  write(top_ / "work" / ".env", "VANTREL_LOG_SHIP_LEVEL=debug\n");
  // The last row left "warn" and "true" in the environment, which would override the file just
  // written.
  for (const char* v : kVars) corvane::testing::EnvUnset(v);
  Config c = ConfigLoad();
  EXPECT_EQ(*LogShipLevelOf(c), tressle::kDebug);
  const auto flags = corvane::DumpConfigFlags(c);
  for (const auto& f : flags->flags()) EXPECT_EQ(f->name.find("ship"), std::string::npos);
}

TEST_F(ConfigLoadTest, LogAsyncInsertIsOffUnlessAskedAndABadValueIsAnError) {
  struct Case {
    const char* env;  // VANTREL_LOG_ASYNC_INSERT (nullptr: unset)
    bool ok;
    // An unset or empty variable means off, but a text that does not read is refused instead of
    // counting as off. " true" fails because the blank is not trimmed.
    bool on;
  } cases[] = {
      {nullptr, true, false}, {"", true, false},    {"false", true, false}, {"0", true, false},
      {"true", true, true},   {"TRUE", true, true}, {"1", true, true},      {"yes", false, false},
      {"on", false, false},   {" true", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env ? c.env : "(unset)");
    for (const char* v : kVars) corvane::testing::EnvUnset(v);
    if (c.env) corvane::testing::EnvSet("VANTREL_LOG_ASYNC_INSERT", c.env);
    const auto got = LogAsyncInsertOf(ConfigLoad());
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    if (c.ok) {
      EXPECT_EQ(*got, c.on);
    } else {
      EXPECT_EQ(got.error().text(),
                "VANTREL_LOG_ASYNC_INSERT: \"" + std::string(c.env) + "\" is neither true nor false");
    }
  }
  // From a .env file, which the environment overrides; never from a flag.
  write(top_ / "work" / ".env", "VANTREL_LOG_ASYNC_INSERT=true\n");
  // Clears the " true" of the last row, which would win over the file and turn the result into an
  // error.
  for (const char* v : kVars) corvane::testing::EnvUnset(v);
  Config c = ConfigLoad();
  EXPECT_EQ(*LogAsyncInsertOf(c), true);
  corvane::testing::EnvSet("VANTREL_LOG_ASYNC_INSERT", "false");
  // Loads again because a Config is a snapshot: c still holds the "true" read from the file before
  // the variable was set.
  EXPECT_EQ(*LogAsyncInsertOf(ConfigLoad()), false);
  const auto flags = corvane::DumpConfigFlags(c);
  for (const auto& f : flags->flags()) EXPECT_EQ(f->name.find("async"), std::string::npos);
}

}  // namespace
}  // namespace vantrel
