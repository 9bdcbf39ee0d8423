// Directory paths on real temporary trees: matched forms, cleaned
// directories, the home directory's display and the desktop's opener.
#include "internal/daemon/display.h"

#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "corvane/fs.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/run_testing.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

using testing::Capture;
using testing::CaptureLogger;

// Sets an environment variable for the life of the object.
class envSet {
 public:
  // The old value is copied into `old_` before the change, because the text `getenv` points to may
  // not outlive a `setenv`. An absent `value` unsets the variable, which is a different state from
  // setting it to empty text.
  envSet(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
    if (value) ::setenv(name, value->c_str(), 1); else ::unsetenv(name);
  }
  // Puts back what the constructor found, removing the variable if it was not set then. Objects on
  // the same name must end in reverse order of creation: a case's DISPLAY gives way to the
  // fixture's ":7", and that in turn to the outer value.
  ~envSet() {
    if (old_) ::setenv(name_, old_->c_str(), 1); else ::unsetenv(name_);
  }

 private:
  // Kept as a pointer and read again by the destructor, so the name must outlive the object;
  // string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

// Gives each case a fresh tree: directories a/b and gone, a file a/file.txt, and link pointing at
// a/b. The working directory, the environment and the default logger belong to the whole process,
// so two cases must not run at once in one process.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = tressle::Default();
    tressle::SetDefault(CaptureLogger(cap));
    // Resolved first because the cases compare whole paths as text: if the temporary directory
    // itself lay behind a link, matched forms would not begin with the unresolved root.
    root = *corvane::PathResolve(tmp.path());
    std::filesystem::create_directories(root + "/a/b");
    std::filesystem::create_directories(root + "/gone");
    std::filesystem::create_directory_symlink(root + "/a/b", root + "/link");
    frandle::walk::testing::WriteFile(root + "/a/file.txt");
    // Saved before the move into root/a, which is what relative inputs are taken against: "b"
    // becomes root/a/b and ".." becomes root.
    cwd = std::filesystem::current_path();
    std::filesystem::current_path(root + "/a");
  }
  // Runs before the members are destroyed, so the process has left the temporary tree by the time
  // `tmp` goes.
  void TearDown() override {
    std::filesystem::current_path(cwd);
    tressle::SetDefault(saved);
  }

  frandle::walk::testing::TempDir tmp;
  std::string root;
  std::filesystem::path cwd;
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  tressle::Logger saved;
  // A desktop to open in, unless a case takes it away.
  envSet display{"DISPLAY", ":7"};
};

// Runs each input through both functions, since they part ways on what exists: root/missing has a
// matched form but no cleaned directory, and file.txt matches but is refused for its type.
TEST_F(PathsTest, MatchedFormsAndCleanedDirectories) {
  struct {
    std::string in;
    std::string matched;  // "" when dirMatch fails
    std::string cleaned;  // the cleaned directory, or the error text of dirClean
  } cases[] = {
      {"b", root + "/a/b", root + "/a/b"},                       // against the working directory
      {"./b/", root + "/a/b", root + "/a/b"},
      {".", root + "/a", root + "/a"},
      {"..", root, root},
      {root + "/a/b/", root + "/a/b", root + "/a/b"},            // trailing separator
      {root + "//a///b", root + "/a/b", root + "/a/b"},          // doubled separators
      {root + "/a/./b/../b/.", root + "/a/b", root + "/a/b"},    // . and ..
      {root + "/link", root + "/a/b", root + "/a/b"},            // through a link: its target
      {root + "/link/new/sub", root + "/a/b/new/sub",            // existing part resolved, rest as typed
       "stat " + root + "/a/b/new/sub: no such file or directory"},
      {root + "/missing", root + "/missing", "stat " + root + "/missing: no such file or directory"},
      {"file.txt", root + "/a/file.txt", "not a directory: " + root + "/a/file.txt"},
      {"", "", "directory is required"},
  };
  for (const auto& c : cases) {
    auto m = dirMatch(c.in);
    if (c.matched.empty()) {
      ASSERT_FALSE(m.has_value()) << c.in;
      EXPECT_EQ(m.error().text(), "directory is required");
    } else {
      ASSERT_TRUE(m.has_value()) << c.in << ": " << m.error().text();
      EXPECT_EQ(*m, c.matched) << c.in;
    }
    auto d = dirClean(c.in);
    // Folds success and failure into one string, so a single column of the table can hold either
    // the path or the error text.
    EXPECT_EQ(d ? *d : d.error().text(), c.cleaned) << c.in;
  }
  // Only file.txt gets as far as the type check; the missing paths fail earlier, when they are
  // read. The leading "-" of the mode marks a regular file.
  const auto notDir = cap->withMessage("not a directory");
  ASSERT_EQ(notDir.size(), 1u);
  EXPECT_EQ(notDir[0]["mode"].substr(0, 1), "-");
}

