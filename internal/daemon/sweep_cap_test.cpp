// The size cap, and the preview held to the sweep's own answer.
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "frandle/walk/walk_testing.h"
#include "internal/daemon/sweep.h"
#include "internal/daemon/sweep_state.h"
#include "internal/daemon/sweep_model_testing.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;
using corvane::Duration;
using frandle::walk::testing::SetTimes;
using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;
using testing::Capture;
using testing::CaptureLogger;
using testing::capModel;
using testing::modelFile;

constexpr int64_t kSec = 1000000000;
constexpr int64_t kDay = 86400 * kSec;

class CapTest : public ::testing::Test {
 protected:
  CapTest() {
    nowNs = testing::FileTimeNow();
    now = corvane::Time::FromUnix(nowNs / kSec, nowNs % kSec);
    root = *corvane::PathResolve(t.path());
  }

  std::string at(const std::string& rel) const { return testing::PathBelow(root, rel); }
  void file(const std::string& rel, int64_t ageNs, size_t bytes) {
    fs::create_directories(fs::path(at(rel)).parent_path());
    WriteFile(at(rel), std::string(bytes, 'x'));
    SetTimes(at(rel), nowNs - ageNs, nowNs - ageNs);
  }
  void dirAged(const std::string& rel, int64_t ageNs) {
    fs::create_directories(at(rel));
    SetTimes(at(rel), nowNs - ageNs, nowNs - ageNs);
  }
  Spec spec(int64_t keepUnder, int64_t deleteAfter = 100 * kDay, int64_t archiveAfter = 0) const {
    Spec s = specNew(root);
    s.DeleteAfter = Duration(deleteAfter);
    s.ArchiveAfter = Duration(archiveAfter);
    s.Modtime = true;
    s.KeepUnder = keepUnder;
    return s;
  }
  Tally clean(const Spec& s, sweepRecorder* rec = nullptr, const corvane::Stop& stop = corvane::Stop()) {
    sweep sw(CaptureLogger(cap), s, root, now, progress, rec);
    sw.capBoundSet(bound);
    lastErr = sw.clean(stop);
    heldMost = sw.capHeldMost();
    return sw.tally();
  }
  int64_t bytesLeft() const {
    int64_t n = 0;
    for (const auto& [p, b] : files()) n += b;
    return n;
  }
  // Every file below the root (relative path, '/'-separated, to size) and
  // every directory.
  std::map<std::string, int64_t> files() const {
    std::map<std::string, int64_t> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = int64_t(e.file_size());
    }
    return out;
  }
  std::set<std::string> dirs() const {
    std::set<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_directory()) out.insert(fs::relative(e.path(), root).generic_string());
    }
    return out;
  }

  TempDir t;
  std::string root;
  int64_t nowNs = 0;
  corvane::Time now;
  std::shared_ptr<Capture> cap = std::make_shared<Capture>();
  corvane::Error lastErr;
  size_t bound = sweep::kCapBound;  // the candidates the first walks hold
  size_t heldMost = 0;              // the most the last clean's cap held at once
  std::shared_ptr<sweepProgress> progress;  // none: the sweep makes its own
};

// The message of the cap's second walk.
constexpr const char* kWalkAgain = "size cap holds too few of the oldest files, walking again";

// Ten files, the oldest first, of sizes that make every cut line distinct:
// the oldest go until the rest add up to no more than the cap, and not one
// more; the same when the first walk holds too few files and the cut is
// found by a second.
TEST_F(CapTest, OldestGoFirstUntilTheRestFitsUnderTheCap) {
  struct Case {
    int64_t cap;
    size_t left;  // the youngest files that stay
  };
  // Sizes, oldest first: 10, 20, ..., 100 bytes; 550 in all.
  const Case cases[] = {
      {550, 10},      // exactly the total: nothing goes
      {549, 9},       // one byte less: the oldest goes
      {100, 1},       // only the youngest fits
      {99, 0},        // not even that
      {340, 4},       // 100+90+80+70 = 340 fits exactly
      {339, 3},
  };
  int walkedAgain = 0;
  for (size_t b : {sweep::kCapBound, size_t(3), size_t(1)})
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << ", bound " << b);
    bound = b;
    fs::remove_all(at("d"));
    for (int i = 0; i < 10; i++) file("d/f" + std::to_string(i), (20 - i) * kDay, size_t(10 * (i + 1)));
    file("d/keep.me", 50 * kDay, 1000);  // excluded: neither counted nor deleted
    Spec s = spec(c.cap);
    s.Excludes = std::vector<std::string>{"*.me"};
    cap = std::make_shared<Capture>();
    const Tally got = clean(s);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();

    std::map<std::string, int64_t> want{{"d/keep.me", 1000}};
    int64_t goneBytes = 0;
    for (int i = 0; i < 10; i++) {
      if (i >= int(10 - c.left)) {
        want["d/f" + std::to_string(i)] = 10 * (i + 1);
      } else {
        goneBytes += 10 * (i + 1);
      }
    }
    EXPECT_EQ(files(), want);
    EXPECT_EQ(got.Capped, int64_t(10 - c.left));
    EXPECT_EQ(got.Deleted, got.Capped);
    EXPECT_EQ(got.DeletedBytes, goneBytes);
    const auto logged = cap->withMessage("file deleted");
    ASSERT_EQ(logged.size(), 10 - c.left);
    for (const auto& l : logged) {
      EXPECT_EQ(l.level, tressle::kInfo);
      EXPECT_EQ(l["reason"], "size cap");
    }
    const bool again = !cap->withMessage(kWalkAgain).empty();
    // The held files cover the excess whenever the bound holds them all.
    if (b == sweep::kCapBound) {
      EXPECT_FALSE(again);
    }
    walkedAgain += again;
  }
  EXPECT_GE(walkedAgain, 4);  // the small bounds reached the second walk
}

