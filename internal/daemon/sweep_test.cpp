/*
 * Runs sweeps over a temporary tree and compares their outcome in up to three places: the returned
 * tally, what is left on disk, and the captured log records. The fixture holds one present moment
 * and ages files against it, so a limit can be met to the nanosecond. Many tests build a tree,
 * make a Spec and call clean(), which leaves the sweep's error in lastErr; others build the sweep
 * themselves to run one phase, add a candidate or shift its now, or go through sweepRun. Times
 * have to be set after the contents are in place, because writing a file or adding an entry
 * refreshes them.
 */
#include "internal/daemon/sweep.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "corvane/fs_testing.h"
#include "frandle/walk/walk_testing.h"
#include "internal/daemon/sweep_state.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;
using corvane::Duration;
using frandle::walk::testing::PermissionsEnforced;
using frandle::walk::testing::SetTimes;
using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;
using testing::Capture;
using testing::CaptureLogger;

// Times and ages here are counts of nanoseconds, so a test can go past a limit by adding 1.
constexpr int64_t kSec = 1000000000;
constexpr int64_t kDay = 86400 * kSec;

// The system's text for a name that is not there.
std::string notFoundText() {
#if defined(_WIN32)
  return corvane::WinError(ERROR_FILE_NOT_FOUND).text();
#else
  return corvane::ErrnoText(ENOENT);
#endif
}

// Looks at the entry itself and not through it, so a link whose target is missing still exists. A
// status query that fails for another reason, such as a directory that may not be searched, also
// gives false.
bool exists(const std::string& p) {
#if defined(_WIN32)
  std::error_code ec;
  return fs::exists(fs::symlink_status(corvane::FsPath(p), ec));
#else
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
#endif
}

#if !defined(_WIN32)

// Binds a socket at `path`; the descriptor stays open while the object lives,
// as a live service's would.
class boundSocket {
 public:
  // Leaves ok() false when the socket cannot be made, the path does not fit or the bind fails, so
  // a test has to check it before relying on the entry.
  explicit boundSocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof a.sun_path) return;
    // The extra byte is the terminating zero; the check above has left room for it. With the 108
    // bytes Linux gives sun_path, the longest path that passes is 107.
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    ok_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  // Closing the descriptor does not remove the name from the directory; that stays until the tree
  // is deleted.
  ~boundSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by when the number may belong to another
  // file.
  boundSocket(const boundSocket&) = delete;
  boundSocket& operator=(const boundSocket&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Lowers this process's soft limit on open files while alive.
class fileLimit {
 public:
  // Changes only the soft limit. The hard limit keeps its value, so the destructor can raise the
  // soft one again without privileges. A value above the hard limit makes setrlimit fail and ok()
  // false.
  explicit fileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    struct rlimit l = saved_;
    l.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &l) == 0;
  }
  ~fileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  fileLimit(const fileLimit&) = delete;
  fileLimit& operator=(const fileLimit&) = delete;
  bool ok() const { return ok_; }

 private:
  struct rlimit saved_ {};
  bool ok_ = false;
};