TEST_F(PathsTest, PathsLongerThanThePlatformTakesAreRefused) {
  const size_t limit = pathMaxBytes();
  // The slash accounts for the extra 1. With a root of 20 bytes and a limit of 4095, 4074 letters
  // are added: 20 + 1 + 4074 = 4095.
  const std::string at = root + "/" + std::string(limit - root.size() - 1, 'z');  // exactly the limit
  ASSERT_EQ(at.size(), limit);
  // The last case is two bytes under the limit as typed, but "root/a/" in front adds the root's
  // size plus 3, which takes it over. The error must report the size of the absolute path, not of
  // the typed one.
  struct {
    std::string in;
    size_t bytes;  // 0: accepted
  } cases[] = {
      {at, 0},
      {at + "z", limit + 1},
      {"/" + std::string(64 * 1024, 'x'), 64 * 1024 + 1},
      // Short as typed, too long once made absolute (the working directory is root/a).
      {std::string(limit - 2, 'y'), root.size() + 3 + limit - 2},
  };
  for (const auto& c : cases) {
    auto m = dirMatch(c.in);
    if (c.bytes == 0) {
      ASSERT_TRUE(m.has_value()) << m.error().text();
      // Nothing of that name exists, so the tail stays as typed and the answer equals the input.
      // The limit applies to the whole path, not to the length of a single part.
      EXPECT_EQ(*m, c.in);
      continue;
    }
    ASSERT_FALSE(m.has_value()) << c.in.size();
    EXPECT_EQ(m.error().text(),
              "path too long: " + std::to_string(c.bytes) + " bytes, the limit is " + std::to_string(limit));
    // `dirClean` must pass on the error of `dirMatch` unchanged, so both texts are compared.
    auto d = dirClean(c.in);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().text(), m.error().text());
  }
}

TEST_F(PathsTest, AMissingTailOfManyPartsIsLoggedOnce) {
  std::string deep = root + "/a";
  // Only root/a exists, so 300 parts in a row fail to resolve, yet the call may leave one record
  // and not 300.
  for (int i = 0; i < 300; ++i) deep += "/m";
  auto m = dirMatch(deep);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, deep);
  EXPECT_EQ(cap->withMessage("does not resolve, trying its parent").size(), 1u);

  // Nothing below the root exists: still one record for the call.
  EXPECT_EQ(existingResolve("/no-such-top/x/y/z"), "/no-such-top/x/y/z");
  // The capture keeps the records of the earlier call, so two means one for each call.
  EXPECT_EQ(cap->withMessage("does not resolve, trying its parent").size(), 2u);
}

TEST_F(PathsTest, ADirectoryWhosePathIsNotUTF8IsRefused) {
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The file system must accept names as
  // plain bytes for this directory to be created.
  const std::string bad = root + "/bad\xff\xfe";
  std::filesystem::create_directory(bad);
  std::filesystem::create_directory_symlink(bad, root + "/fine");
  std::filesystem::create_directory(root + "/caf\xc3\xa9");
  // The doubled backslashes make this the visible text \xff\xfe, four characters for each bad
  // byte, with the path in quotes.
  const std::string refused = "the directory's path is not valid UTF-8: \"" + root + "/bad\\xff\\xfe\"";
  struct {
    std::string in, want;
  } cases[] = {
      {bad, refused},
      {root + "/fine", refused},  // resolved through a link
      {root + "/caf\xc3\xa9", root + "/caf\xc3\xa9"},
  };
  // The link root/fine has a plain ASCII name, so its refusal shows that the resolved path is
  // checked and not the typed one. The bytes c3 a9 are one valid two-byte character and must pass.
  for (const auto& c : cases) {
    auto d = dirClean(c.in);
    EXPECT_EQ(d ? *d : d.error().text(), c.want);
  }
}

