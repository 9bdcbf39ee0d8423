/*
 * Runs Walk over real temporary directory trees and compares what the visitor was given with what
 * the tree should yield. Most tests build a tree, pass it through record, which copies each visit
 * into a list, and then check that list by path, by count or in order. Thread counts of one and of
 * several are both used, since a lone worker recurses into directories while several share them
 * through queues. Tests about stopping early or a thread that cannot start call Walk directly,
 * because they need their own visitor or its returned error.
 */
#include "frandle/walk/walk.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "corvane/fs.h"
#include "frandle/walk/walk_testing.h"

namespace frandle::walk {
namespace {

using testing::PermissionsEnforced;
using testing::TempDir;
using testing::WriteFile;

// An owning copy of one visit. Entry::Path views a buffer that the worker reuses for its next
// entry, so the text has to be copied before the visitor returns.
struct Seen {
  std::string path;
  FileType type;
  int depth;
  std::string err;
  // Lets a test identify an error without depending on its message, which RootKinds compares only
  // outside Windows.
  int errnum = 0;  // the error's POSIX number
};

// Walks and records every visit (thread-safe), answering `answer(entry)`.
std::vector<Seen> record(const std::vector<std::string>& roots, Options opts,
                         std::function<WalkState(const Entry&)> answer = nullptr) {
  std::mutex mu;
  std::vector<Seen> out;
  Walk(roots,
       [&](Entry& e) {
         {
           // Held only while appending. The answer below runs unlocked, so callbacks of several
           // workers can overlap as they would for any other visitor.
           std::lock_guard lock(mu);
           out.push_back({std::string(e.Path), e.Type, e.Depth, e.Err.text(), corvane::ErrnoOf(e.Err)});
         }
         return answer ? answer(e) : WalkState::Continue;
       },
       opts);
  // No lock is needed here: Walk joins its workers before it returns.
  return out;
}

// Drops order and repeats: when a path was visited twice, the type of the later visit stays. Tests
// that care about repeats count them from the list instead.
std::map<std::string, FileType> byPath(const std::vector<Seen>& v) {
  std::map<std::string, FileType> m;
  for (const auto& s : v) m[s.path] = s.type;
  return m;
}

// Whether the tests make links and pipes: the Windows tests run where
// neither can be made (wine).
#if defined(_WIN32)
constexpr bool kLinksAndPipes = false;
#else
constexpr bool kLinksAndPipes = true;
#endif

// A tree: dirs a, a/b, c, .cache, files in each, and (where the tests make
// them) a link to a file, one to a directory and a pipe.
void makeTree(const TempDir& t) {
  WriteFile(t / "f1");
  WriteFile(t / "a/f2");
  // The one file over the 10-byte limit used in OptionsFilterEntries; the others must stay within
  // it.
  WriteFile(t / "a/b/f3", std::string(100, 'x'));
  WriteFile(t / "c/f4");
  // Two levels below a hidden name, to show that leaving out .cache also leaves out what lies
  // beneath it.
  WriteFile(t / ".cache/deep/f5");
#if !defined(_WIN32)
  ::symlink("f1", (t / "lfile").c_str());
  ::symlink("a", (t / "ldir").c_str());
  ::mkfifo((t / "fifo").c_str(), 0600);
#endif
}

TEST(Walk, EmptyRootsVisitNothing) {
  EXPECT_TRUE(record({}, {}).empty());
}

TEST(Walk, RootKinds) {
  TempDir t;
  WriteFile(t / "file");
  Options opts;
  opts.Hidden = true;
  // A root that cannot be examined still produces a visit: rootTask stores the error in the task,
  // and process hands it over as type Other at depth 0.
  auto v = record({t / "missing"}, opts);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].type, FileType::Other);
  EXPECT_EQ(v[0].depth, 0);
  EXPECT_EQ(v[0].errnum, ENOENT) << v[0].err;
#if !defined(_WIN32)
  EXPECT_NE(v[0].err.find("no such file"), std::string::npos) << v[0].err;
#endif