// The walkers meet files in any order; what goes is the same in every one.
TEST_F(CapTest, WhatGoesDoesNotDependOnTheOrderFilesAreMet) {
  struct offer {
    std::string rel;
    int64_t ageDays, bytes;
    bool inArchive;
  };
  // Oldest first: the cap of 99 lets none of the tree stay (the youngest is
  // 100 bytes alone), and the archive's files go whatever their age.
  std::vector<offer> offers = {{"archive/new", 1, 10, true}, {"t/f0", 20, 50, false},
                               {"t/f1", 10, 90, false}, {"t/f2", 5, 100, false}};
  std::sort(offers.begin(), offers.end(), [](const offer& a, const offer& b) { return a.rel < b.rel; });
  do {
    sweepRecorder rec;
    sweep sw(tressle::Logger(), spec(99), root, now, nullptr, &rec);
    std::string order;
    for (const auto& o : offers) {
      corvane::FileInfo info;
      info.size = o.bytes;
      sw.capOffer(at(o.rel), info, Duration(o.ageDays * kDay), o.inArchive);
      order += o.rel + " ";
    }
    sw.capCut(corvane::Stop());
    SCOPED_TRACE(order);
    EXPECT_EQ(rec.cappedKind().First, (std::set<std::string>{"archive/new", "t/f0", "t/f1", "t/f2"}));
  } while (std::next_permutation(offers.begin(), offers.end(),
                                 [](const offer& a, const offer& b) { return a.rel < b.rel; }));
  // A cap that keeps the two youngest of the tree.
  std::sort(offers.begin(), offers.end(), [](const offer& a, const offer& b) { return a.rel < b.rel; });
  do {
    sweepRecorder rec;
    sweep sw(tressle::Logger(), spec(190), root, now, nullptr, &rec);
    for (const auto& o : offers) {
      corvane::FileInfo info;
      info.size = o.bytes;
      sw.capOffer(at(o.rel), info, Duration(o.ageDays * kDay), o.inArchive);
    }
    sw.capCut(corvane::Stop());
    EXPECT_EQ(rec.cappedKind().First, (std::set<std::string>{"archive/new", "t/f0"}));
  } while (std::next_permutation(offers.begin(), offers.end(),
                                 [](const offer& a, const offer& b) { return a.rel < b.rel; }));
}