// A job must still be found after its directory is deleted. The path is stored while the directory
// exists and matched again once it is gone, when only the parent can be resolved and "gone" is
// appended.
TEST_F(PathsTest, DeletedDirectoryStillMatchesItsJob) {
  auto stored = dirClean(root + "/gone");
  ASSERT_TRUE(stored.has_value());
  std::filesystem::remove(root + "/gone");
  auto typed = dirMatch(root + "/gone/");
  ASSERT_TRUE(typed.has_value());
  auto again = dirMatch(*stored);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*typed, *again);
  EXPECT_EQ(*typed, root + "/gone");
  // Shows that the fallback to the parent was really taken, so the equal results do not come from
  // a directory that was still there.
  EXPECT_FALSE(cap->withMessage("does not resolve, trying its parent").empty());
}

// Needs no tree, as the comparison is on text. "/home/meat" begins with the bytes of "/home/me"
// but is not below it, so a match has to end at a separator or at the end of the path.
TEST(PathDisplay, HomeShownAsTilde) {
  struct {
    std::string path, home, want;
  } cases[] = {
      {"/home/me", "/home/me", "~"},
      {"/home/me/Downloads", "/home/me", "~/Downloads"},
      {"/home/me/Downloads", "/home/me/", "~/Downloads"},
      {"/home/meat", "/home/me", "/home/meat"},
      {"/home/me", "", "/home/me"},
      {"/srv/data", "/home/me", "/srv/data"},
  };
  for (const auto& c : cases) EXPECT_EQ(pathDisplay(c.path, c.home), c.want) << c.path << " home " << c.home;
}

TEST_F(PathsTest, HomeDirectoryIsResolvedThroughLinks) {
  {
    // HOME is given through a link and with a trailing slash, and both must disappear: root/link/
    // becomes root/a/b.
    envSet home("HOME", root + "/link/");
    EXPECT_EQ(homeDir(), root + "/a/b");
  }
  {
    // No HOME: the password database answers.
    envSet home("HOME", std::nullopt);
    // The answer depends on the account running the test, so only its presence can be checked.
    EXPECT_FALSE(homeDir().empty());
  }
  EXPECT_TRUE(cap->withMessage("cannot resolve the home directory, showing paths in full").empty());
}

// The children of this process that have ended and not been reaped.
int zombies() {
  // Counts by scanning /proc, and answers 0 where that cannot be opened. Only direct children in
  // state Z count, so a child that is still running does not.
  int n = 0;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (auto* e = ::readdir(d)) {
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // Entries that are not processes mostly have no readable stat file, and a process may end
    // between the listing and the open; both are skipped.
    if (!std::getline(f, line)) continue;
    // pid (comm) state ppid ...
    const auto close = line.rfind(')');
    // The search runs from the end because a program name may itself hold spaces and parentheses.
    // In "812 (my (x) y) Z 640" the last one is followed by " Z 640", giving state Z and parent
    // 640. The entry "." leads to /proc/stat, whose first line has no parenthesis, and is dropped
    // here.
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == ::getpid() &&
        state == 'Z') {
      ++n;
    }
  }
  ::closedir(d);
  return n;
}

TEST_F(PathsTest, OpenerGetsThePathAsOneArgumentAndIsReaped) {
  // A stand-in opener that writes its arguments, one a line.
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  const std::string out = root + "/opened";
  {
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" << out << "'; done\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  // Holds a space, a semicolon and two forms of command substitution. A shell reading it would run
  // the touch and create root/pwned. As root contains slashes, the name spans several nested
  // directories, which is why `create_directories` is used.
  const std::string odd = root + "/a dir; $(touch " + root + "/pwned) `x`";
  std::filesystem::create_directories(odd);

  envSet path("PATH", bin + ":/usr/bin:/bin");
  ASSERT_FALSE(pathOpen(odd));
  // Polled, because `pathOpen` also returns without an error when the opener is still running at
  // the end of the wait.
  ASSERT_TRUE(testing::eventually([&] {
    std::ifstream f(out);
    std::string line;
    return std::getline(f, line) && line == odd;
  }));
  std::ifstream f(out);
  std::string first, second;
  std::getline(f, first);
  EXPECT_FALSE(std::getline(f, second)) << "one argument only";
  EXPECT_FALSE(std::filesystem::exists(root + "/pwned")) << "no shell read the path";
  // The child is reaped on a detached thread, which may finish after `pathOpen` has returned.
  EXPECT_TRUE(testing::eventually([] { return zombies() == 0; }));
  const auto rec = cap->withMessage("handed the directory to the desktop shell");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["os"], "linux");
}

