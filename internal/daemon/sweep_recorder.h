// What a sweep would do, written down instead of done: the sweep engine runs
// its own decisions with a recorder in place of its file operations, so a
// preview and a sweep cannot disagree.
//
// Each kind of action keeps its count, its bytes and the first kFirst paths
// in sorted order (relative to the job's directory, '/'-separated), never
// more, however large the tree. The files that would be moved into the
// archive are kept whole (path and status), because the sweep's archive
// walk would meet them there.
//
// Threads: every method may be called from any thread at once; mu_ guards
// everything.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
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

    // `path` relative to the job's directory, in the platform's form.
    void add(std::string path, int64_t bytes) {
      if constexpr (corvane::kPathSeparator != '/') {
        std::replace(path.begin(), path.end(), corvane::kPathSeparator, '/');
      }
      Count++;
      Bytes += bytes;
      if (First.size() >= kFirst && !(path < *First.rbegin())) return;
      First.insert(std::move(path));
      if (First.size() > kFirst) First.erase(std::prev(First.end()));
    }
  };
  // A file that would be moved into the archive: its place there and the
  // status the walk found (a move keeps the file's times).
  struct Move {
    std::string target;  // absolute, inside the archive
    corvane::FileInfo info;
  };

  void deleted(std::string rel, int64_t bytes, bool capped) {
    std::lock_guard lock(mu_);
    if (capped) capped_.add(rel, bytes);
    deleted_.add(std::move(rel), bytes);
  }
  void archived(std::string rel, int64_t bytes, Move m) {
    std::lock_guard lock(mu_);
    archived_.add(std::move(rel), bytes);
    moves_.push_back(std::move(m));
  }
  void dirRemoved(std::string rel) {
    std::lock_guard lock(mu_);
    dirs_.add(std::move(rel), 0);
  }
  // A directory of the daemon's own state, passed over ("." for the job's
  // directory itself); each once, however many walks meet it.
  void passed(std::string rel) {
    std::lock_guard lock(mu_);
    if (!passedSeen_.insert(rel).second) return;
    passed_.add(std::move(rel), 0);
  }
  // Hands over the recorded moves (once; the list is emptied).
  std::vector<Move> movesTake() {
    std::lock_guard lock(mu_);
    return std::exchange(moves_, {});
  }

  Kind deletedKind() const { return read(deleted_); }
  Kind cappedKind() const { return read(capped_); }
  Kind archivedKind() const { return read(archived_); }
  Kind dirsKind() const { return read(dirs_); }
  Kind passedKind() const { return read(passed_); }

 private:
  Kind read(const Kind& k) const {
    std::lock_guard lock(mu_);
    return k;
  }

  mutable std::mutex mu_;
  Kind deleted_;             // guarded by mu_
  Kind capped_;              // guarded by mu_
  Kind archived_;            // guarded by mu_
  Kind dirs_;                // guarded by mu_
  Kind passed_;              // guarded by mu_
  std::set<std::string> passedSeen_;  // guarded by mu_
  std::vector<Move> moves_;  // guarded by mu_
};

}  // namespace vantrel::daemon