// A file the cap chose but that changed since the walk met it is not the
// one chosen: it stays, and the next sweep judges it again.
TEST_F(CapTest, FileChangedSinceTheWalkStays) {
  struct Case {
    const char* name;
    bool modtime;                          // the job ages by modification time
    std::function<void()> change;  // made between the walk and the cut
  };
  const Case cases[] = {
      {"written again", true,
       [this] {
         WriteFile(at("old"), std::string(10, 'y'));
         SetTimes(at("old"), nowNs - 8 * kDay, nowNs - 8 * kDay);
       }},
      {"read since, aged by access", false,
       [this] { SetTimes(at("old"), nowNs - kSec, nowNs - 9 * kDay); }},
      {"replaced by another file", true,
       [this] {
         WriteFile(at("old.new"), std::string(10, 'x'));
         SetTimes(at("old.new"), nowNs - 9 * kDay, nowNs - 9 * kDay);
         fs::rename(at("old.new"), at("old"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(at("old"));
    fs::remove_all(at("young"));
    file("old", 9 * kDay, 10);
    file("young", kDay, 10);
    Spec s = spec(5);
    s.Modtime = c.modtime;
    sweep sw(CaptureLogger(cap), s, root, now);
    auto meet = [&](const std::string& rel) {
      auto st = corvane::PathLstat(at(rel));
      EXPECT_TRUE(st.has_value());
      return *st;
    };
    const corvane::FileInfo old = meet("old");
    const corvane::FileInfo young = meet("young");
    c.change();
    sw.capOffer(at("old"), old, Duration(9 * kDay), false);
    sw.capOffer(at("young"), young, Duration(kDay), false);
    sw.capCut(corvane::Stop());
    EXPECT_TRUE(fs::exists(at("old")));
    EXPECT_FALSE(fs::exists(at("young")));
    EXPECT_EQ(sw.tally().Capped, 1);
  }
}

#if !defined(_WIN32)
// Symbolic links, made with the POSIX calls: the Windows test runs have no
// links to make (wine keeps none).
//
// Between the walk and the cut, the chosen file's directory is swapped for
// a link to an outside directory that holds the same file (a hard link made
// then: the same identity, size and times), or the file itself for a link
// to it.
// The cut reaches files only from the job's directory, one component at a
// time, and never follows a link: nothing outside is removed. The same
// when the cap's last walk has just met the file and is about to delete it.
TEST_F(CapTest, CutNeverFollowsALinkSwappedInAfterTheWalk) {
  TempDir other;
  const std::string outside = *corvane::PathResolve(other.path());
  struct Case {
    const char* name;
    std::function<void()> swap;
    int64_t failures;  // a refused path is reported; a changed file is not
  };
  const Case cases[] = {
      {"directory swapped for a link",
       [&] {
         fs::create_hard_link(at("sub/f"), outside + "/f");
         fs::rename(at("sub"), at("sub.aside"));
         fs::create_directory_symlink(outside, at("sub"));
       },
       1},
      {"file swapped for a link",
       [&] {
         fs::create_hard_link(at("sub/f"), outside + "/f");
         fs::rename(at("sub/f"), at("sub/f.aside"));
         fs::create_symlink(outside + "/f", at("sub/f"));
       },
       0},
  };
  struct When {
    const char* name;
    size_t bound;
  };
  const When whens[] = {{"after the first walk", sweep::kCapBound}, {"in the cap's last walk", 1}};
  for (const When& w : whens)
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", " << w.name);
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    fs::remove(outside + "/f");
    file("sub/f", 9 * kDay, 10);
    file("young", kDay, 10);
    const bool last = w.bound != sweep::kCapBound;
    // A bound of one holds only sub/f, too few for an excess of 20.
    if (last) file("mid", 5 * kDay, 10);
    bound = w.bound;
    cap = std::make_shared<Capture>();
    // The swap is made while the sweep is between its walk and its cut, or
    // once the last walk has read sub/f's status.
    std::atomic<bool> lastWalk = false, swapped = false;
    cap->onRecord([&](const testing::Logged& l) {
      if (!last && l.message == "directory walked") c.swap();
      if (l.message == "size cap found its line, deleting") lastWalk = true;
      if (last && lastWalk && l.message == "entry reached" && l["path"] == at("sub/f") && !swapped.exchange(true)) {
        c.swap();
      }
    });
    const Tally got = clean(spec(10));
    EXPECT_EQ(swapped.load(), last);
    EXPECT_TRUE(fs::exists(outside + "/f"));
    EXPECT_TRUE(fs::exists(at("young")));
    EXPECT_FALSE(fs::exists(at("mid")));
    if (!last) {
      EXPECT_EQ(got.Capped, 0);
      EXPECT_EQ(got.Failures, c.failures);
    } else if (c.failures == 0) {
      EXPECT_EQ(got.Capped, 1);  // the link is not the file met: it stays
      EXPECT_EQ(got.Failures, 0);
    } else {
      // The walk still holds the directory it met, now renamed inside the
      // job's directory: the file goes from there, or the path is refused.
      EXPECT_EQ(got.Capped + got.Failures, 2);
      if (got.Capped == 2) {
        EXPECT_FALSE(fs::exists(at("sub.aside/f")));
      }
    }
  }
}
#endif

// Every deletion is paid for by a total no older than the walk that makes
// it. The tree shrinks at a walk boundary (a file is removed while the
// sweep is between two walks): the cap never deletes more than the rule
// says for the tree as the next walk finds it, in the in-memory path (one
// walk, then the cut) and in the bucket path (walks that narrow the line,
// then the last walk that deletes).
TEST_F(CapTest, EachDeletionIsPaidForByTheWalkThatMakesIt) {
  // 200 files of 10 bytes a second apart, about 20 days old; young files
  // that the cap keeps: one of 1200 bytes an hour old, and eight of 100.
  // The cap of 2600 lets the 140 oldest go (a total of 4000).
  const auto make = [this] {
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    for (int i = 0; i < 200; i++) file("d" + std::to_string(i % 7) + "/f" + std::to_string(1000 + i), 20 * kDay - i * kSec, 10);
    file("big", 3600 * kSec, 1200);
    for (int i = 0; i < 8; i++) file("y/y" + std::to_string(i), 2 * kDay + i * kSec, 100);
  };
  const auto snapshot = [this] {
    std::vector<modelFile> out;
    for (const auto& [rel, bytes] : files()) {
      auto st = corvane::PathLstat(at(rel));
      out.push_back({rel, false, now.Sub(st->mtime).count(), bytes});
    }
    return out;
  };
  struct Case {
    const char* name;
    size_t bound;
    bool everyBoundary;  // a young file goes at every boundary; else the big one before the last walk
    int64_t capped;      // -1: not a fixed number
  };
  const Case cases[] = {
      {"big file removed after the only walk", sweep::kCapBound, false, 20},
      {"big file removed before the last walk", 16, false, 20},
      {"a file removed at every boundary, one walk", sweep::kCapBound, true, -1},
      {"a file removed at every boundary, walks again", 16, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make();
    bound = c.bound;
    cap = std::make_shared<Capture>();
    // At each boundary the test changes the tree, and notes it as the walk
    // after it finds it; the cap's deletions are put down to that walk.
    std::mutex mu;
    std::vector<std::vector<modelFile>> trees;  // guarded by mu
    std::vector<std::set<std::string>> deleted;  // guarded by mu, by tree
    int walks = 0;                               // the sweep's thread only
    int young = 7;
    const auto boundary = [&](bool change) {
      if (change && c.everyBoundary && young >= 0) fs::remove(at("y/y" + std::to_string(young--)));
      if (change && !c.everyBoundary) fs::remove(at("big"));
      auto tree = snapshot();
      std::lock_guard lock(mu);
      trees.push_back(std::move(tree));
      deleted.emplace_back();
    };
    cap->onRecord([&](const testing::Logged& l) {
      if (l.message == "directory walked" || (l.message == "walk started" && walks++ > 0)) {
        boundary(c.everyBoundary || (l.message == "directory walked" && c.bound == sweep::kCapBound));
      } else if (l.message == "size cap found its line, deleting" && !c.everyBoundary) {
        fs::remove(at("big"));
      } else if (l.message == "file deleted" && l["reason"] == "size cap") {
        std::lock_guard lock(mu);
        std::string rel = l["path"].substr(root.size() + 1);
        std::replace(rel.begin(), rel.end(), corvane::kPathSeparator, '/');
        deleted.back().insert(rel);
      }
    });
    const Tally got = clean(spec(2600));
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    if (c.bound != sweep::kCapBound) {
      ASSERT_FALSE(cap->withMessage(kWalkAgain).empty());
    }
    std::lock_guard lock(mu);
    ASSERT_FALSE(trees.empty());
    int64_t total = 0;
    for (size_t i = 0; i < trees.size(); i++) {
      SCOPED_TRACE(::testing::Message() << "tree " << i);
      const std::set<std::string> rule = capModel(trees[i], 2600);
      for (const auto& p : deleted[i]) EXPECT_TRUE(rule.contains(p)) << p << " is not the rule's";
      total += int64_t(deleted[i].size());
    }
    EXPECT_EQ(got.Capped, total);
    if (c.capped >= 0) {
      EXPECT_EQ(got.Capped, c.capped);
    }
    // The last tree less what its walk deleted is what is left.
    std::map<std::string, int64_t> want;
    for (const auto& f : trees.back()) {
      if (!deleted.back().contains(f.rel)) want[f.rel] = f.bytes;
    }
    EXPECT_EQ(files(), want);
    EXPECT_GT(got.Capped, 0);
    std::printf("%s: capped %lld, %zu walks\n", c.name, static_cast<long long>(got.Capped), trees.size());
  }
}

#if !defined(_WIN32)
// Hard links (the Windows test runs have no links to make). The cap counts
// a file's bytes once, whatever its names; it goes with every name, and
// its bytes are freed, and counted in deleted_bytes, with the last. A file
// with a name the sweep does not reach frees nothing: the cap neither
// counts nor deletes it. The same in a preview, and when the cap walks
// again.
TEST_F(CapTest, HardLinksCountOnceAndFreeWithTheLastName) {
  TempDir other;
  const std::string outside = *corvane::PathResolve(other.path());
  struct Case {
    const char* name;
    std::function<void()> make;
    int64_t keepUnder, deleteAfterDays;
    std::set<std::string> gone;
    int64_t capped, deletedBytes;
  };
  const auto young = [this] {
    for (int i = 0; i < 5; i++) file("y/y" + std::to_string(i), (5 - i) * kDay, 100);
  };
  const auto names = [this](const std::string& first, std::vector<std::string> more, int64_t ageNs) {
    file(first, ageNs, 1000);
    for (const auto& m : more) {
      fs::create_directories(fs::path(at(m)).parent_path());
      fs::create_hard_link(at(first), at(m));
    }
  };
  const Case cases[] = {
      {"two files of three names fit under the cap",
       [&] {
         names("A/a1", {"A/a2", "A/a3"}, 40 * kDay);
         names("B/b1", {"B/b2", "B/b3"}, 30 * kDay);
         young();
       },
       3000, 100, {}, 0, 0},
      {"the older of them goes with its three names",
       [&] {
         names("A/a1", {"A/a2", "A/a3"}, 40 * kDay);
         names("B/b1", {"B/b2", "B/b3"}, 30 * kDay);
         young();
       },
       2000, 100, {"A/a1", "A/a2", "A/a3"}, 3, 1000},
      {"one file of five names goes with all five",
       [&] {
         names("n/a", {"n/b", "m/c", "m/d", "e"}, 40 * kDay);
         young();
       },
       1000, 100, {"n/a", "n/b", "m/c", "m/d", "e"}, 5, 1000},
      {"a name outside the job: neither counted nor deleted",
       [&] {
         names("n/a", {"n/b", "m/c"}, 40 * kDay);
         fs::create_hard_link(at("n/a"), outside + "/x");
         young();
       },
       400, 100, {"y/y0"}, 1, 100},
      {"the age rule frees the bytes once",
       [&] { names("n/a", {"n/b", "m/c"}, 40 * kDay); },
       0, 30, {"n/a", "n/b", "m/c"}, 0, 1000},
      {"the age rule frees nothing while a name stays outside",
       [&] {
         names("n/a", {"n/b"}, 40 * kDay);
         fs::create_hard_link(at("n/a"), outside + "/x");
       },
       0, 30, {"n/a", "n/b"}, 0, 0},
  };
  for (size_t b : {sweep::kCapBound, size_t(1)})
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", bound " << b);
    bound = b;
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    fs::remove(outside + "/x");
    c.make();
    const auto before = files();
    const Spec s = spec(c.keepUnder, c.deleteAfterDays * kDay);
    sweepRecorder rec;
    const Tally previewed = clean(s, &rec);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    const Tally got = clean(s);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(previewed, got);
    EXPECT_EQ(rec.deletedKind().First, c.gone);
    EXPECT_EQ(rec.deletedKind().Bytes, c.deletedBytes);
    std::map<std::string, int64_t> want = before;
    for (const auto& p : c.gone) want.erase(p);
    EXPECT_EQ(files(), want);
    EXPECT_EQ(got.Deleted, int64_t(c.gone.size()));
    EXPECT_EQ(got.Capped, c.capped);
    EXPECT_EQ(got.DeletedBytes, c.deletedBytes);
    if (fs::exists(outside + "/x")) {
      EXPECT_EQ(fs::file_size(outside + "/x"), 1000u);
    }
  }
}
#endif

// Files of one and the same age at the cut go by path; however small the
// bound, the cap holds no more than it and the cut is the same.
TEST_F(CapTest, TiesAtTheCutGoByPathWithinTheBound) {
  struct Case {
    int64_t cap;
    size_t tiedGo;  // of the twelve tied files, the first this many by path
    bool oldGo, youngGoes;
  };
  // Two older files of 10 bytes, twelve tied of 10, one young one of 10:
  // 150 in all.
  const Case cases[] = {
      {140, 0, false, false},  // only the oldest of the two
      {130, 0, true, false},   // both older ones, the cut just before the ties
      {125, 1, true, false},   // the first tied path
      {60, 7, true, false},    // the cut in the middle of the ties
      {10, 12, true, false},   // every tied file
      {9, 12, true, true},     // all
  };
  bool byPath = false;
  for (size_t b : {sweep::kCapBound, size_t(5), size_t(2), size_t(1)})
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << ", bound " << b);
    bound = b;
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    file("o/old1", 30 * kDay, 10);
    file("o/old2", 25 * kDay, 10);
    // Met in another order than their paths: two directories.
    for (int i = 0; i < 12; i++) {
      file(std::string(i % 2 ? "t/b/" : "t/a/") + "f" + std::to_string(10 + i), 10 * kDay, 10);
    }
    file("y", kDay, 10);
    cap = std::make_shared<Capture>();
    const Tally got = clean(spec(c.cap));
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    std::vector<std::string> tied;
    for (int i = 0; i < 12; i++) tied.push_back(std::string(i % 2 ? "t/b/" : "t/a/") + "f" + std::to_string(10 + i));
    std::sort(tied.begin(), tied.end());
    std::set<std::string> want{"o/old2", "y"};
    if (c.oldGo) want.erase("o/old2");
    if (c.youngGoes) want.erase("y");
    for (size_t i = c.tiedGo; i < tied.size(); i++) want.insert(tied[i]);
    std::set<std::string> left;
    for (const auto& [p, n] : files()) left.insert(p);
    EXPECT_EQ(left, want);
    EXPECT_EQ(got.Capped, int64_t(15 - want.size()));
    EXPECT_LE(bytesLeft(), c.cap);
    EXPECT_LE(heldMost, b);
    for (const auto& l : cap->withMessage("size cap narrowed its line")) byPath |= l["by_path"] == "true";
  }
  EXPECT_TRUE(byPath);  // the small bounds narrowed the ties by path
}