// The opener gets the desktop's variables and nothing else of the daemon:
// no password from its environment, no descriptor beyond 0 to 2, and those
// on /dev/null.
TEST_F(PathsTest, OpenerGetsOnlyTheDesktopsEnvironmentAndNoDescriptorOfTheDaemon) {
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  const std::string out = root + "/seen.json";
  {
    // The script collects its descriptors before it opens its output, so that file is not among
    // them. It writes under a temporary name and renames, so once root/seen.json exists it is
    // complete.
    std::ofstream s(bin + "/xdg-open");
    s << "#!/usr/bin/python3\n"
         "import json, os\n"
         "fds = {}\n"
         "for name in os.listdir('/proc/self/fd'):\n"
         "    try:\n"
         "        fds[name] = os.readlink('/proc/self/fd/' + name)\n"
         "    except OSError:\n"
         "        pass\n"
         "fds = {k: v for k, v in fds.items() if not v.startswith('/proc/')}\n"
         "with open('" << out << ".tmp', 'w') as f:\n"
         "    json.dump({'env': dict(os.environ), 'fds': fds}, f)\n"
         "os.rename('" << out << ".tmp', '" << out << "')\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);

  // Descriptors the daemon holds without close-on-exec: a socket and a pipe.
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  // These carry no close-on-exec flag, so a spawned program would inherit them unless the spawn
  // closes them explicitly.
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);

  struct Var {
    const char* name;
    std::optional<std::string> value;
    bool kept;
  };
  const Var vars[] = {
      {"PATH", bin + ":/usr/bin:/bin", true},
      {"HOME", root, true},
      {"DISPLAY", ":7", true},
      {"WAYLAND_DISPLAY", "wayland-1", true},
      {"XDG_RUNTIME_DIR", "/run/user/1000", true},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus", true},
      {"LANG", "C.UTF-8", true},
      {"LC_TIME", "C", true},
      {"VANTREL_DB_PASSWORD", "db-secret", false},
      {"VANTREL_LOGS_WO_PASSWORD", "wo-secret", false},
      {"VANTREL_LOGS_RO_PASSWORD", "ro-secret", false},
      {"LD_PRELOAD", "", false},
      {"XDG_OPEN_HOOK", "x", false},
  };
  // Held by pointer so that growth of the vector moves no `envSet`: a copied element's original
  // would be destroyed, and its destructor would undo the setting at once.
  std::vector<std::unique_ptr<envSet>> set;
  for (const auto& v : vars) set.push_back(std::make_unique<envSet>(v.name, v.value));

  ASSERT_FALSE(pathOpen(root + "/a/b"));
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(out); }));
  ::close(sock);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);

  std::ifstream f(out);
  const auto seen = nlohmann::json::parse(f);
  for (const auto& v : vars) {
    if (v.kept) {
      EXPECT_EQ(seen["env"].value(v.name, "<unset>"), *v.value) << v.name;
    } else {
      EXPECT_FALSE(seen["env"].contains(v.name)) << v.name;
    }
  }
  // Nothing but the kept names, and what the interpreter sets for itself.
  for (const auto& [name, value] : seen["env"].items()) {
    // The other LC_ names are let through because the interpreter may set one for its own locale;
    // any further name fails the case.
    const bool kept = std::any_of(std::begin(vars), std::end(vars), [&](const Var& v) { return v.kept && name == v.name; });
    EXPECT_TRUE(kept || name.starts_with("LC_")) << name << "=" << value;
  }
  // Compares the whole set, so an extra descriptor fails as surely as a missing one or one that is
  // not on /dev/null.
  EXPECT_EQ(seen["fds"], (nlohmann::json{{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}}));
}

