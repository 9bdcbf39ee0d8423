// Random trees from fixed seeds, each judged three ways: by an independent
// model of the age rules and the size cap, by a preview, and by a sweep. The
// three must agree on every file: where it ends up and what is counted.
#include <filesystem>
#include <map>
#include <set>

#include <gtest/gtest.h>

#include "frandle/walk/walk_testing.h"
#include "internal/daemon/sweep.h"
#include "internal/daemon/sweep_model_testing.h"
#include "internal/daemon/sweep_state.h"
#include "internal/daemon/sweep_testing.h"

namespace vantrel::daemon {
namespace {

namespace fs = std::filesystem;
using frandle::walk::testing::SetTimes;
using frandle::walk::testing::TempDir;
using frandle::walk::testing::WriteFile;
using testing::capModel;
using testing::modelFile;

constexpr int64_t kSec = 1000000000;
constexpr int64_t kDay = 86400 * kSec;

// One generated tree and the job that sweeps it.
struct tree {
  struct entry {
    std::string rel;  // '/'-separated, below the job's directory
    int64_t ageNs, bytes;
  };
  std::vector<entry> files;
  int64_t deleteAfter = 0, archiveAfter = 0, keepUnder = 0;
  bool includes = false;  // includes "*.log"; the excludes are always "cache" and "*.keep"
};

tree treeMake(uint64_t seed) {
  const auto next = [&seed](uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  tree t;
  t.archiveAfter = next(2) ? int64_t(10 + next(30)) * kDay : 0;
  t.deleteAfter = int64_t(50 + next(40)) * kDay;
  t.includes = next(2) == 0;
  const char* exts[] = {".log", ".txt", ".keep"};
  const int n = 40 + int(next(40));
  int64_t total = 0;
  for (int i = 0; i < n; i++) {
    std::string dir = next(4) == 0 ? "cache" : "d" + std::to_string(next(3));
    if (next(2)) dir += "/e" + std::to_string(next(2));
    const int64_t bytes = 1 + int64_t(next(300));
    // Ages of whole seconds, some of them shared, so that ties at the cut
    // go by path.
    t.files.push_back({dir + "/f" + std::to_string(i) + exts[next(3)], int64_t(next(100)) * kDay + int64_t(next(5)) * kSec, bytes});
    total += bytes;
  }
  if (t.archiveAfter > 0) {
    // The archive's files, whatever their names: patterns do not apply there.
    for (int i = 0; i < 8; i++) {
      const int64_t bytes = 1 + int64_t(next(300));
      t.files.push_back({"archive/a" + std::to_string(next(2)) + "/old" + std::to_string(i) + exts[next(3)],
                         int64_t(next(100)) * kDay + int64_t(next(5)) * kSec, bytes});
      total += bytes;
    }
  }
  t.keepUnder = next(5) == 0 ? 0 : 1 + int64_t(next(uint64_t(total)));
  return t;
}

// What the sweep of the tree does, by the rules as the README states them.
struct outcome {
  std::map<std::string, int64_t> left;  // the files after the sweep
  std::set<std::string> deleted, capped, archived;  // the preview's lists
  Tally tally;
};

outcome treeModel(const tree& t) {
  outcome o;
  std::vector<modelFile> candidates;
  const auto segmentIs = [](const std::string& rel, auto pred) {
    size_t i = 0;
    for (;;) {
      const size_t j = rel.find('/', i);
      if (pred(rel.substr(i, j == std::string::npos ? std::string::npos : j - i))) return true;
      if (j == std::string::npos) return false;
      i = j + 1;
    }
  };
  const auto archived = [&](const std::string& rel, int64_t age, int64_t bytes) {
    // A file of the archive: deleted past "delete after", else the cap's.
    if (age > t.deleteAfter) {
      o.deleted.insert(rel);
      o.tally.Deleted++;
      o.tally.DeletedBytes += bytes;
    } else {
      candidates.push_back({rel, true, age, bytes});
      o.left[rel] = bytes;
    }
  };
  for (const auto& f : t.files) {
    if (f.rel.starts_with("archive/")) {
      archived(f.rel, f.ageNs, f.bytes);
      continue;
    }
    const bool excluded = segmentIs(f.rel, [](const std::string& s) {
      return s == "cache" || (s.size() > 5 && s.ends_with(".keep"));
    });
    if (excluded) {
      o.left[f.rel] = f.bytes;
      continue;
    }
    o.tally.Seen++;
    const bool included = !t.includes || segmentIs(f.rel, [](const std::string& s) {
      return s.size() > 4 && s.ends_with(".log");
    });
    if (!included) {
      o.left[f.rel] = f.bytes;
      continue;
    }
    o.tally.Matched++;
    if (t.archiveAfter > 0 && f.ageNs > t.archiveAfter) {
      o.archived.insert(f.rel);
      o.tally.Archived++;
      o.tally.ArchivedBytes += f.bytes;
      archived("archive/" + f.rel, f.ageNs, f.bytes);
    } else if (t.archiveAfter == 0 && f.ageNs > t.deleteAfter) {
      o.deleted.insert(f.rel);
      o.tally.Deleted++;
      o.tally.DeletedBytes += f.bytes;
    } else {
      candidates.push_back({f.rel, false, f.ageNs, f.bytes});
      o.left[f.rel] = f.bytes;
    }
  }
  if (t.keepUnder > 0) {
    for (const auto& rel : capModel(candidates, t.keepUnder)) {
      o.capped.insert(rel);
      o.deleted.insert(rel);
      o.tally.Deleted++;
      o.tally.DeletedBytes += o.left[rel];
      o.tally.Capped++;
      o.left.erase(rel);
    }
  }
  return o;
}

TEST(SweepModel, ModelPreviewAndSweepAgreeOnRandomTrees) {
  int capped = 0, archived = 0, walkedAgain = 0;
  for (uint64_t seed = 1; seed <= 8; seed++)
  for (size_t bound : {sweep::kCapBound, size_t(4)}) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed << ", bound " << bound);
    TempDir dir;
    const std::string root = *corvane::PathResolve(dir.path());
    const int64_t nowNs = testing::FileTimeNow();
    const corvane::Time now = corvane::Time::FromUnix(nowNs / kSec, nowNs % kSec);
    const tree t = treeMake(seed * 7919);
    for (const auto& f : t.files) {
      const std::string p = testing::PathBelow(root, f.rel);
      WriteFile(p, std::string(size_t(f.bytes), 'x'));
      SetTimes(p, nowNs - f.ageNs, nowNs - f.ageNs);
    }
    Spec s = specNew(root);
    s.DeleteAfter = corvane::Duration(t.deleteAfter);
    s.ArchiveAfter = corvane::Duration(t.archiveAfter);
    s.Modtime = true;
    s.KeepUnder = t.keepUnder;
    s.Excludes = std::vector<std::string>{"cache", "*.keep"};
    if (t.includes) s.Includes = std::vector<std::string>{"*.log"};
    const outcome want = treeModel(t);

    auto cap = std::make_shared<testing::Capture>();
    sweepRecorder rec;
    Tally previewed, swept;
    {
      sweep p(testing::CaptureLogger(cap), s, root, now, nullptr, &rec);
      p.capBoundSet(bound);
      ASSERT_TRUE(p.clean(corvane::Stop()).ok());
      previewed = p.tally();
    }
    {
      sweep w(tressle::Logger(), s, root, now);
      w.capBoundSet(bound);
      ASSERT_TRUE(w.clean(corvane::Stop()).ok());
      swept = w.tally();
    }
    EXPECT_EQ(previewed, want.tally);
    EXPECT_EQ(swept, want.tally);
    ASSERT_LT(rec.deletedKind().Count, int64_t(sweepRecorder::kFirst));  // every path listed
    EXPECT_EQ(rec.deletedKind().First, want.deleted);
    EXPECT_EQ(rec.cappedKind().First, want.capped);
    EXPECT_EQ(rec.archivedKind().First, want.archived);
    std::map<std::string, int64_t> left;
    for (auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) left[fs::relative(e.path(), root).generic_string()] = int64_t(e.file_size());
    }
    EXPECT_EQ(left, want.left);
    capped += want.tally.Capped > 0;
    archived += want.tally.Archived > 0;
    walkedAgain += !cap->withMessage("size cap found its line, deleting").empty();
  }
  // The seeds reach every path: the cap, archiving, and the cap's walks.
  EXPECT_GE(capped, 6);
  EXPECT_GE(archived, 4);
  EXPECT_GE(walkedAgain, 2);
  std::printf("trees with the cap deleting %d, archiving %d, walking again %d\n", capped, archived, walkedAgain);
}

}  // namespace
}  // namespace vantrel::daemon