#endif

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// checks that the file is there.
std::string slurp(const std::string& p) {
  std::ifstream in(corvane::FsPath(p));
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The test framework builds a new fixture for each test, so the directory, the present moment and
// the log records are not shared between tests.
class SweepTest : public ::testing::Test {
 protected:
  SweepTest() {
    // nowNs and now are one instant in two forms: nowNs to set file times, now to give to the
    // sweep. Were they read from the clock separately, the cases that lie exactly on a limit would
    // be off by the time between.
    nowNs = testing::FileTimeNow();
    now = corvane::Time::FromUnix(nowNs / kSec, nowNs % kSec);
    // The sweep takes a resolved directory, and logged paths are compared with at(), so the root
    // is resolved here in case the temporary directory is reached through a link.
    root = *corvane::PathResolve(t.path());
  }

  std::string at(const std::string& rel) const { return testing::PathBelow(root, rel); }

  // A file whose access and modification times lie `ageNs` before now.
  void file(const std::string& rel, int64_t ageNs, const std::string& content = "x") {
    // Written first and aged second, as the write sets the modification time to the present.
    WriteFile(at(rel), content);
    SetTimes(at(rel), nowNs - ageNs, nowNs - ageNs);
  }
  // Only the last directory of rel gets the age; parents created on the way keep the present time.
  // An entry added to the directory later refreshes it again.
  void dirAged(const std::string& rel, int64_t ageNs) {
    fs::create_directories(at(rel));
    SetTimes(at(rel), nowNs - ageNs, nowNs - ageNs);
  }

  // Limits are in nanoseconds, and an archiveAfter of 0 means the job does not archive. With
  // modtime false, files are aged by their access time.
  Spec spec(int64_t deleteAfter, int64_t archiveAfter = 0, bool modtime = true) const {
    Spec s;
    s.Path = root;
    s.DeleteAfter = Duration(deleteAfter);
    s.ArchiveAfter = Duration(archiveAfter);
    s.Period = Duration(3600 * kSec);
    s.Modtime = modtime;
    return s;
  }

  // One sweep's phases with the fixture's "now".
  Tally clean(const Spec& s, const corvane::Stop& stop = corvane::Stop()) {
    // Each call makes a new sweep, so tallies do not add up across calls, whereas cap goes on
    // collecting records. The tally is returned also when the sweep ended early, so lastErr has to
    // be checked apart.
    sweep sw(CaptureLogger(cap), s, root, now);
    lastErr = sw.clean(stop);
    return sw.tally();
  }

  TempDir t;
  std::string root;
  int64_t nowNs = 0;
  corvane::Time now;
  // Shared with the loggers made from it; a test that sweeps repeatedly can put a new one here to
  // start with no records.
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  corvane::Error lastErr;
};

TEST_F(SweepTest, AgesAreStrictlyAboveTheLimit) {
  const int64_t limit = 10 * kDay;
  struct Case {
    const char* name;
    bool modtime;
    int64_t archiveAfter;
    // Ages before now, in nanoseconds; a negative one puts the time in the future.
    int64_t atimeAge, mtimeAge;
    bool cleaned;
  };
  // In the access-time rows the modification time lies on the other side of the limit, so reading
  // the wrong one gives the wrong answer: an access 10 days ago keeps the file although it was
  // modified 20 days ago.
  const Case cases[] = {
      {"exactly delete after is kept", true, 0, 0, limit, false},
      {"one nanosecond older is deleted", true, 0, 0, limit + 1, true},
      {"future modification time is kept", true, 0, 0, -kDay, false},
      {"access time: exactly the limit is kept", false, 0, limit, 20 * kDay, false},
      {"access time: one nanosecond older is deleted", false, 0, limit + 1, 0, true},
      {"access time in the future is kept", false, 0, -kDay, 20 * kDay, false},
      {"exactly archive after is kept", true, limit, 0, limit, false},
      {"one nanosecond past archive after is archived", true, limit, 0, limit + 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An archived copy left by the previous row would satisfy the check for archive/f, and would
    // push a new arrival to another name.
    fs::remove_all(at("f"));
    fs::remove_all(at("archive"));
    WriteFile(at("f"));
    SetTimes(at("f"), nowNs - c.atimeAge, nowNs - c.mtimeAge);
    // With archiving, delete after lies far beyond, so the archived file stays.
    const Tally got = clean(spec(c.archiveAfter ? 100 * kDay : limit, c.archiveAfter, c.modtime));
    EXPECT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(got.Seen, 1);
    EXPECT_EQ(got.Matched, 1);
    EXPECT_EQ(exists(at("f")), !c.cleaned);
    if (c.archiveAfter) {
      EXPECT_EQ(got.Archived, c.cleaned ? 1 : 0);
      EXPECT_EQ(exists(at("archive/f")), c.cleaned);
    } else {
      EXPECT_EQ(got.Deleted, c.cleaned ? 1 : 0);
    }
  }
}

TEST_F(SweepTest, ArchivesThenDeletesFromTheArchiveInOneSweep) {
  file("a/b.txt", 3 * kDay, "older than both");
  file("a/c.txt", kDay + kDay / 2, "archived only");
  file("d.txt", kDay / 2, "young");
  // Worked through: b.txt, at 3 days, is past the 1 day for archiving and moves; the move keeps
  // its time, so the archive walk finds it past 2 days and deletes it. c.txt, at 1.5 days, moves
  // and stays. d.txt, at half a day, is left alone.
  const Tally got = clean(spec(2 * kDay, kDay));
  ASSERT_TRUE(lastErr.ok()) << lastErr.text();
  // The archive walk meets the two moved files again without counting them as seen a second time.
  EXPECT_EQ(got.Seen, 3);
  EXPECT_EQ(got.Matched, 3);
  EXPECT_EQ(got.Archived, 2);
  // The lengths of the two moved texts; the 15 bytes count as archived although the same sweep
  // then deletes them.
  EXPECT_EQ(got.ArchivedBytes, 15 + 13);
  EXPECT_EQ(got.Deleted, 1);
  EXPECT_EQ(got.DeletedBytes, 15);
  EXPECT_EQ(got.Failures, 0);
  EXPECT_FALSE(exists(at("a/b.txt")));
  EXPECT_FALSE(exists(at("archive/a/b.txt")));
  EXPECT_EQ(slurp(at("archive/a/c.txt")), "archived only");
  EXPECT_TRUE(exists(at("d.txt")));
#if !defined(_WIN32)
  // The archive's directories are made 0750 (before the umask).
  struct stat st;
  ASSERT_EQ(::stat(at("archive/a").c_str(), &st), 0);
  // The mask holds group write and every right of others. A umask can only take bits away from
  // 0750, so the result is 0 whatever the umask.
  EXPECT_EQ(st.st_mode & 0027, 0u);
#endif
  auto archived = cap->withMessage("file archived");
  ASSERT_EQ(archived.size(), 2u);
  // The walker's threads may log the two moves in either order; both targets lie in this
  // directory, so it does not matter which comes first.
  EXPECT_TRUE(archived[0]["target"].starts_with(at("archive/a/")));
}

#if !defined(_WIN32)
// Names are bytes only on POSIX systems (Windows keeps UTF-16 names).
TEST_F(SweepTest, NamesThatAreNotUTF8AreSweptLikeAnyOther) {
  // Only a job's own directory must be UTF-8; what lies in it is cleaned
  // whatever its bytes.
  file("old\xff", 3 * kDay);
  // A hexadecimal escape takes in as many hexadecimal digits as follow it; the slash ends this one
  // after fe.
  file("dir\xfe/old", 3 * kDay);
  file("kept\xff", kDay + kDay / 2);
  const Tally got = clean(spec(2 * kDay, kDay));
  ASSERT_TRUE(lastErr.ok()) << lastErr.text();
  EXPECT_EQ(got.Failures, 0);
  // Each file is past one day and moves; the two aged 3 days are then deleted from the archive,
  // which leaves the one aged a day and a half.
  EXPECT_EQ(got.Archived, 3);
  EXPECT_EQ(got.Deleted, 2);
  EXPECT_FALSE(exists(at("old\xff")));
  EXPECT_FALSE(exists(at("dir\xfe/old")));
  EXPECT_FALSE(exists(at("archive/old\xff")));
  EXPECT_TRUE(exists(at("archive/kept\xff")));
}
#endif

TEST_F(SweepTest, ArchiveNeverReplacesAnEarlierCopy) {
  // The plain name and the first numbered one are both taken, so the arrival has to try on until
  // b.2.txt. The number goes before the extension.
  file("archive/a/b.txt", kDay, "earlier");
  file("archive/a/b.1.txt", kDay, "earlier one");
  file("a/b.txt", 5 * kDay, "arriving");
  // Deleting only after 100 days keeps the earlier copies and the arrival, so their contents can
  // be compared.
  const Tally got = clean(spec(100 * kDay, 2 * kDay));
  ASSERT_TRUE(lastErr.ok()) << lastErr.text();
  EXPECT_EQ(got.Archived, 1);
  EXPECT_EQ(got.Failures, 0);
  EXPECT_EQ(slurp(at("archive/a/b.txt")), "earlier");
  EXPECT_EQ(slurp(at("archive/a/b.1.txt")), "earlier one");
  EXPECT_EQ(slurp(at("archive/a/b.2.txt")), "arriving");
  EXPECT_FALSE(exists(at("a/b.txt")));
  auto moved = cap->withMessage("archive already held the path, file archived beside it");
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0]["wanted"], at("archive/a/b.txt"));
  EXPECT_EQ(moved[0]["target"], at("archive/a/b.2.txt"));
  EXPECT_EQ(cap->withMessage("file archived")[0]["target"], at("archive/a/b.2.txt"));
}

