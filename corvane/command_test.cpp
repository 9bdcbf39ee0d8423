/*
 * Drives whole command lines through Execute on a small tree and checks what ran, what was printed
 * and what the flags hold afterwards. The tree's actions only note their names and its output goes
 * to string streams, so a test can tell a command that ran from one whose help was printed. Table
 * cases each get a fresh tree, because streams and recorded names carry over from run to run. The
 * fixture switches prefix matching on around each test.
 */
#include "corvane/command.h"

#include <sstream>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// A small tree: root "app" with "version", "verify" and "serve", a
// persistent text flag and a persistent boolean.
struct Tree {
  std::unique_ptr<Command> root = std::make_unique<Command>("app", "An app", "The long text of app.");
  std::ostringstream out, err;
  std::vector<std::string> ran;  // names of the commands whose action ran
  std::vector<std::string> hooks;
  Flag* host = nullptr;
  Flag* quiet = nullptr;

  Tree() {
    // The root keeps these addresses and the actions capture `this`, so a Tree must stay where it
    // was built.
    root->out = &out;
    root->err = &err;
    root->version = "v1 [dev]";
    host = root->PersistentFlags().String("host", "", "127.0.0.1", "address");
    quiet = root->PersistentFlags().Bool("quiet", "q", false, "say less");
    // Gives the bare command line something to run; without it the root would print its help.
    root->run = action();
    for (const char* n : {"version", "verify", "serve"}) {
      auto c = std::make_unique<Command>(n, std::string("short ") + n);
      c->run = action();
      root->AddCommand(std::move(c));
    }
  }
  Command::RunFn action() {
    // The name comes from the command passed at run time, so one action serves for all of them.
    return [this](Command& c, const std::vector<std::string>&) {
      ran.push_back(c.Name());
      return Error();
    };
  }
  Error run(std::vector<std::string> args) { return root->Execute(std::move(args)); }
};

class CommandTest : public ::testing::Test {
 protected:
  // The switch is static and outlives the test; TearDown turns it off for whatever runs next.
  void SetUp() override { Command::enable_prefix_matching = true; }
  void TearDown() override { Command::enable_prefix_matching = false; }
};

TEST_F(CommandTest, PicksCommandsByNameOrUniquePrefix) {
  struct Case {
    std::vector<std::string> args;
    const char* ran;  // nullptr: fails
  };
  // "ve" stays as typed because version and verify both match, and the parser then refuses it. "s"
  // is still unique beside the generated `help` and `completion`.
  const Case cases[] = {
      {{}, "app"},
      {{"version"}, "version"},
      {{"vers"}, "version"},
      {{"veri"}, "verify"},
      {{"s"}, "serve"},
      {{"ve"}, nullptr},  // ambiguous
      {{"--host", "serve", "vers"}, "version"},  // a flag's value is not a command
      {{"--quiet", "vers"}, "version"},
      {{"--host=x", "vers", "--quiet"}, "version"},
      {{"extra"}, nullptr},
      {{"version", "extra"}, nullptr},
  };
  for (const auto& c : cases) {
    Tree t;
    const Error e = t.run(c.args);
    if (c.ran == nullptr) {
      // An Error converts to true when it holds a failure.
      EXPECT_TRUE(e) << testing::PrintToString(c.args);
      EXPECT_TRUE(t.ran.empty());
      EXPECT_TRUE(t.err.str().starts_with("Error: ")) << t.err.str();
      EXPECT_EQ(t.err.str().find("Usage"), std::string::npos);  // no usage text
    } else {
      EXPECT_TRUE(e.ok()) << testing::PrintToString(c.args) << e.text();
      EXPECT_EQ(t.ran, std::vector<std::string>{c.ran}) << testing::PrintToString(c.args);
    }
  }
}

TEST_F(CommandTest, PrefixMatchingIsOffUntilSwitchedOn) {
  // Undoes SetUp; "vers" then reaches the parser as typed and is an unknown word.
  Command::enable_prefix_matching = false;
  Tree t;
  EXPECT_TRUE(t.run({"vers"}));
}

TEST_F(CommandTest, PersistentFlagsAreAcceptedBelowTheRoot) {
  Tree t;
  // Both flags belong to the root yet follow the subcommand, which works through the fallthrough
  // set in buildApp.
  ASSERT_TRUE(t.run({"version", "--host", "h1", "-q"}).ok()) << t.err.str();
  EXPECT_EQ(t.host->s, "h1");
  EXPECT_TRUE(t.host->Changed());
  EXPECT_TRUE(t.quiet->b);
  Tree last;
  // Given on both sides of the subcommand, the later value wins.
  ASSERT_TRUE(last.run({"--host", "a", "version", "--host", "b"}).ok()) << last.err.str();
  EXPECT_EQ(last.host->s, "b");
  Tree u;
  ASSERT_TRUE(u.run({"version"}).ok());
  // Read after Execute has returned and its parser is gone: a flag left out keeps its default and
  // reports no change.
  EXPECT_FALSE(u.host->Changed());
  EXPECT_EQ(u.host->s, "127.0.0.1");
}