  // A root that is a file is visited as such, with no attempt to read it as a directory.
  v = record({t / "file"}, opts);
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].type, FileType::File);
  EXPECT_EQ(v[0].depth, 0);
  EXPECT_EQ(v[0].err, "");
}

TEST(Walk, VisitsEveryEntryOnceWithTypesAndDepths) {
  TempDir t;
  makeTree(t);
  // With 1, descend processes a child at once; with 2 and 5 it pushes the child to a queue, where
  // other workers may steal it.
  for (int threads : {1, 2, 5}) {
    SCOPED_TRACE(threads);
    Options opts;
    opts.Hidden = true;
    opts.Threads = threads;
    auto v = record({t.path()}, opts);
    std::map<std::string, std::pair<FileType, int>> got;
    for (const auto& s : v) {
      // emplace refuses a key that is already present, so a second visit to a path fails here
      // instead of silently replacing the first.
      EXPECT_TRUE(got.emplace(s.path, std::pair{s.type, s.depth}).second) << "twice: " << s.path;
      EXPECT_EQ(s.err, "") << s.path;
    }
    std::map<std::string, std::pair<FileType, int>> want{
        {t.path(), {FileType::Dir, 0}},         {t / "f1", {FileType::File, 1}},
        {t / "a", {FileType::Dir, 1}},          {t / "a/f2", {FileType::File, 2}},
        {t / "a/b", {FileType::Dir, 2}},        {t / "a/b/f3", {FileType::File, 3}},
        {t / "c", {FileType::Dir, 1}},          {t / "c/f4", {FileType::File, 2}},
        {t / ".cache", {FileType::Dir, 1}},     {t / ".cache/deep", {FileType::Dir, 2}},
        {t / ".cache/deep/f5", {FileType::File, 3}},
    };
    // FollowSymlinks is off, so both links are reported as links, whatever they point to, and ldir
    // is not entered.
    if (kLinksAndPipes) {
      want.insert({{t / "lfile", {FileType::Symlink, 1}},
                   {t / "ldir", {FileType::Symlink, 1}},
                   {t / "fifo", {FileType::Other, 1}}});
    }
    // Comparing whole maps catches entries that should not be there as well as missing ones.
    EXPECT_EQ(got, want);
  }
}