// The stored directory may have been replaced since its job was added; only
// a directory itself, never a link, reaches the opener.
TEST_F(PathsTest, OpenerIsHandedOnlyADirectoryThatIsStillOne) {
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/sh\nexit 0\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  envSet path("PATH", bin + ":/usr/bin:/bin");
  std::filesystem::create_symlink(root + "/a/file.txt", root + "/filelink");

  struct Case {
    std::string path;
    std::string err;  // empty: handed over
  };
  const Case cases[] = {
      {root + "/a/b", ""},
      {root + "/a/file.txt", "not a directory: " + root + "/a/file.txt"},
      {root + "/link", "not a directory: " + root + "/link"},  // a link to a directory
      {root + "/filelink", "not a directory: " + root + "/filelink"},
      {root + "/missing", "lstat " + root + "/missing: no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Records add up over the loop, so the count before the call is subtracted to get what this
    // case logged.
    const size_t handed = cap->withMessage("handed the directory to the desktop shell").size();
    const auto e = pathOpen(c.path);
    EXPECT_EQ(e.text(), c.err);
    EXPECT_EQ(cap->withMessage("handed the directory to the desktop shell").size() - handed, c.err.empty() ? 1u : 0u);
  }
}

// PATH names only root/a, which holds no xdg-open. The directory exists and DISPLAY is set by the
// fixture, so the failure comes from starting the program.
TEST_F(PathsTest, NoOpenerIsAnError) {
  envSet path("PATH", root + "/a");
  auto e = pathOpen(root + "/a/b");
  EXPECT_EQ(e.text(), "open " + root + "/a/b: no such file or directory");
}

// The opener as a script in a directory of its own on PATH.
std::string openerWrite(const std::string& root, const std::string& body) {
  const std::string bin = root + "/bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream s(bin + "/xdg-open");
    s << "#!/bin/sh\n" << body;
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  return bin + ":/usr/bin:/bin";
}

// Without a display there is nothing to open in: the opener is not run.
TEST_F(PathsTest, NoDesktopIsSaidAndTheOpenerIsNotRun) {
  const std::string ran = root + "/ran";
  envSet path("PATH", openerWrite(root, "touch '" + ran + "'\n"));
  struct Case {
    std::optional<std::string> display, wayland;
    std::string err;
  };
  // A variable set to empty text counts as not set, and either of the two variables is enough
  // alone.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "no desktop to open it in"},
      {"", "", "no desktop to open it in"},
      {std::nullopt, "wayland-0", ""},
      {":0", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display.value_or("<unset>") + " " + c.wayland.value_or("<unset>"));
    // Clears the marker of the round before, so its presence tells whether this round ran the
    // opener.
    std::filesystem::remove(ran);
    envSet d("DISPLAY", c.display);
    envSet w("WAYLAND_DISPLAY", c.wayland);
    // The wait ends as soon as the script exits, so the hour is never used up. It guarantees that
    // the script has finished before the marker is looked for, without polling.
    EXPECT_EQ(pathOpen(root + "/a/b", std::chrono::hours(1)).text(), c.err);
    EXPECT_EQ(std::filesystem::exists(ran), c.err.empty());
  }
}

// An opener that fails within the wait fails the open; one that is still
// running then is let be, and its later failure is logged.
TEST_F(PathsTest, AnOpenerThatFailsIsReported) {
  {
    envSet path("PATH", openerWrite(root, "echo cannot >&2\nexit 3\n"));
    EXPECT_EQ(pathOpen(root + "/a/b", std::chrono::hours(1)).text(), "open " + root + "/a/b: xdg-open exited with status 3");
    EXPECT_TRUE(cap->withMessage("handed the directory to the desktop shell").empty());
  }
  // Opening a fifo for reading blocks until a writer opens it, so the script cannot exit before
  // the test lets it.
  const std::string fifo = root + "/go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  envSet path("PATH", openerWrite(root, "read x < '" + fifo + "'\nexit 4\n"));
  // With no wait, `openerStart` marks the waiter as gone and returns no error. The fifo is written
  // only afterwards, so the reaper is bound to see the failure as late and log it.
  ASSERT_FALSE(pathOpen(root + "/a/b", std::chrono::milliseconds(0)));
  EXPECT_EQ(cap->withMessage("handed the directory to the desktop shell").size(), 1u);
  { std::ofstream(fifo) << "go\n"; }
  ASSERT_TRUE(testing::eventually([&] { return !cap->withMessage("the opener failed").empty(); }));
  const auto rec = cap->withMessage("the opener failed");
  // The first record is this one: the exit with status 3 came within its wait, so it was returned
  // to the caller and not logged by the reaper.
  EXPECT_EQ(rec[0]["err"], "xdg-open exited with status 4");
  EXPECT_EQ(rec[0].level, tressle::kWarn);
}

}  // namespace
}  // namespace vantrel::daemon