TEST_F(CommandTest, HelpAndVersionPrintAndSucceed) {
  Tree t;
  EXPECT_TRUE(t.run({"--version"}).ok());
  EXPECT_EQ(t.out.str(), "app version v1 [dev]\n");
  EXPECT_TRUE(t.ran.empty());
  Tree h;
  EXPECT_TRUE(h.run({"--help"}).ok());
  EXPECT_TRUE(h.out.str().starts_with("The long text of app.\n")) << h.out.str();
  EXPECT_NE(h.out.str().find("--host string"), std::string::npos);
  EXPECT_TRUE(h.ran.empty());
  Tree s;
  EXPECT_TRUE(s.run({"serve", "-h"}).ok());
  // serve has no long text, so its help opens with the short one.
  EXPECT_TRUE(s.out.str().starts_with("short serve\n")) << s.out.str();
  EXPECT_NE(s.out.str().find("Global Flags:"), std::string::npos);
  Tree hc;
  EXPECT_TRUE(hc.run({"help", "ser"}).ok());
  EXPECT_TRUE(hc.out.str().starts_with("short serve\n"));
  // A topic that is a command's full name is a topic, not that command.
  Tree hv;
  EXPECT_TRUE(hv.run({"help", "version"}).ok());
  EXPECT_TRUE(hv.out.str().starts_with("short version\n")) << hv.out.str();
  // version's own action would have recorded its name here.
  EXPECT_TRUE(hv.ran.empty());
  Tree c;
  EXPECT_TRUE(c.run({"completion"}).ok());
  EXPECT_NE(c.out.str().find("complete -F _app app"), std::string::npos);
}

TEST_F(CommandTest, CompletionWritesTheNamedShellsScriptBashByDefault) {
  struct Case {
    std::vector<std::string> args;
    const char* marker;  // nullptr: fails
  };
  const Case cases[] = {
      {{"completion"}, "complete -F _app app\n"},
      {{"completion", "bash"}, "complete -F _app app\n"},
      {{"compl", "zsh"}, "#compdef app\n"},
      {{"completion", "fish"}, "complete -c app -f\n"},
      {{"completion", "tcsh"}, nullptr},
      {{"completion", "bash", "zsh"}, nullptr},
  };
  for (const auto& c : cases) {
    Tree t;
    const Error e = t.run(c.args);
    if (c.marker == nullptr) {
      EXPECT_TRUE(e) << testing::PrintToString(c.args);
      // The shell is checked before any script text is written.
      EXPECT_TRUE(t.out.str().empty());
    } else {
      EXPECT_TRUE(e.ok()) << testing::PrintToString(c.args) << e.text();
      EXPECT_NE(t.out.str().find(c.marker), std::string::npos) << t.out.str();
    }
  }
  // Every script knows the subcommands, the flags and the shells that
  // `completion` takes; a flag's value is never taken for a subcommand.
  Tree t;
  ASSERT_TRUE(t.run({"version"}).ok());  // adds the generated commands
  for (const std::string& script : {t.root->BashCompletion(), t.root->ZshCompletion(), t.root->FishCompletion()}) {
    for (const char* word : {"version", "verify", "serve", "help", "completion", "host", "quiet", "zsh", "fish"}) {
      EXPECT_NE(script.find(word), std::string::npos) << word << " in\n" << script;
    }
  }
  // --host stands alone before the parenthesis because it is the only flag in this tree that takes
  // a value; --quiet is boolean.
  EXPECT_NE(t.root->BashCompletion().find("--host) i=$((i + 1))"), std::string::npos);
  EXPECT_NE(t.root->FishCompletion().find("-l host -r"), std::string::npos);
}

TEST_F(CommandTest, PersistentPreRunRunsBeforeTheActionFailingFormFirst) {
  Tree t;
  t.root->persistent_pre_run = [&](Command&) { t.hooks.push_back("plain"); };
  t.root->persistent_pre_run_e = [&](Command& c) {
    // `c` is the chosen command although the hook sits on the root.
    t.hooks.push_back("failing:" + c.Name());
    return Error();
  };
  ASSERT_TRUE(t.run({"serve"}).ok());
  EXPECT_EQ(t.hooks, std::vector<std::string>{"failing:serve"});
  EXPECT_EQ(t.ran, std::vector<std::string>{"serve"});
}

TEST_F(CommandTest, FailingPreRunStopsTheCommand) {
  Tree t;
  t.root->persistent_pre_run_e = [](Command&) { return Error::New("not ready"); };
  const Error e = t.run({"serve"});
  EXPECT_EQ(e.text(), "not ready");
  // Compared whole, so printing the error twice would be noticed.
  EXPECT_EQ(t.err.str(), "Error: not ready\n");
  EXPECT_TRUE(t.ran.empty());
}

TEST_F(CommandTest, ActionFailureIsPrinted) {
  Tree t;
  t.root->run = [](Command&, const std::vector<std::string>&) { return Error::New("the daemon failed"); };
  EXPECT_TRUE(t.run({}));
  EXPECT_EQ(t.err.str(), "Error: the daemon failed\n");
}

TEST_F(CommandTest, BadFlagValueIsRefusedByTheParser) {
  Tree t;
  // Can be added after the tree is built, since each Execute makes its parser anew.
  t.root->PersistentFlags().Int64("port", "", 7789, "port");
  EXPECT_TRUE(t.run({"--port", "abc"}));
  EXPECT_TRUE(t.err.str().starts_with("Error: ")) << t.err.str();
  EXPECT_TRUE(t.ran.empty());
}

}  // namespace
}  // namespace corvane
