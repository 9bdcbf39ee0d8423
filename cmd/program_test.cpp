// Runs the built program as a user would: in a fresh directory, with a
// clean environment, and checks its output and exit status.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane/child_testing.h"
#include "corvane/env_testing.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

struct Outcome {
  // Stays -1 when the child could not be started; Child::wait() also gives -1 on Linux for a child
  // ended by a signal. Neither can pass for an exit status of 0, 1 or 2.
  int status = -1;
  std::string out, err;
};

// A file that cannot be opened reads as an empty string. Binary mode keeps carriage returns on
// Windows, which the check below depends on.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The program's output, which ends its lines with a line feed alone on
// every system: a carriage return would reach a shell reading a completion
// script as part of the line.
std::string withoutCarriageReturns(const std::string& s) {
  // Records a failure without ending the test, so the text still goes back unchanged and the
  // caller's own checks run as well.
  if (s.find('\r') != std::string::npos) ADD_FAILURE() << "a carriage return in: " << s;
  return s;
}

class ProgramTest : public ::testing::Test {
 protected:
  // The program runs one level below top_, which leaves top_ free to hold the .env file of the
  // directory above.
  void SetUp() override { fs::create_directories(top_ / "work"); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next run() starts. Each call replaces the whole file.
  void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

  // Runs the program in top/work with only the search path (on Windows,
  // the system's directory), the home directory and `env` set.
  Outcome run(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
#if defined(_WIN32)
    std::vector<std::string> envs{"USERPROFILE=" + top_.string()};
    if (const char* root = std::getenv("SystemRoot")) envs.push_back(std::string("SystemRoot=") + root);
#else
    // HOME points into the scratch directory and XDG_STATE_HOME is left out, so the log spool's
    // default directory falls under top_ and not in the real user's home.
    std::vector<std::string> envs{"PATH=/usr/bin:/bin", "HOME=" + top_.string()};
#endif
    for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
    args.insert(args.begin(), VANTREL_PROGRAM);
    const fs::path outPath = top_ / "stdout", errPath = top_ / "stderr";
    Outcome res;
    corvane::testing::Child child;
    // start() empties both files first, so a second run in the same test never sees the first
    // one's output. They are read only after wait(), when the child has finished writing.
    if (child.start(args, envs, (top_ / "work").string(), outPath.string(), errPath.string())) {
      res.status = child.wait();
    }
    res.out = withoutCarriageReturns(slurp(outPath));
    res.err = withoutCarriageReturns(slurp(errPath));
    return res;
  }

  std::string versionLine() {
    const Outcome o = run({"version"});
    return o.out.substr(0, o.out.find('\n'));
  }

  // Must stay declared before top_, which is initialized from its path.
  corvane::testing::ScratchDir scratch_{"vantrel_program_"};
  const fs::path top_ = scratch_.path;
};

TEST_F(ProgramTest, VersionCommands) {
  const std::string line = versionLine();
  ASSERT_THAT(line, StartsWith("v0.1.2 ["));
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"version"}, line + "\n"},
      {{"vers"}, line + "\n"},
      {{"v"}, line + "\n"},
      {{"--version"}, "vantrel version " + line + "\n"},
      {{"-v"}, "vantrel version " + line + "\n"},
      {{"version", "--port", "1"}, line + "\n"},
      {{"--loglevel", "WaRn", "version"}, line + "\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0) << testing::PrintToString(c.args) << o.err;
    EXPECT_EQ(o.out, c.want) << testing::PrintToString(c.args);
    // Only the daemon ships its log: no word of the shipping sink here.
    EXPECT_EQ(o.err, "");
  }
}

TEST_F(ProgramTest, FailuresExitWithOneAndNoUsage) {
  // The empty list runs the root command, which is the daemon. With no passwords set it has to
  // fail by itself: run() waits without a time limit, so a daemon that started serving would hang
  // the test.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"version", "extra"},
                                               {"extra"},
                                               {"--port", "abc", "version"},
                                               {"--bogus"},
                                               {}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.status, 1) << testing::PrintToString(args);
    EXPECT_THAT(o.err, HasSubstr("Error: ")) << testing::PrintToString(args);
    EXPECT_THAT(o.err + o.out, Not(HasSubstr("Usage"))) << testing::PrintToString(args);
  }
  EXPECT_THAT(run({"version", "extra"}).err, HasSubstr("Error: The following argument was not expected: extra\n"));
}

TEST_F(ProgramTest, UnknownLogLevelExitsWithTwo) {
  const Outcome o = run({"--loglevel", "verbose", "version"});
  EXPECT_EQ(o.status, 2);
  EXPECT_THAT(o.err, HasSubstr("invalid value \"verbose\" for flag --loglevel: unknown log level; "
                               "use error, warn, info, debug or dump\n"));
  EXPECT_EQ(o.out, "");
}

TEST_F(ProgramTest, ConfigResolvedAtDebugWithoutPasswords) {
  const std::map<std::string, std::string> env{{"VANTREL_DB_PASSWORD", "db-secret"},
                                               {"VANTREL_LOGS_RO_PASSWORD", "ro-secret"},
                                               {"VANTREL_PANEL_TOKEN", "token-secret-token-secret-token-secret"}};
  const Outcome o = run({"--loglevel", "debug", "version"}, env);
  ASSERT_EQ(o.status, 0) << o.err;
  // Standard output is a file: no colours, although none were switched off.
  EXPECT_THAT(o.out, StartsWith("time="));
  EXPECT_THAT(o.out, Not(HasSubstr("\33[")));
  EXPECT_THAT(o.out, HasSubstr(" msg=\"config resolved\" scope=NewRootCmd command=version host=127.0.0.1 "
                               "port=7789 db_password_set=true logs_wo_password_set=false "
                               "logs_ro_password_set=true panel_token_set=true\n"));
  EXPECT_THAT(o.out + o.err, Not(HasSubstr("secret")));

  const Outcome plain = run({"version", "--no-color", "--loglevel=debug"}, env);
  EXPECT_THAT(plain.out, Not(HasSubstr("\33[")));
  EXPECT_THAT(plain.out, HasSubstr("command=version"));
  // Source locations (base name after a space) in every build but a release one.
  if (versionLine().find("[release]") == std::string::npos) {
    EXPECT_THAT(plain.out, HasSubstr(" level=DEBUG source= root.cpp:"));
  } else {
    EXPECT_THAT(plain.out, Not(HasSubstr("source=")));
  }
  // At the default level the record is not shown.
  EXPECT_THAT(run({"version"}).out, Not(HasSubstr("config resolved")));
}

