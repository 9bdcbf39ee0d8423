// What a sweep would do, written down instead of done: the sweep engine runs
// its own decisions with a recorder in place of its file operations, so a
// preview and a sweep cannot disagree.
//
// Each kind of action keeps its count, its bytes and the first kFirst paths
// in sorted order (relative to the job's directory, '/'-separated), never
// more, however large the tree. Of the moves into the archive it keeps
// besides only the directories they fill, so that a directory a move would
// fill is not taken for empty.
//
// Threads: every method may be called from any thread at once; mu_ guards
// everything.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/fs.h"

namespace vantrel::daemon {

class sweepRecorder {
 public:
  static constexpr size_t kFirst = 200;

  // One kind of action.
  struct Kind {
    int64_t Count = 0;
    int64_t Bytes = 0;
    std::set<std::string> First;  // the kFirst smallest paths

    // `path` relative to the job's directory, in the platform's form
    // (`shown`: a display form, kept as it is).
    void add(std::string path, int64_t bytes, bool shown = false) {
      if constexpr (corvane::kPathSeparator != '/') {
        if (!shown) std::replace(path.begin(), path.end(), corvane::kPathSeparator, '/');
      }
      Count++;
      Bytes += bytes;
      if (First.size() >= kFirst && !(path < *First.rbegin())) return;
      First.insert(std::move(path));
      if (First.size() > kFirst) First.erase(std::prev(First.end()));
    }
  };
  // `inArchive`: a file of the archive, or one a move puts there;
  // `moved`: one this sweep moves there first.
  void deleted(std::string rel, int64_t bytes, bool capped, bool inArchive = false, bool moved = false) {
    std::lock_guard lock(mu_);
    if (capped) capped_.add(rel, bytes);
    if (inArchive) viaArchive_.add(rel, bytes);
    if (moved) movedDeleted_++;
    deleted_.add(std::move(rel), bytes);
  }
  // `target`: the path the move takes, relative to the job's directory in
  // the platform's form.
  void archived(std::string rel, int64_t bytes, std::string_view target) {
    std::lock_guard lock(mu_);
    archived_.add(std::move(rel), bytes);
    for (size_t i = target.rfind(corvane::kPathSeparator); i != std::string_view::npos && i > 0;
         i = target.rfind(corvane::kPathSeparator, i - 1)) {
      if (!filled_.emplace(target.substr(0, i)).second) break;  // and its parents already
    }
  }
  void dirRemoved(std::string rel) {
    std::lock_guard lock(mu_);
    dirs_.add(std::move(rel), 0);
  }
  // A directory the sweep leaves empty: young again once emptied, it waits
  // for a later sweep.
  void dirLater(std::string rel) {
    std::lock_guard lock(mu_);
    later_.add(std::move(rel), 0);
  }
  // A directory of the daemon's own state, passed over ("." for the job's
  // directory itself); each once, however many walks meet it.
  void passed(std::string rel) {
    std::lock_guard lock(mu_);
    if (!passedSeen_.insert(rel).second) return;
    passed_.add(std::move(rel), 0);
  }
  // Another job's directory below this one, passed over, by its display
  // form; each once, however many walks meet it.
  void passedJob(std::string shown) {
    std::lock_guard lock(mu_);
    if (!passedSeen_.insert("\n" + shown).second) return;
    jobs_.add(std::move(shown), 0, true);
  }
  // Whether a recorded move puts a file into the directory `rel` (relative,
  // the platform's form) or below it.
  bool filled(std::string_view rel) const {
    std::lock_guard lock(mu_);
    return filled_.count(rel) != 0;
  }

  Kind deletedKind() const { return read(deleted_); }
  Kind cappedKind() const { return read(capped_); }
  Kind viaArchiveKind() const { return read(viaArchive_); }
  int64_t movedDeleted() const {
    std::lock_guard lock(mu_);
    return movedDeleted_;
  }
  Kind archivedKind() const { return read(archived_); }
  Kind dirsKind() const { return read(dirs_); }
  Kind laterKind() const { return read(later_); }
  Kind passedKind() const { return read(passed_); }
  Kind jobsKind() const { return read(jobs_); }

 private:
  Kind read(const Kind& k) const {
    std::lock_guard lock(mu_);
    return k;
  }

  mutable std::mutex mu_;
  Kind deleted_;             // guarded by mu_
  Kind capped_;              // guarded by mu_
  Kind viaArchive_;          // guarded by mu_; of the deleted, those deleted in the archive
  int64_t movedDeleted_ = 0;  // guarded by mu_; moves whose file is deleted in the same sweep
  Kind archived_;            // guarded by mu_
  Kind dirs_;                // guarded by mu_
  Kind later_;               // guarded by mu_
  Kind passed_;              // guarded by mu_
  Kind jobs_;                // guarded by mu_
  std::set<std::string> passedSeen_;  // guarded by mu_; a job's as "\n" and its display form
  std::set<std::string, std::less<>> filled_;  // guarded by mu_
};

}  // namespace vantrel::daemon
