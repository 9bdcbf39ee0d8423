// The state and operations of one running sweep (used by sweepRun; exposed
// here so tests can fix the sweep's "now" and drive single phases).
//
// Threads: one sweep is made and ended on its caller's thread. During the
// walks its visitors run on the walker's threads at once; they share only
// the tally and the candidate list, both guarded by mu_ and changed only
// through count() and dirKeep(). spec_, root_, archive_, now_, fs_ and the
// logger are read-only after construction. dirsRemove runs on the caller's
// thread after the walks.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane/error.h"
#include "corvane/fs.h"
#include "corvane/stop.h"
#include "corvane/timeutil.h"
#include "frandle/walk/walk.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/sweep_fs.h"
#include "internal/daemon/tally.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

// What the patterns say about one relative path.
struct selection {
  bool excluded = false;
  bool included = false;
  corvane::Error err;
};

// A visitor of a sweep's walk: the entry's (cleaned) path and its link-level
// status; answers how the walk goes on, and an error when the entry could
// not be cleaned.
using sweepVisitor = std::function<std::pair<frandle::walk::WalkState, corvane::Error>(
    const std::string& path, const corvane::FileInfo& info)>;

class sweep {
 public:
  // `root` is the resolved job directory; the archive is root/archive when
  // the spec archives.
  sweep(tressle::Logger log, Spec spec, std::string root, corvane::Time now);
  ~sweep();
  sweep(const sweep&) = delete;
  sweep& operator=(const sweep&) = delete;

  // The phases in order; the stop signal's reason when it was raised.
  corvane::Error clean(const corvane::Stop& stop);

  corvane::Error walk(const corvane::Stop& stop, const std::string& walkRoot,
                      const sweepVisitor& visitor);
  std::pair<frandle::walk::WalkState, corvane::Error> entryVisit(const std::string& path,
                                                                 const corvane::Error& walkErr,
                                                                 const sweepVisitor& visitor);
  std::pair<frandle::walk::WalkState, corvane::Error> rootVisit(const std::string& path,
                                                                const corvane::FileInfo& info);
  selection selects(std::string_view rel);
  void dirVisit(const std::string& path, bool included);
  corvane::Error fileClean(const std::string& path, std::string_view rel,
                           const corvane::FileInfo& info, bool included);
  corvane::Duration age(const corvane::FileInfo& info);
  corvane::Error fileDelete(const std::string& path, const corvane::FileInfo& info);
  corvane::Error fileArchive(const std::string& path, std::string_view rel,
                             const corvane::FileInfo& info);
  corvane::Error archiveWalk(const corvane::Stop& stop);

  // Applies `change` to the tally under mu_.
  template <class F>
  void count(F&& change) {
    std::lock_guard lock(mu_);
    change(tally_);
  }

  // Empty-directory removal.
  void dirKeep(const std::string& dir);
  void dirsRemove(const corvane::Stop& stop);
  corvane::Error dirRemove(const std::string& dir);
  std::pair<bool, corvane::Error> dirEmpty(const std::string& dir);

  Tally tally() const;
  std::vector<std::string> dirs() const;
  const std::string& root() const { return root_; }
  const std::string& archive() const { return archive_; }
  corvane::Time now() const { return now_; }

 private:
  // The path relative to the job's directory ('/'-separated), for the
  // file-system layer; fails for a path outside it.
  corvane::Result<std::string> relToRoot(const std::string& path) const;
  // The same as a view: into `path` when it lies below the root (the
  // walker's paths always do), else into `buf`.
  corvane::Result<std::string_view> relView(const std::string& path, std::string& buf) const;

  const tressle::Logger log_;
  const Spec spec_;
  const std::string root_;
  const std::string archive_;  // empty when the job does not archive
  const corvane::Time now_;
  const corvane::Result<beneath> fs_;  // the job's directory, opened once

  mutable std::mutex mu_;
  Tally tally_;                    // guarded by mu_
  std::vector<std::string> dirs_;  // guarded by mu_
};

}  // namespace vantrel::daemon