TEST(Walk, OptionsFilterEntries) {
  TempDir t;
  makeTree(t);
  struct Case {
    const char* name;
    Options opts;
    std::set<std::string> absent;
    std::set<std::string> present;
  };
  Options noHidden;
  Options depth0;
  depth0.Hidden = true;
  // The root is visited at depth 0 before the limit is looked at; its entries would be depth 1,
  // and 0 < 1 drops them.
  depth0.MaxDepth = 0;
  Options depth1;
  depth1.Hidden = true;
  // Directory a is visited at depth 1 and even read, but its entries are at depth 2 and are
  // dropped.
  depth1.MaxDepth = 1;
  Options small;
  small.Hidden = true;
  // Only entries that are neither directories nor unfollowed links are measured, so a/b stays
  // although its 100-byte f3 goes.
  small.MaxFileSize = 10;
  const std::vector<Case> cases{
      {"hidden off skips .cache and its subtree", noHidden,
       {t / ".cache", t / ".cache/deep", t / ".cache/deep/f5"}, {t / "a/b/f3"}},
      {"max depth 0 visits only the root", depth0, {t / "f1", t / "a"}, {t.path()}},
      {"max depth 1", depth1, {t / "a/f2", t / "a/b"}, {t / "a", t / "f1"}},
      {"max file size", small, {t / "a/b/f3"}, {t / "f1", t / "a/b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = byPath(record({t.path()}, c.opts));
    for (const auto& p : c.absent) EXPECT_EQ(got.count(p), 0u) << p;
    for (const auto& p : c.present) EXPECT_EQ(got.count(p), 1u) << p;
  }
  // The table only samples paths; the exact count shows that depth 0 gives nothing besides the
  // root.
  auto only = record({t.path()}, depth0);
  EXPECT_EQ(only.size(), 1u);
}

TEST(Walk, SkipOnDirectoryPreventsItsEntriesNotOnFiles) {
  TempDir t;
  makeTree(t);
  Options opts;
  opts.Hidden = true;
  opts.Threads = 3;
  auto got = byPath(record({t.path()}, opts, [&](const Entry& e) {
    // Skip matters for a directory only. For the file f1 it acts as Continue, so the rest of the
    // tree, c/f4 included, must still appear.
    return (e.Path == t / "a" || e.Path == t / "f1") ? WalkState::Skip : WalkState::Continue;
  }));
  EXPECT_EQ(got.count(t / "a"), 1u);
  EXPECT_EQ(got.count(t / "a/f2"), 0u);
  EXPECT_EQ(got.count(t / "a/b"), 0u);
  EXPECT_EQ(got.count(t / "c/f4"), 1u);
}

// The listing order of a directory, as the file system gives it.
std::vector<std::string> listed(const std::string& dir) {
  std::string names;
  std::vector<corvane::DirEntryName> kinds;
  EXPECT_FALSE(corvane::DirRead(dir, false, names, kinds)) << dir;
  std::vector<std::string> out;
  // Names are NUL-terminated one after another, so each step is the length of the name just added
  // plus one. For "f1", "a" the offsets are 0 and 3, and 5 ends the loop.
  for (size_t off = 0; off < names.size(); off += out.back().size() + 1) out.emplace_back(names.data() + off);
  return out;
}

// Builds the expected order without the walker: each entry is noted, and a directory's whole
// subtree follows before its next sibling. PathLstat keeps it from going through links.
void depthFirst(const std::string& dir, std::vector<std::string>& out) {
  for (const auto& n : listed(dir)) {
    const std::string p = dir + corvane::kPathSeparator + n;
    out.push_back(p);
    auto st = corvane::PathLstat(p);
    if (st && st->IsDir()) depthFirst(p, out);
  }
}

TEST(Walk, OneWorkerIsDepthFirstInListingOrder) {
  TempDir t;
  // Files and nested directories are mixed at the top level, so finishing a listing before
  // descending would give a different order.
  for (int i = 0; i < 4; i++) {
    for (int j = 0; j < 3; j++) WriteFile(t / ("d" + std::to_string(i) + "/e" + std::to_string(j) + "/f"));
    WriteFile(t / ("g" + std::to_string(i)));
  }
  // depthFirst lists only what is below its argument, while the walk visits the root first.
  std::vector<std::string> want{t.path()};
  depthFirst(t.path(), want);
  Options opts;
  opts.Threads = 1;
  std::vector<std::string> got;
  for (const auto& s : record({t.path()}, opts)) got.push_back(s.path);
  EXPECT_EQ(got, want);
}

TEST(Walk, ManyWorkersOnAWideTreeLoseNothing) {
  TempDir t;
  size_t files = 0;
  for (int i = 0; i < 30; i++) {
    for (int j = 0; j < 6; j++) {
      for (int k = 0; k < 4; k++) {
        WriteFile(t / ("d" + std::to_string(i) + "/s" + std::to_string(j) + "/f" + std::to_string(k)));
        files++;
      }
    }
  }
  // Lost work would depend on how pushing, stealing and parking interleave, so the same tree of 30
  // * 6 * 4 = 720 files is walked repeatedly.
  for (int round = 0; round < 20; round++) {
    Options opts;
    // Cycles through 2 to 8 workers: round 0 uses 2, round 6 uses 8, round 7 uses 2 again.
    opts.Threads = 2 + round % 7;
    size_t n = 0;
    for (const auto& s : record({t.path()}, opts)) n += s.type == FileType::File;
    ASSERT_EQ(n, files) << "round " << round;
  }
}

// Runs `fn` when the thread that armed it ends.
struct threadExit {
  // Empty unless armed, in which case the destructor calls it. As a thread_local object it is
  // destroyed when its thread finishes, after run() has returned.
  std::function<void()> fn;
  ~threadExit() {
    if (fn) fn();
  }
};

TEST(Walk, QuitStartsNoNewDirectory) {
  TempDir t;
  for (int i = 0; i < 40; i++) {
    for (int k = 0; k < 5; k++) WriteFile(t / ("d" + std::to_string(i) + "/f" + std::to_string(k)));
  }
  for (int threads : {1, 4}) {
    SCOPED_TRACE(threads);
    // After the first Quit every entry is answered Continue, so a directory
    // started after it would show all its entries. A worker that answered
    // nothing yet may still be reading a directory it took before the
    // walk quit; to tell those apart, the other workers' visits after the
    // Quit wait until the quitting worker has ended (and so has told the
    // walk to quit).
    std::atomic<bool> asked{false};
    std::mutex mu;
    std::condition_variable cv;
    bool quitterEnded = false;                                 // guarded by mu
    std::thread::id quitter;                                   // guarded by mu
    // For each worker, the directories whose entries it visited after the Quit; a worker with no
    // such visit has no key.
    std::map<std::thread::id, std::set<std::string>> dirsAfter;  // guarded by mu
    Options opts;
    opts.Threads = threads;
    Walk(
        {t.path()},
        [&](Entry& e) {
          if (!asked.load()) {
            // The exchange is reached only for files and lets exactly one caller through as the
            // quitter. A worker that loses that race answers Continue and its visit is not
            // recorded.
            if (e.Type != FileType::File || asked.exchange(true)) return WalkState::Continue;
            std::lock_guard lock(mu);
            quitter = std::this_thread::get_id();
            // A single worker runs on the test's own thread, which does not end with the walk, and
            // there is nobody else to hold back.
            if (threads > 1) {
              thread_local threadExit ended;
              // Capturing locals by reference works because the thread's exit handlers finish
              // before Walk's join returns, while these locals still exist. The visitor has
              // released mu by then, so locking it again cannot deadlock.
              ended.fn = [&] {
                std::lock_guard l(mu);
                quitterEnded = true;
                cv.notify_all();
              };
            }
            return WalkState::Quit;
          }
          // Waiting on cv releases mu, which the quitter needs in order to set quitterEnded.
          std::unique_lock lock(mu);
          if (threads > 1) {
            // A guard only: the quitting worker ends at once.
            EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return quitterEnded; }));
          }
          const std::string path(e.Path);
          // Records the directory being read, not the entry: root/d3/f1 counts as root/d3. A root
          // has no parent in the walk and stands for itself.
          dirsAfter[std::this_thread::get_id()].insert(e.Depth == 0 ? path : path.substr(0, path.rfind(corvane::kPathSeparator)));
          return WalkState::Continue;
        },
        opts);
    ASSERT_TRUE(asked.load());
    // The quitting worker stops at once; every other one only finishes the
    // one directory it was reading.
    EXPECT_EQ(dirsAfter.count(quitter), 0u);
    for (const auto& [id, dirs] : dirsAfter) {
      EXPECT_EQ(dirs.size(), 1u) << "a worker read " << dirs.size() << " directories after the walk quit";
    }
  }
}