TEST_F(ProgramTest, PortPrecedence) {
  auto port = [&](std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    // The port is read from the "config resolved" record, which appears only at debug level.
    args.insert(args.end(), {"--loglevel", "debug", "--no-color", "version"});
    const Outcome o = run(args, env);
    const size_t at = o.out.find(" port=");
    // Skips the 6 characters of " port=" and stops at the next space. With the match at 0 in "
    // port=7789 db", that space is at 10, so 10 - 0 - 6 = 4 characters remain: "7789". The search
    // starts at `at + 1` because the match itself begins with a space.
    return at == std::string::npos ? std::string("none") : o.out.substr(at + 6, o.out.find(' ', at + 1) - at - 6);
  };
  EXPECT_EQ(port({}), "7789");
  write(top_ / ".env", "VANTREL_PORT=9001\nVANTREL_HOST=far\n");
  EXPECT_EQ(port({}), "9001");
  // The file in the working directory wins over the one above it, and its CRLF line ends must not
  // become part of the value.
  write(top_ / "work" / ".env", "VANTREL_PORT=9002\r\nexport VANTREL_HOST=x\r\n");
  EXPECT_EQ(port({}), "9002");
  EXPECT_EQ(port({}, {{"VANTREL_PORT", "9003"}}), "9003");
  EXPECT_EQ(port({"--port", "9004"}, {{"VANTREL_PORT", "9003"}}), "9004");
  // top_/.env still says 9001, so getting the default shows that the lookup does not fall through
  // to the file above.
  write(top_ / "work" / ".env", "VANTREL_PORT=\"9002\"\n");
  EXPECT_EQ(port({}), "7789");  // the quoted value is unreadable, and it settles the name

  // A variable set to nothing still counts as set: it overrides both the default and the "far" in
  // top_/.env.
  const Outcome host = run({"--loglevel", "debug", "--no-color", "version"}, {{"VANTREL_HOST", ""}});
  EXPECT_THAT(host.out, HasSubstr(" host=\"\" "));
}

// Commands other than the daemon neither ship their log nor touch the
// spool, also with a log-write password and no store to ship to.
TEST_F(ProgramTest, OtherCommandsNeitherShipNorTouchTheSpool) {
  const fs::path spool = top_ / "spool";
  const std::map<std::string, std::string> env{{"VANTREL_LOGS_WO_PASSWORD", "wo"},
                                               {"VANTREL_SPOOL_DIR", spool.string()},
                                               {"VANTREL_PANEL_TOKEN", std::string(43, 't')}};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--loglevel", "debug", "version"},
                                               {"completion"},
                                               {"url"},
                                               {"help"},
                                               {"--loglevel", "debug", "url", "--token"}}) {
    const Outcome o = run(args, env);
    EXPECT_EQ(o.status, 0) << testing::PrintToString(args) << o.err;
    EXPECT_EQ(o.err, "") << testing::PrintToString(args);
    EXPECT_FALSE(fs::exists(spool)) << testing::PrintToString(args);
  }
}

// `url` prints the panel's address with the token from the same layers as
// the daemon; a listen-everywhere host becomes the loopback address.
TEST_F(ProgramTest, UrlPrintsTheAddressWithTheToken) {
  const std::string token = "url-test-token-url-test-token-url-test-t0";
  write(top_ / "work" / ".env", "VANTREL_PANEL_TOKEN=" + token + "\nVANTREL_PORT=9005\n");
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"url"}, "http://127.0.0.1:9005/?token=" + token + "\n"},
      {{"url", "--token"}, token + "\n"},
      {{"--host", "0.0.0.0", "url"}, "http://127.0.0.1:9005/?token=" + token + "\n"},
      {{"--host", "", "url"}, "http://127.0.0.1:9005/?token=" + token + "\n"},
      {{"--host", "::1", "--port", "1", "url"}, "http://[::1]:1/?token=" + token + "\n"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.status, 0) << testing::PrintToString(c.args) << o.err;
    EXPECT_EQ(o.out, c.want) << testing::PrintToString(c.args);
  }
  // A token that is no token is refused without being shown.
  const Outcome bad = run({"url"}, {{"VANTREL_PANEL_TOKEN", "short-secret"}});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("Error: VANTREL_PANEL_TOKEN is not a token"));
  EXPECT_THAT(bad.out + bad.err, Not(HasSubstr("short-secret")));
}

TEST_F(ProgramTest, HelpAndCompletion) {
  const Outcome h = run({"--help"});
  EXPECT_EQ(h.status, 0);
  EXPECT_THAT(h.out, StartsWith("Clean every directory this machine's daemon holds a job for, each on its own\n"));
  EXPECT_THAT(h.out, HasSubstr("--loglevel string"));
  const Outcome c = run({"completion"});
  EXPECT_EQ(c.status, 0);
  EXPECT_THAT(c.out, HasSubstr("complete -F _vantrel vantrel"));
}

}  // namespace