// Between the cap's walks, a file that was to go is written again or read
// (younger now), or removed by another program. The changed file stays;
// what goes is still the oldest, and a removed file lowers what must go.
TEST_F(CapTest, FileChangedBetweenTheCapsWalks) {
  struct Case {
    const char* name;
    bool modtime;
    std::function<void()> change;  // made once the line is found
    std::set<int> stay, go;        // f<i>
    int64_t over;                  // what may stay above the cap
  };
  const Case cases[] = {
      {"written again", true,
       [this] {
         WriteFile(at("d/f1"), std::string(10, 'y'));
         SetTimes(at("d/f1"), nowNs - kDay, nowNs - kDay);
       },
       {1, 7, 8, 9}, {0, 2, 3, 4}, 10},
      {"read since, aged by access", false, [this] { SetTimes(at("d/f1"), nowNs - kSec, nowNs - 18 * kDay); },
       {1, 7, 8, 9}, {0, 2, 3, 4}, 10},
      {"removed by another program", true, [this] { fs::remove(at("d/f0")); },
       {5, 6, 7, 8, 9}, {0, 1, 2, 3, 4}, 0},
  };
  for (size_t b : {size_t(3), size_t(1)})
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", bound " << b);
    bound = b;
    fs::remove_all(at("d"));
    // Ten files of 10 bytes, the oldest first; a cap of 50 lets f0..f4 go.
    for (int i = 0; i < 10; i++) file("d/f" + std::to_string(i), (20 - i) * kDay, 10);
    cap = std::make_shared<Capture>();
    cap->onRecord([&](const testing::Logged& l) {
      if (l.message == "size cap found its line, deleting") c.change();
    });
    Spec s = spec(50);
    s.Modtime = c.modtime;
    const Tally got = clean(s);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    ASSERT_FALSE(cap->withMessage("size cap found its line, deleting").empty());
    for (int i : c.stay) EXPECT_TRUE(fs::exists(at("d/f" + std::to_string(i)))) << i;
    for (int i : c.go) EXPECT_FALSE(fs::exists(at("d/f" + std::to_string(i)))) << i;
    EXPECT_LE(bytesLeft(), 50 + c.over);
    EXPECT_EQ(got.Capped, int64_t(cap->withMessage("file deleted").size()));
  }
}