TEST_F(SweepTest, PatternsSelectExcludeAndMakeCandidates) {
  file("skip/old.log", 50 * kDay);
  file("skip/deeper/x.log", 50 * kDay);
  file("notes.txt", 50 * kDay);
  file("app.log", 50 * kDay);
  file("old.log/readme.txt", 50 * kDay);
  Spec s = spec(30 * kDay);
  s.Includes = std::vector<std::string>{"*.log"};
  s.Excludes = std::vector<std::string>{"/skip"};
  // Runs the directory walk alone instead of clean(), so the directory candidates can be read from
  // dirs() before any removal acts on them.
  sweep sw(CaptureLogger(cap), s, root, now);
  ASSERT_TRUE(sw.walk(corvane::Stop(), root, [&](const std::string& p, const corvane::FileInfo& i) {
                  return sw.rootVisit(p, i);
                }).ok());
  const Tally got = sw.tally();
  // skip/ is not entered; notes.txt is seen but not matched.
  EXPECT_EQ(got.Seen, 3);
  // Besides app.log this counts old.log/readme.txt, whose own name does not match the pattern but
  // whose directory's does.
  EXPECT_EQ(got.Matched, 2);
  EXPECT_EQ(got.Deleted, 2);
  EXPECT_TRUE(exists(at("notes.txt")));
  EXPECT_TRUE(exists(at("skip/old.log")));
  EXPECT_FALSE(exists(at("old.log/readme.txt")));
  EXPECT_EQ(sw.dirs(), std::vector<std::string>{at("old.log")});
  // An excluded directory is passed over without a log record for what lies in it.
  for (const auto& r : cap->records()) EXPECT_FALSE(r["path"].starts_with(at("skip/"))) << r["path"];
}

