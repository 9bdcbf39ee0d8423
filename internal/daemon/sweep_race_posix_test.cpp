// A directory inside the job's directory is swapped for a link to an outside
// directory, over and over, while sweeps delete, archive and remove
// directories. Nothing outside the job's directory may ever be removed,
// moved or created.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "frandle/walk/walk_testing.h"
#include "internal/daemon/sweep_state.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;
using frandle::walk::testing::SetTimes;
using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;

constexpr int64_t kSec = 1000000000;
constexpr int64_t kDay = 86400 * kSec;

// Every path below `dir` with its size (directories as -1).
std::set<std::pair<std::string, int64_t>> listing(const std::string& dir) {
  std::set<std::pair<std::string, int64_t>> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    out.emplace(e.path().string(), e.is_directory() ? -1 : static_cast<int64_t>(e.file_size()));
  }
  return out;
}

// Swaps root/<name> for a link to `outside` and back until told to stop.
class swapper {
 public:
  swapper(std::string root, std::vector<std::string> names, std::string outside)
      : root_(std::move(root)), names_(std::move(names)), outside_(std::move(outside)) {
    th_ = std::thread([this] { run(); });
  }
  ~swapper() {
    done_ = true;
    th_.join();
  }
  int swaps() const { return swaps_.load(); }

 private:
  void run() {
    while (!done_.load()) {
      for (const auto& n : names_) {
        const std::string p = root_ + "/" + n;
        const std::string aside = root_ + "/" + n + ".aside";
        if (::rename(p.c_str(), aside.c_str()) != 0) continue;
        ::symlink(outside_.c_str(), p.c_str());
        std::this_thread::yield();
        ::unlink(p.c_str());
        ::rename(aside.c_str(), p.c_str());
        swaps_++;
      }
    }
  }
  std::string root_;
  std::vector<std::string> names_;
  std::string outside_;
  std::atomic<bool> done_{false};
  std::atomic<int> swaps_{0};
  std::thread th_;
};

TEST(SweepRace, SwappedDirectoriesNeverLeadOutside) {
  TempDir base;
  const std::string root = *corvane::PathResolve(base.path()) + "/job";
  const std::string outside = *corvane::PathResolve(base.path()) + "/outside";
  const int64_t nowNs = corvane::Time::Now().UnixNano();
  const int64_t old = nowNs - 90 * kDay;
  // The outside directory mirrors the names inside, all of them old, so a
  // sweep led there would find plenty to clean.
  for (const char* rel : {"f0", "f1", "deep/f2", "deep/f3", "deep/empty/.keep", "archive/a/f4"}) {
    WriteFile(outside + "/" + rel, "outside");
    SetTimes(outside + "/" + rel, old, old);
  }
  fs::create_directories(outside + "/emptydir");
  SetTimes(outside + "/emptydir", old, old);
  SetTimes(outside + "/deep", old, old);
  const auto before = listing(outside);

  int swaps = 0;
  int64_t failures = 0;
  const int rounds = 60;
  for (int round = 0; round < rounds; round++) {
    // Refill the job's directory while nothing swaps.
    for (const char* d : {"sub", "archive"}) {
      for (int i = 0; i < 8; i++) {
        const std::string f = root + "/" + d + "/s" + std::to_string(i % 3) + "/f" + std::to_string(i);
        WriteFile(f, "inside");
        SetTimes(f, old, old);
      }
      fs::create_directories(root + "/" + d + "/emptydir");
      SetTimes(root + "/" + d + "/emptydir", old, old);
      for (int i = 0; i < 3; i++) {
        SetTimes(root + "/" + d + "/s" + std::to_string(i), old, old);
      }
    }
    Spec s;
    s.Path = root;
    s.Modtime = true;
    s.DeleteAfter = corvane::Duration(30 * kDay);
    // Every other round archives, so moves into a swapped archive are tried.
    s.ArchiveAfter = corvane::Duration(round % 2 ? 10 * kDay : 0);
    {
      swapper sw(root, {"sub", "archive", "sub/s0", "archive/s1"}, outside);
      sweep job(tressle::Logger(), s, root, corvane::Time::Now());
      (void)job.clean(corvane::Stop());
      swaps += sw.swaps();
      failures += job.tally().Failures;
    }
    ASSERT_EQ(listing(outside), before) << "round " << round;
    // The swapper leaves no link behind: put the tree straight for refilling.
    for (const char* d : {"sub", "archive", "sub/s0", "archive/s1"}) {
      const std::string p = root + "/" + d;
      struct stat st;
      if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(p.c_str());
      if (::lstat((p + ".aside").c_str(), &st) == 0) ::rename((p + ".aside").c_str(), p.c_str());
    }
  }
  EXPECT_GT(swaps, rounds);
  // The sweeps did meet swapped directories (and refused them).
  EXPECT_GT(failures, 0);
  std::printf("swaps %d, refused actions %lld\n", swaps, static_cast<long long>(failures));
}

// The size cap deletes in sub/ on the sweep's own thread, which keeps the
// directory's handle. At the next pause (the change to the directories'
// stage) sub is moved out of the job's directory and a link to it put in
// its place: the handle still names the moved directory, and the sweep must
// reach sub from the job's directory again before it acts there. Nothing
// in the moved directory is removed.
TEST(SweepRace, DirectoryMovedOutAtAPauseIsNotCleaned) {
  TempDir base;
  const std::string root = *corvane::PathResolve(base.path()) + "/job";
  const std::string outside = *corvane::PathResolve(base.path()) + "/outside";
  const int64_t nowNs = corvane::Time::Now().UnixNano();
  const int64_t old = nowNs - 90 * kDay;
  for (int i = 0; i < 4; i++) {
    const std::string f = root + "/sub/f" + std::to_string(i);
    WriteFile(f, std::string(10, 'x'));
    SetTimes(f, nowNs - (40 - i) * kDay, nowNs - (40 - i) * kDay);
  }
  for (const char* d : {"/sub/e1", "/sub/e2"}) {
    fs::create_directories(root + d);
    SetTimes(root + d, old, old);
  }
  fs::create_directories(outside);
  Spec s;
  s.Path = root;
  s.Modtime = true;
  s.DeleteAfter = corvane::Duration(60 * kDay);
  s.KeepUnder = 20;  // two of the four files go
  auto cap = std::make_shared<testing::Capture>();
  cap->onRecord([&](const testing::Logged& l) {
    if (l.message != "removing empty directories") return;
    fs::rename(root + "/sub", outside + "/sub");
    fs::create_directory_symlink(outside + "/sub", root + "/sub");
  });
  sweep job(testing::CaptureLogger(cap), s, root, corvane::Time::Now());
  ASSERT_TRUE(job.clean(corvane::Stop()).ok());
  const Tally t = job.tally();
  EXPECT_EQ(t.Capped, 2);
  EXPECT_EQ(t.DirsRemoved, 0);
  EXPECT_EQ(t.Failures, 2);  // sub/e1 and sub/e2, refused
  EXPECT_TRUE(fs::exists(outside + "/sub/e1"));
  EXPECT_TRUE(fs::exists(outside + "/sub/e2"));
  EXPECT_EQ(listing(outside).size(), 5u);  // sub, the two files left, e1, e2
}

}  // namespace
}  // namespace vantrel::daemon