// A sweep stopped during the cap's walks ends with the stop's reason and
// has deleted only files that go: none before the line is known, some of
// them once the last walk deletes.
TEST_F(CapTest, StopDuringTheCapsWalksDeletesOnlyWhatGoes) {
  struct Case {
    const char* at;  // the record at which the stop is raised
    bool some;       // some files went before the stop
  };
  const Case cases[] = {
      {"size cap holds too few of the oldest files, walking again", false},
      {"size cap found its line, deleting", false},
      {"file deleted", true},  // the first deletion of the last walk
  };
  bound = 2;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    fs::remove_all(at("d"));
    for (int i = 0; i < 10; i++) file("d/f" + std::to_string(i), (20 - i) * kDay, 10);
    const corvane::Stop stop;
    cap = std::make_shared<Capture>();
    cap->onRecord([&](const testing::Logged& l) {
      if (l.message == c.at) stop.RaiseWith(corvane::Canceled());
    });
    const Tally got = clean(spec(50), nullptr, stop);
    EXPECT_FALSE(lastErr.ok());
    EXPECT_TRUE(lastErr.Is(corvane::Canceled())) << lastErr.text();
    for (int i = 5; i < 10; i++) EXPECT_TRUE(fs::exists(at("d/f" + std::to_string(i)))) << i;
    const int64_t left = int64_t(files().size());
    EXPECT_EQ(got.Capped, 10 - left);
    if (c.some) {
      EXPECT_GE(got.Capped, 1);
    } else {
      EXPECT_EQ(got.Capped, 0);
    }
  }
}