TEST_F(SweepTest, ArchiveNamedDirectoryIsOrdinaryWithoutArchiving) {
  file("archive/x", 40 * kDay);
  // With no archive limit the sweep has no archive path, so the ordinary walk enters this
  // directory and counts its file.
  const Tally got = clean(spec(30 * kDay));
  EXPECT_EQ(got.Seen, 1);
  EXPECT_EQ(got.Deleted, 1);
  EXPECT_FALSE(exists(at("archive/x")));
}

#if !defined(_WIN32)
// Symbolic links, sockets and pipes in the tree are made with POSIX calls;
// the Windows test runs have no links to make (wine keeps none).
TEST_F(SweepTest, LinksAreNeitherFollowedNorCleaned) {
  TempDir outside;
  WriteFile(outside / "precious");
  SetTimes(outside / "precious", nowNs - 90 * kDay, nowNs - 90 * kDay);
  // Young enough to stay. The check that nothing is deleted relies on the calls below ageing the
  // links themselves and not this target.
  file("target", kDay);
  ::symlink(at("target").c_str(), at("lfile").c_str());
  ::symlink(outside.path().c_str(), at("ldir").c_str());
  SetTimes(at("lfile"), nowNs - 90 * kDay, nowNs - 90 * kDay);
  SetTimes(at("ldir"), nowNs - 90 * kDay, nowNs - 90 * kDay);
  const Tally got = clean(spec(30 * kDay));
  EXPECT_EQ(got.Seen, 1);  // only "target"
  EXPECT_EQ(got.Deleted, 0);
  EXPECT_EQ(got.Failures, 0);
  EXPECT_TRUE(exists(at("lfile")));
  EXPECT_TRUE(exists(at("ldir")));
  EXPECT_TRUE(exists(outside / "precious"));
}