TEST(Walk, ThreadThatCannotStartEndsTheWalkWithAnError) {
  TempDir t;
  for (int i = 0; i < 20; i++) WriteFile(t / ("d" + std::to_string(i) + "/f"));
  // With 0 no worker ever runs; with 2 the first two are already running and must be told to quit
  // and joined.
  for (int failing : {0, 2}) {
    SCOPED_TRACE(failing);
    testing::ThreadStartFails fails(failing);
    Options opts;
    opts.Threads = 4;
    std::atomic<int> visits{0};
    const corvane::Error err = Walk(
        {t.path()},
        [&](Entry&) {
          visits++;
          return WalkState::Continue;
        },
        opts);
    // The message counts threads from one, so index 2 reads "thread 3 of 4".
    EXPECT_EQ(err.text(), "start walker thread " + std::to_string(failing + 1) +
                              " of 4: resource temporarily unavailable");
    // Only this case has a fixed count. With two workers started, the number of visits depends on
    // how far they got before the quit.
    if (failing == 0) {
      EXPECT_EQ(visits.load(), 0);
    }
  }
  // Without the failure the same walk ends normally.
  Options opts;
  opts.Threads = 4;
  // One root, 20 directories and 20 files.
  EXPECT_EQ(record({t.path()}, opts).size(), 41u);
}