// While the cap walks again and deletes, the sweep's stage reads "size cap".
TEST_F(CapTest, TheCapsWalksShowTheirStage) {
  for (int i = 0; i < 10; i++) file("d/f" + std::to_string(i), (20 - i) * kDay, 10);
  progress = std::make_shared<sweepProgress>();
  std::mutex mu;
  std::multiset<std::string> seen;  // "message: stage"
  cap->onRecord([&](const testing::Logged& l) {
    if (l.message != "walk started" && l.message != "file deleted") return;
    const nlohmann::json j = progress->snapshot(now);
    std::lock_guard lock(mu);
    seen.insert(l.message + ": " + j["stage"].get<std::string>());
  });
  bound = 2;
  clean(spec(50));
  ASSERT_TRUE(lastErr.ok()) << lastErr.text();
  std::lock_guard lock(mu);
  EXPECT_EQ(seen.count("walk started: walk"), 1u);  // the sweep's own walk
  EXPECT_GE(seen.count("walk started: size cap"), 2u);
  EXPECT_EQ(seen.count("file deleted: size cap"), 5u);
  EXPECT_EQ(progress->snapshot(now).Stage, SweepStage::Directories);
}

TEST_F(CapTest, CapOfAFewBytesLeavesOnlyTheExcludes) {
  file("a.log", 3 * kDay, 5);
  file("sub/b.log", 2 * kDay, 5);
  file("sub/keep/c.log", 9 * kDay, 5);
  file("notes.keep", 9 * kDay, 5);
  Spec s = spec(3);
  s.Excludes = std::vector<std::string>{"keep", "*.keep"};
  const Tally got = clean(s);
  ASSERT_TRUE(lastErr.ok()) << lastErr.text();
  EXPECT_EQ(files(), (std::map<std::string, int64_t>{{"notes.keep", 5}, {"sub/keep/c.log", 5}}));
  EXPECT_EQ(got.Capped, 2);
}

// With an archive, the archive's files go first, oldest first, even when the
// tree holds older ones; the age rules run before the cap.
TEST_F(CapTest, ArchiveGoesFirst) {
  struct Case {
    int64_t cap;
    std::set<std::string> left;
  };
  const Case cases[] = {
      {400, {"t/old", "t/young", "archive/x", "archive/y"}},
      {250, {"t/old", "t/young"}},  // both archived files go, then it fits
      {150, {"t/young"}},
  };
  for (size_t b : {sweep::kCapBound, size_t(1)})
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cap " << c.cap << ", bound " << b);
    bound = b;
    fs::remove_all(at("t"));
    fs::remove_all(at("archive"));
    file("t/old", 30 * kDay, 100);
    file("t/young", 20 * kDay, 100);
    file("t/aged", 70 * kDay, 100);        // archived, then deleted in the archive by age
    file("archive/x", 5 * kDay, 100);
    file("archive/y", 3 * kDay, 100);
    const Tally got = clean(spec(c.cap, 60 * kDay, 40 * kDay));
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    std::set<std::string> left;
    for (const auto& [p, n] : files()) left.insert(p);
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(got.Archived, 1);
    EXPECT_EQ(got.Deleted, 1 + got.Capped);
  }
}