TEST_F(SweepTest, SocketsAndPipesAreNeitherCleanedNorCounted) {
  for (const bool archiving : {false, true}) {
    SCOPED_TRACE(archiving ? "archiving" : "deleting in place");
    // Takes the root away as well; creating sub below brings it back.
    fs::remove_all(root);
    fs::create_directories(at("sub"));
    fs::create_directories(at("archive"));
    boundSocket sock(at("live.sock"));
    ASSERT_TRUE(sock.ok()) << std::strerror(errno);
    ASSERT_EQ(::mkfifo(at("sub/pipe").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(at("archive/old.pipe").c_str(), 0600), 0);
    for (const char* p : {"live.sock", "sub/pipe", "archive/old.pipe"}) {
      SetTimes(at(p), nowNs - 90 * kDay, nowNs - 90 * kDay);
    }
    file("plain", 90 * kDay);
    // A new capture keeps the first round's records out of the exact list of skipped paths.
    cap = std::make_shared<Capture>();
    // When archiving, plain is not deleted in place although 90 days is past the 30: it moves
    // first, being past 60, and the archive walk deletes it. Both tallies are therefore 1.
    const Tally got = clean(spec(30 * kDay, archiving ? 60 * kDay : 0));
    EXPECT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(got.Seen, 1);  // only "plain"
    EXPECT_EQ(got.Matched, 1);
    EXPECT_EQ(got.Failures, 0);
    EXPECT_EQ(got.Archived, archiving ? 1 : 0);
    EXPECT_EQ(got.Deleted, 1);  // "plain", in place or from the archive
    EXPECT_EQ(got.DeletedBytes, 1);
    EXPECT_TRUE(exists(at("live.sock")));
    EXPECT_TRUE(exists(at("sub/pipe")));
    EXPECT_FALSE(exists(at("plain")));
    EXPECT_FALSE(exists(at("archive/live.sock")));
    // Also where the archive's walk ages every file against delete after.
    EXPECT_TRUE(exists(at("archive/old.pipe")));
    std::vector<std::string> skipped;
    for (const auto& l : cap->withMessage("skipping a special file")) {
      EXPECT_EQ(l.level, tressle::kDebug);
      skipped.push_back(l["path"]);
    }
    // The walkers log in no fixed order, so the paths are sorted before they are compared with a
    // list that is already in order.
    std::sort(skipped.begin(), skipped.end());
    EXPECT_EQ(skipped, (std::vector<std::string>{at("archive/old.pipe"), at("live.sock"), at("sub/pipe")}));
  }
}
#endif

// Every level of a deep tree is the parent of a file that moves into the
// archive, and the archive's levels are made as it goes: handles kept per
// level would pass the soft limit long before the bottom. Windows has no
// such limit to lower; there the tree still takes the paths far past 260
// characters.
TEST_F(SweepTest, DeepTreeSweepsWithinALowLimitOnOpenFiles) {
  // The deepest directory is 200 names joined by 199 slashes, 399 characters below the root, and
  // the archive repeats that depth.
  constexpr int kDepth = 200;
  std::string rel;
  for (int i = 0; i < kDepth; i++) {
    rel += rel.empty() ? "d" : "/d";
    file(rel + "/f", 90 * kDay);
  }
#if !defined(_WIN32)
  // Lowered only once the tree is built. One handle for each level of the tree and of its copy
  // would come to 400, well past 256.
  fileLimit limit(256);
  ASSERT_TRUE(limit.ok());
#endif
  cap->minLevel = tressle::kInfo;  // some thousand DEBUG records of long paths are not the point
  const Tally got = clean(spec(1000 * kDay, 60 * kDay));
  EXPECT_TRUE(lastErr.ok()) << lastErr.text();
  EXPECT_EQ(got.Failures, 0);
  EXPECT_EQ(got.Archived, kDepth);
  // These records are warnings, so they pass the level set above, and a failed file shows its
  // error in the test's output.
  for (const auto& l : cap->withMessage("path not cleaned")) ADD_FAILURE() << l["err"];
  EXPECT_TRUE(exists(at("archive/" + rel + "/f")));
  EXPECT_FALSE(exists(at(rel + "/f")));
}

#if !defined(_WIN32)
// Permission bits: POSIX only.
TEST_F(SweepTest, UnreadableDirectoryFailsOnceInTheWalkAndOnceAsCandidate) {
  file("locked/inner", 90 * kDay);
  ::chmod(at("locked").c_str(), 0);
  // Set after inner is written, which refreshed the directory. It has to be past the limit so that
  // directory removal tries it too.
  SetTimes(at("locked"), nowNs - 90 * kDay, nowNs - 90 * kDay);
  // A privileged process passes over permission bits, which would let the sweep read the
  // directory; the test is skipped where that ability cannot be given up.
  PermissionsEnforced guard;
  if (!guard.ok()) GTEST_SKIP() << "cannot give up the permission-bypassing capabilities";
  const Tally got = clean(spec(30 * kDay));
  EXPECT_TRUE(lastErr.ok()) << lastErr.text();
  // One from the walk, which cannot open the directory to list it, and one from the removal, which
  // cannot tell whether it is empty.
  EXPECT_EQ(got.Failures, 2);
  EXPECT_EQ(got.Seen, 0);
  auto walkFail = cap->withMessage("path not cleaned");
  ASSERT_EQ(walkFail.size(), 1u);
  EXPECT_EQ(walkFail[0]["path"], at("locked"));
  EXPECT_TRUE(walkFail[0]["err"].starts_with("read: open " + at("locked"))) << walkFail[0]["err"];
  EXPECT_NE(walkFail[0]["err"].find("permission denied"), std::string::npos);
  EXPECT_EQ(walkFail[0]["guidance"],
            "the file is left where it is and tried again on the next sweep; a file another "
            "program holds open is cleaned once it lets go");
  EXPECT_EQ(walkFail[0].level, tressle::kWarn);
  auto dirFail = cap->withMessage("empty directory not removed");
  ASSERT_EQ(dirFail.size(), 1u);
  EXPECT_EQ(dirFail[0]["guidance"], "the directory is left where it is and tried again on the next sweep");
}
#endif

TEST_F(SweepTest, EmptyDirectoriesGoDeepestFirst) {
  // One call makes three nested directories, each of which is empty only once the one below it has
  // gone.
  dirAged("a/b/c", 0);
  dirAged("keep", 0);
  file("x.log", kDay);
  dirAged("young", 0);
  WriteFile(at("hidden/.h"));
  Spec s = spec(30 * kDay);
  // A sweep 100 days on: every directory made now is old by then. Removing
  // c refreshes b's time to the real present, which is still old from there.
  sweep sw(CaptureLogger(cap), s, root, now.Add(Duration(100 * kDay)));
  // "young" and the hidden file stay young even then: their times lie
  // after the sweep's now.
  SetTimes(at("young"), nowNs + 200 * kDay, nowNs + 200 * kDay);
  // Changing the file's time does not touch its directory, which is 100 days old to this sweep.
  // The directory is past the limit, then, and stays only because of what it holds.
  SetTimes(at("hidden/.h"), nowNs + 200 * kDay, nowNs + 200 * kDay);
  ASSERT_TRUE(sw.clean(corvane::Stop()).ok());
  const Tally got = sw.tally();
  EXPECT_EQ(got.DirsRemoved, 4);  // a/b/c, a/b, a, keep
  EXPECT_EQ(got.Failures, 0);
  EXPECT_FALSE(exists(at("a")));
  EXPECT_TRUE(exists(at("young")));
  EXPECT_TRUE(exists(at("hidden/.h")));  // a hidden file makes a directory non-empty
  std::vector<std::string> order;
  for (const auto& r : cap->withMessage("empty directory removed")) order.push_back(r["path"]);
  // A path that is not in the list gets the position past its end. Only the order of parent and
  // child is compared, as unrelated directories may go in any order.
  auto pos = [&](const std::string& p) { return std::find(order.begin(), order.end(), at(p)) - order.begin(); };
  EXPECT_LT(pos("a/b/c"), pos("a/b"));
  EXPECT_LT(pos("a/b"), pos("a"));
}

TEST_F(SweepTest, DirectoryCandidatesFollowTheDirectoryRules) {
  dirAged("emptied", 90 * kDay);
  file("emptied/old", 90 * kDay);
  dirAged("young", kDay);
  dirAged("notincluded/sub", 90 * kDay);
  // dirAged gave its age to sub alone, so the parent is aged here to start the sweep past the
  // limit as well.
  SetTimes(at("notincluded"), nowNs - 90 * kDay, nowNs - 90 * kDay);
  Spec s = spec(30 * kDay);
  s.Includes = std::vector<std::string>{"emptied", "young", "/notincluded/sub", "gone"};
  sweep sw(CaptureLogger(cap), s, root, now);
  // Put on the list before clean() runs, which keeps it there; the removal then finds no such
  // directory and counts the one failure expected below.
  sw.dirKeep(at("gone"));  // removed by another program in the meantime
  ASSERT_TRUE(sw.clean(corvane::Stop()).ok());
  const Tally got = sw.tally();
  // "emptied" lost its file in this sweep, so its time is fresh: kept.
  EXPECT_TRUE(exists(at("emptied")));
  EXPECT_FALSE(exists(at("emptied/old")));
  EXPECT_TRUE(exists(at("young")));
  // The included empty subdirectory goes; its parent is no candidate.
  EXPECT_FALSE(exists(at("notincluded/sub")));
  EXPECT_TRUE(exists(at("notincluded")));
  EXPECT_EQ(got.DirsRemoved, 1);
  EXPECT_EQ(got.Failures, 1);
  auto fail = cap->withMessage("empty directory not removed");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_EQ(fail[0]["path"], at("gone"));
  EXPECT_EQ(fail[0]["err"], "lstat " + at("gone") + ": " + notFoundText());
}

TEST_F(SweepTest, ArchiveThatIsAFileEndsTheSweepAfterTheWalk) {
  WriteFile(at("archive"), "not a directory");
  file("old", 90 * kDay);
  dirAged("emptydir", 90 * kDay);
  const Tally got = clean(spec(30 * kDay, 60 * kDay));
  // The error comes from the archive walk, which follows the directory walk, so the attempt to
  // move old has already failed and been counted by then.
  EXPECT_EQ(lastErr.text(), "the archive is not a directory: " + at("archive"));
  EXPECT_EQ(got.Seen, 1);  // the entry named archive is skipped, not judged
  EXPECT_EQ(got.Archived, 0);
  EXPECT_EQ(got.Failures, 1);  // "old" cannot move into a file
  // At 90 days it is past the limit and would go if the sweep got as far as removing directories.
  EXPECT_TRUE(exists(at("emptydir")));  // no directory is removed
  EXPECT_EQ(cap->withMessage("archive walk stopped the sweep").size(), 1u);
}

#if !defined(_WIN32)
// A symbolic link made with the POSIX call.
TEST_F(SweepTest, ArchiveThatIsALinkIsRefused) {
  TempDir outside;
  WriteFile(outside / "kept");
  // Past the delete limit, so an archive walk led through the link would delete it.
  SetTimes(outside / "kept", nowNs - 90 * kDay, nowNs - 90 * kDay);
  ::symlink(outside.path().c_str(), at("archive").c_str());
  file("old", 90 * kDay);
  const Tally got = clean(spec(30 * kDay, 60 * kDay));
  EXPECT_EQ(lastErr.text(), "the archive is not a directory: " + at("archive"));
  EXPECT_EQ(got.Archived, 0);
  EXPECT_EQ(got.Failures, 1);  // "old" is not moved through the link
  EXPECT_TRUE(exists(at("old")));
  EXPECT_TRUE(exists(outside / "kept"));
  // Where the file would land if the move went through the link.
  EXPECT_FALSE(exists(outside / "old"));
}
#endif

// Another way of writing the job's directory that resolves to it: through a
// link on POSIX systems, and on Windows (where the test runs make no links)
// in upper case with forward slashes.
std::string otherSpelling(const std::string& root, const std::string& linkAt) {
#if defined(_WIN32)
  (void)linkAt;
  std::string s = root;
  for (char& c : s) {
    // Windows takes either slash and ignores case, so the result names the same directory. The
    // cast below matters because toupper is undefined for negative values, which a plain char can
    // hold.
    if (c == '\\') c = '/';
    else c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return s;
#else
  ::symlink(root.c_str(), linkAt.c_str());
  return linkAt;
#endif
}

TEST_F(SweepTest, RootResolveReportsEachFailure) {
  WriteFile(at("file"));
  const std::string other = otherSpelling(root, at("viaLink"));
  auto missing = rootResolve(at("missing"));
  ASSERT_FALSE(missing);
  // Only the beginning is compared, as the rest is the system's own text and differs between
  // platforms.
  EXPECT_TRUE(missing.error().text().starts_with("resolve " + at("missing") + ": ")) << missing.error().text();
  auto notDir = rootResolve(at("file"));
  ASSERT_FALSE(notDir);
  EXPECT_EQ(notDir.error().text(), "not a directory: " + at("file"));
  auto viaLink = rootResolve(other);
  ASSERT_TRUE(viaLink);
  // Whatever spelling was given, the result is the resolved form that the sweep and its records
  // use.
  EXPECT_EQ(*viaLink, root);
}

#if !defined(_WIN32)
// Permission bits: POSIX only.
TEST_F(SweepTest, RootThatCannotBeOpenedFailsWithOneContext) {
  dirAged("locked", 90 * kDay);
  ::chmod(at("locked").c_str(), 0);
  PermissionsEnforced guard;
  if (!guard.ok()) GTEST_SKIP() << "cannot give up the permission-bypassing capabilities";
  Spec s = spec(30 * kDay);
  s.Path = at("locked");
  const auto [got, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), s);
  // The whole text is compared, so a second prefix wrapped around the error would fail the test.
  EXPECT_EQ(err.text(), "open " + at("locked") + ": permission denied");
  EXPECT_EQ(got, Tally{});
}
#endif

TEST_F(SweepTest, SweepRunWorksInTheResolvedDirectory) {
  TempDir other;
  // Made in a second temporary directory so that the link is not itself an entry of the tree being
  // swept.
  const std::string link = otherSpelling(root, other / "job");
  file("a/old", 90 * kDay);
  // sweepRun is given no now, so the file's 90 days lie far from both limits and the moment at
  // which it runs makes no difference.
  Spec s = spec(365 * kDay, 30 * kDay);
  s.Path = link;
  auto [tally, err] = sweepRun(corvane::Stop(), CaptureLogger(cap), s);
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(tally.Archived, 1);
  EXPECT_TRUE(exists(at("archive/a/old")));
  auto started = cap->withMessage("sweep started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["root"], root);
  EXPECT_EQ(started[0]["archive"], at("archive"));
  EXPECT_EQ(started[0]["scope"], "sweepRun");
  auto finished = cap->withMessage("sweep finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["archived"], "1");
  EXPECT_EQ(finished[0]["stopped_early"], "false");

  s.Path = other / "missing";
  auto [zero, rerr] = sweepRun(corvane::Stop(), CaptureLogger(cap), s);
  EXPECT_TRUE(rerr.text().starts_with("resolve ")) << rerr.text();
  // A directory that does not resolve gives an empty tally along with the error.
  EXPECT_EQ(zero, Tally{});
  EXPECT_EQ(cap->withMessage("directory does not resolve, nothing swept").size(), 1u);
}

TEST_F(SweepTest, StopMidWalkReturnsTheCountersSoFar) {
  for (int i = 0; i < 300; i++) file("d" + std::to_string(i % 30) + "/f" + std::to_string(i), 90 * kDay);
  corvane::Stop stop;
  // Raised from within the sweep by its first deletion, so the test needs no waiting. Later
  // deletions may raise it again.
  cap->onRecord([&](const testing::Logged& l) {
    if (l.message == "file deleted") stop.Raise();
  });
  auto [tally, err] = sweepRun(stop, CaptureLogger(cap), spec(30 * kDay));
  EXPECT_TRUE(err.Is(corvane::Canceled())) << err.text();
  EXPECT_EQ(err.text(), "context canceled");
  EXPECT_GE(tally.Deleted, 1);
  // Other walker threads may be part way through a file when the stop is raised, so the count is
  // held to a range and not to 1.
  EXPECT_LT(tally.Deleted, 300);
  EXPECT_EQ(tally.DirsRemoved, 0);
  auto finished = cap->withMessage("sweep finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["stopped_early"], "true");
  EXPECT_EQ(finished[0]["deleted"], std::to_string(tally.Deleted));
  EXPECT_EQ(cap->withMessage("directory walk stopped the sweep").size(), 1u);
  EXPECT_TRUE(cap->withMessage("removing empty directories").empty());
}

TEST_F(SweepTest, StopDuringDirectoryRemovalLeavesTheRestUnexamined) {
  for (int i = 0; i < 5; i++) dirAged("e" + std::to_string(i), 90 * kDay);
  corvane::Stop stop;
  cap->onRecord([&](const testing::Logged& l) {
    if (l.message == "empty directory removed") stop.Raise();
  });
  const Tally got = clean(spec(30 * kDay), stop);
  EXPECT_TRUE(lastErr.Is(corvane::Canceled()));
  // Exactly one, unlike the walk's range: directories are removed one after another on the
  // caller's thread, and the stop is seen before the next.
  EXPECT_EQ(got.DirsRemoved, 1);
  EXPECT_EQ(cap->withMessage("cancelled before every directory was checked").size(), 1u);
}

}  // namespace
}  // namespace vantrel::daemon