// Permission bits, links and a second file system are made by the POSIX
// calls only.
#if !defined(_WIN32)
TEST(Walk, UnreadableDirectoryIsVisitedTwice) {
  TempDir t;
  WriteFile(t / "locked/inner");
  ::chmod((t / "locked").c_str(), 0);
  // A process that may bypass permission bits would read the locked directory anyway, and the
  // expected error would not occur.
  PermissionsEnforced guard;
  if (!guard.ok()) GTEST_SKIP() << "cannot give up the permission-bypassing capabilities";
  Options opts;
  opts.Threads = 2;
  std::vector<Seen> locked;
  for (const auto& s : record({t.path()}, opts)) {
    if (s.path == t / "locked") locked.push_back(s);
    EXPECT_NE(s.path, t / "locked/inner");
  }
  // The parent's listing yields the first visit, without an error; the failed read yields the
  // second. The order is fixed even with two workers, as the directory is queued only after its
  // first visit returns.
  ASSERT_EQ(locked.size(), 2u);
  EXPECT_EQ(locked[0].type, FileType::Dir);
  EXPECT_EQ(locked[0].err, "");
  EXPECT_EQ(locked[1].type, FileType::Dir);
  EXPECT_NE(locked[1].err.find("permission denied"), std::string::npos) << locked[1].err;
}

TEST(Walk, FollowingLinksEntersTargetsButNotLoops) {
  TempDir t;
  WriteFile(t / "real/f");
  ::symlink("..", (t / "real/up").c_str());        // back to the root: an ancestor
  ::symlink("real", (t / "via").c_str());           // to a sibling directory
  ::symlink("real/f", (t / "lf").c_str());          // to a file
  ::symlink("missing", (t / "dangling").c_str());
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    Options opts;
    opts.FollowSymlinks = true;
    opts.Threads = threads;
    auto v = record({t.path()}, opts);
    std::map<std::string, int> count;
    for (const auto& s : v) count[s.path]++;
    auto got = byPath(v);
    EXPECT_EQ(got[t / "via"], FileType::Dir);
    // Only a link to an ancestor is refused. A directory reachable by two paths is read once for
    // each, so f shows up under real and under via.
    EXPECT_EQ(count[t / "via/f"], 1);
    EXPECT_EQ(got[t / "lf"], FileType::File);
    // The target cannot be examined, so the link itself is reported, along with the error.
    EXPECT_EQ(got[t / "dangling"], FileType::Symlink);
    // The loop link is visited once as a directory and not entered.
    EXPECT_EQ(count[t / "real/up"], 1);
    EXPECT_EQ(got[t / "real/up"], FileType::Dir);
    // While real is read, the chain holds the identities of real and the root. The link up
    // resolves to the root's device and inode, so it is not entered.
    EXPECT_EQ(count[t / "real/up/real"], 0);
    // "via/up" leads to the root too.
    EXPECT_EQ(count[t / "via/up"], 1);
    EXPECT_EQ(count[t / "via/up/f"], 0);
    // Nine visits are expected; the loose bound is there to catch a loop that keeps unrolling.
    EXPECT_LT(v.size(), 20u);
  }
}