// A preview touches nothing, and a sweep of the same tree at the same moment
// does exactly what the preview said.
TEST_F(CapTest, PreviewAndSweepGiveTheSameAnswer) {
  // Both when the first walk holds every candidate and when the cut needs
  // a second walk.
  for (size_t b : {sweep::kCapBound, size_t(4)}) {
    SCOPED_TRACE(b);
    bound = b;
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    cap = std::make_shared<Capture>();
    // A generated tree: files of many ages and sizes in nested directories,
    // some excluded, some not included, old empty directories, an archive.
    uint64_t seed = 42;
    const auto next = [&seed](uint64_t n) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return (seed >> 33) % n;
    };
    for (int i = 0; i < 150; i++) {
      const std::string dir = "d" + std::to_string(next(4)) + "/e" + std::to_string(next(3));
      const char* ext = next(5) == 0 ? ".txt" : ".log";
      file(dir + "/f" + std::to_string(i) + ext, int64_t(next(90)) * kDay + int64_t(next(1000)) * kSec,
           size_t(1 + next(400)));
    }
    for (int i = 0; i < 20; i++) {
      file("archive/old" + std::to_string(i) + ".log", int64_t(next(90)) * kDay + 7 * kSec, size_t(1 + next(400)));
    }
    file("cache/skip.log", 80 * kDay, 300);
    dirAged("empty/a/b", 80 * kDay);
    dirAged("empty/a", 80 * kDay);
    dirAged("empty", 80 * kDay);
    dirAged("d0/fresh", kDay);
    Spec s = spec(12000, 70 * kDay, 30 * kDay);
    s.Includes = std::vector<std::string>{"*.log", "empty", "empty/**", "d0/fresh"};
    s.Excludes = std::vector<std::string>{"cache"};

    const auto filesBefore = files();
    const auto dirsBefore = dirs();
    sweepRecorder rec;
    const Tally previewed = clean(s, &rec);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(files(), filesBefore);
    EXPECT_EQ(dirs(), dirsBefore);
    EXPECT_TRUE(cap->withMessage("empty directory removed").size() == size_t(previewed.DirsRemoved));

    const Tally swept = clean(s);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(previewed, swept);
    // The tree shows every case at least once.
    EXPECT_GT(swept.Archived, 0);
    EXPECT_GT(swept.Capped, 0);
    EXPECT_GT(swept.Deleted, swept.Capped);
    EXPECT_GT(swept.DirsRemoved, 0);
    EXPECT_GT(swept.Seen, swept.Matched);

    // What the preview listed is what changed on disk.
    const auto del = rec.deletedKind(), arch = rec.archivedKind(), gone = rec.dirsKind();
    ASSERT_LT(del.Count, int64_t(sweepRecorder::kFirst));  // every path is listed
    EXPECT_EQ(del.Count, swept.Deleted);
    EXPECT_EQ(del.Bytes, swept.DeletedBytes);
    EXPECT_EQ(rec.cappedKind().Count, swept.Capped);
    EXPECT_EQ(arch.Bytes, swept.ArchivedBytes);
    std::map<std::string, int64_t> want = filesBefore;
    for (const auto& p : arch.First) {
      want["archive/" + p] = want[p];
      want.erase(p);
    }
    for (const auto& p : del.First) {
      ASSERT_TRUE(want.erase(p)) << p;
    }
    EXPECT_EQ(files(), want);
    std::set<std::string> dirsWant = dirsBefore;
    for (const auto& p : gone.First) dirsWant.erase(p);
    std::set<std::string> dirsNow = dirs();
    // Directories the moves made inside the archive are new.
    std::erase_if(dirsNow, [&](const std::string& d) { return d.starts_with("archive/") && !dirsBefore.contains(d); });
    EXPECT_EQ(dirsNow, dirsWant);
    // The preview took the same path as the sweep.
    EXPECT_EQ(cap->withMessage(kWalkAgain).size(), b == sweep::kCapBound ? 0u : 2u);
  }
}

// A preview moves nothing, so it sees the archive as its moves would leave
// it: a directory a move fills is not empty, and a file moved beside one of
// the same name is listed under the free name it takes.
TEST_F(CapTest, PreviewSeesTheArchiveAsItsMovesLeaveIt) {
  struct Case {
    const char* name;
    std::function<void()> make;
    int64_t cap;
    std::set<std::string> dirs, capped, left;
  };
  const Case cases[] = {
      {"an empty archive directory that a move fills",
       [this] {
         dirAged("archive/logs", 40 * kDay);
         file("logs/a.txt", 20 * kDay, 100);
         dirAged("logs", 40 * kDay);
       },
       0, {}, {}, {"archive/logs/a.txt"}},
      {"a move beside a file of the same name",
       [this] {
         file("archive/a/x.txt", 5 * kDay, 100);
         file("a/x.txt", 20 * kDay, 100);
       },
       100, {}, {"archive/a/x.1.txt"}, {"archive/a/x.txt"}},
  };
  for (size_t b : {sweep::kCapBound, size_t(1)})
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.name << ", bound " << b);
    bound = b;
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    c.make();
    const Spec s = spec(c.cap, 30 * kDay, 10 * kDay);
    sweepRecorder rec;
    const Tally previewed = clean(s, &rec);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(rec.dirsKind().First, c.dirs);
    EXPECT_EQ(rec.cappedKind().First, c.capped);
    const Tally got = clean(s);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(previewed, got);
    std::set<std::string> left;
    for (const auto& [p, n] : files()) left.insert(p);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace vantrel::daemon

namespace vantrel::daemon {
namespace {

// A preview whose time ran out (or whose client went away) answers what it
// found so far and says it was cut short; a directory that does not resolve
// is an error.
TEST_F(CapTest, PreviewCutShortSaysSo) {
  file("old", 200 * kDay, 10);
  const corvane::Stop stop;
  stop.RaiseWith(corvane::DeadlineExceeded());
  auto p = sweepPreview(stop, spec(0));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_TRUE(p->CutShort);
  EXPECT_TRUE(PreviewToJSON(*p)["cut_short"].get<bool>());
  EXPECT_TRUE(fs::exists(at("old")));

  p = sweepPreview(corvane::Stop(), spec(0));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_FALSE(p->CutShort);
  EXPECT_EQ(p->Deleted.Count, 1);
  EXPECT_EQ(p->Deleted.First, std::set<std::string>{"old"});
  EXPECT_TRUE(fs::exists(at("old")));

  Spec gone = spec(0);
  gone.Path = at("missing");
  EXPECT_FALSE(sweepPreview(corvane::Stop(), gone).has_value());
}

}  // namespace
}  // namespace vantrel::daemon

namespace vantrel::daemon {
namespace {

// A directory the sweep empties changes now and is young again: the sweep
// leaves it, and the preview says it goes with a later sweep.
TEST_F(CapTest, PreviewNamesTheDirectoriesASweepEmptiesForALaterOne) {
  struct Case {
    const char* name;
    std::function<void()> make;
    int64_t archiveAfter;
    std::set<std::string> now, later, dirsLeft;
  };
  const Case cases[] = {
      {"nested empty directories",
       [this] {
         dirAged("empty_old/a/b", 40 * kDay);
         dirAged("empty_old/a", 40 * kDay);
         dirAged("empty_old", 40 * kDay);
       },
       0, {"empty_old/a/b"}, {"empty_old", "empty_old/a"}, {"empty_old", "empty_old/a"}},
      {"a directory whose files are deleted",
       [this] {
         file("d/x", 40 * kDay, 1);
         dirAged("d", 40 * kDay);
       },
       0, {}, {"d"}, {"d"}},
      {"a directory whose files move into the archive",
       [this] {
         file("logs/x", 20 * kDay, 1);
         dirAged("logs", 40 * kDay);
       },
       10 * kDay, {}, {"logs"}, {"archive", "archive/logs", "logs"}},
      {"a directory that keeps a file, and an excluded one",
       [this] {
         file("k/old", 40 * kDay, 1);
         file("k/new", kDay, 1);
         dirAged("k", 40 * kDay);
         dirAged("x/keep/in", 40 * kDay);
         dirAged("x/keep", 40 * kDay);
         dirAged("x", 40 * kDay);
       },
       0, {}, {}, {"k", "x", "x/keep", "x/keep/in"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
    c.make();
    Spec s = spec(0, 30 * kDay, c.archiveAfter);
    s.Excludes = std::vector<std::string>{"x/keep"};
    sweepRecorder rec;
    clean(s, &rec);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(rec.dirsKind().First, c.now);
    EXPECT_EQ(rec.laterKind().First, c.later);
    clean(s);
    ASSERT_TRUE(lastErr.ok()) << lastErr.text();
    EXPECT_EQ(dirs(), c.dirsLeft);
  }
  const auto json = PreviewToJSON(*sweepPreview(corvane::Stop(), spec(0, 30 * kDay)));
  EXPECT_TRUE(json.contains("dirs_later"));
  EXPECT_EQ(json["delete_after"], 30 * kDay);
}

}  // namespace
}  // namespace vantrel::daemon

namespace vantrel::daemon {
namespace {

// What each file ends as: deleted in place, deleted by way of the archive
// (moved and deleted at once, or aged out there), or moved and kept.
TEST_F(CapTest, PreviewSaysWhichDeletionsGoByWayOfTheArchive) {
  file("logs/a", 40 * kDay, 10);        // moved, then deleted at once
  file("logs/b", 20 * kDay, 10);        // moved, kept in the archive
  file("archive/old/c", 40 * kDay, 10); // aged out in the archive
  auto p = sweepPreview(corvane::Stop(), spec(0, 30 * kDay, 10 * kDay));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->Deleted.Count, 2);
  EXPECT_EQ(p->ViaArchive.Count, 2);
  EXPECT_EQ(p->ViaArchive.First, (std::set<std::string>{"archive/logs/a", "archive/old/c"}));
  EXPECT_EQ(p->Archived.Count, 2);
  EXPECT_EQ(p->MovedDeleted, 1);
  const auto json = PreviewToJSON(*p);
  EXPECT_EQ(json["via_archive"]["count"], 2);
  EXPECT_EQ(json["moved_deleted"], 1);

  // A job that does not archive deletes in place.
  p = sweepPreview(corvane::Stop(), spec(0, 30 * kDay));
  ASSERT_TRUE(p.has_value()) << p.error().text();
  EXPECT_EQ(p->Deleted.Count, 2);  // logs/a and archive/old/c, a plain directory here
  EXPECT_EQ(p->ViaArchive.Count, 0);
  EXPECT_EQ(p->MovedDeleted, 0);
}

}  // namespace
}  // namespace vantrel::daemon