TEST(Walk, OneFileSystemDoesNotReadAnotherDevice) {
  TempDir t;
  struct stat a, b;
  // The test means something only if the two places are on different devices; otherwise it is
  // skipped.
  if (::stat(t.path().c_str(), &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "no second file system to reach";
  }
  std::string tmpl = "/dev/shm/vantrel-walk-XXXXXX";
  // mkdtemp writes the final name over the X's in place, so tmpl holds the real path from here on.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  WriteFile(tmpl + "/far");
  WriteFile(t / "near");
  ::symlink(tmpl.c_str(), (t / "other").c_str());
  Options opts;
  opts.FollowSymlinks = true;
  auto on = byPath(record({t.path()}, opts));
  opts.OneFileSystem = true;
  auto off = byPath(record({t.path()}, opts));
  // This directory lies outside t and has to be removed separately. Both walks are over and their
  // results copied, so nothing still reads it.
  std::filesystem::remove_all(tmpl);
  EXPECT_EQ(on.count(t / "other/far"), 1u);
  // The device is compared when a directory is about to be read, which comes after its parent has
  // visited it.
  EXPECT_EQ(off.count(t / "other"), 1u);  // visited by its parent
  EXPECT_EQ(off.count(t / "other/far"), 0u);
  EXPECT_EQ(off.count(t / "near"), 1u);
}

#endif

// `path` below the root `t`, written with '/' as the tables are.
std::string below(const TempDir& t, const std::string& path) {
  // Needs a path strictly below the root: the extra 1 skips the separator, and for the root itself
  // substr would throw. Sorted walks deliver only files here, so the root does not turn up.
  std::string rel = path.substr(t.path().size() + 1);
  for (char& c : rel) {
    if (c == corvane::kPathSeparator) c = '/';
  }
  return rel;
}

TEST(Walk, SortedByPathVisitsFilesInOrder) {
  TempDir t;
  // Comparing whole strings would put "a-x" before "a/y", since '-' is a lower byte than '/'.
  for (const char* p : {"b/z", "a/y", "a/b/c", "a-x", "c"}) WriteFile(t / p);
  Options opts;
  opts.Sort.Kind = SortKind::Path;
  std::vector<std::string> got;
  for (const auto& s : record({t.path()}, opts)) got.push_back(below(t, s.path));
  // Segment by segment: "a" < "a-x" because the segment "a" ends first.
  EXPECT_EQ(got, (std::vector<std::string>{"a/b/c", "a/y", "a-x", "b/z", "c"}));
  // Reversing swaps the comparison's sense, so the expected list is the exact mirror image.
  opts.Sort.Reverse = true;
  got.clear();
  for (const auto& s : record({t.path()}, opts)) got.push_back(below(t, s.path));
  EXPECT_EQ(got, (std::vector<std::string>{"c", "b/z", "a-x", "a/y", "a/b/c"}));
}

TEST(Walk, SortedByModificationTime) {
  TempDir t;
  const int64_t s = 1000000000;
  for (const char* p : {"new", "old", "mid"}) {
    WriteFile(t / p);
    // Gives old 1, mid 2 and new 3 times 1000 * s. The files are made in the order new, old, mid,
    // so creation order cannot pass for the right answer.
    const int64_t when = (p[0] == 'n' ? 3 : p[0] == 'o' ? 1 : 2) * 1000 * s;
    testing::SetTimes(t / p, when, when);
  }
  Options opts;
  opts.Sort.Kind = SortKind::Modified;
  std::vector<std::string> got;
  for (const auto& e : record({t.path()}, opts)) got.push_back(below(t, e.path));
  EXPECT_EQ(got, (std::vector<std::string>{"old", "mid", "new"}));
}

TEST(Walk, WorkerCountIsAutomaticUpToTwelve) {
  EXPECT_EQ(WorkerCount(3), 3);
  // The cap of 12 applies only to the automatic choice; an explicit positive number is taken as it
  // is.
  EXPECT_EQ(WorkerCount(40), 40);
  EXPECT_GE(WorkerCount(0), 1);
  EXPECT_LE(WorkerCount(0), 12);
  EXPECT_EQ(WorkerCount(-1), WorkerCount(0));
}

}  // namespace
}  // namespace frandle::walk
