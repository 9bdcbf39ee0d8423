// The state and operations of one running sweep (used by sweepRun and
// sweepPreview; exposed here so tests can fix the sweep's "now" and drive
// single phases).
//
// Threads: one sweep is made and ended on its caller's thread. During the
// walks its visitors run on the walker's threads at once; they share the
// tally (in the progress record, under its own lock, changed only through
// count()), the candidate list (guarded by mu_, changed only through
// dirKeep()) and the size cap's candidates (guarded by capMu_). spec_,
// root_, archive_, now_, fs_, own_, rec_ and the logger are read-only after
// construction. dirsRemove runs on the caller's thread after the walks.
//
// With a recorder, every removal, move and directory creation is written
// into it instead of done; status queries and listings still read the disk.
//
// Size cap: every included file that the age rules leave is offered to the
// cap; what it deletes is decided once both walks have ended, as the total
// is known only then. The order is fixed: the archive's files, then the
// older, then by path. During the walks the cap holds at most capBound()
// candidates, the ones that go first, in a heap whose top is the one that
// goes last, and the sum of all. At the end, when the held files cover the
// excess (the total less the cap), the cut lies among them.
//
// When they do not, the cut line is found by walking again, holding no
// entry per file: a walk counts the candidates' bytes in buckets of age
// (at most capBound() buckets) between two lines of the order, and the next
// narrows the lines to the bucket that holds the cut, until that bucket
// holds no more than capBound() files. Files of one and the same age beyond
// that bound are narrowed by path instead: each walk holds the capBound()
// that go first after the line, and moves the line past them. When a walk
// finds the line no longer where the previous one put it (the tree
// changed), the cap deletes nothing more and the next sweep judges again.
//
// Every deletion is paid for by the walk that makes it, never by an
// earlier total: a file goes only when the bytes of files that come after
// it in the order, among those that very walk has met, already exceed the
// cap (then the rule lets it go whatever the rest of the walk finds). The
// last walk counts the bytes met before the lower line in capBound() slots
// of age, so that this sum is read at once. A file it meets before that is
// proved is held, with those between the lines, in the same bounded heap;
// once the walk has ended and its total is known, the held files that the
// rule lets go for the tree as that walk saw it go, oldest first. When the
// heap could not hold every such file, and the walk deleted something, the
// last walk runs again. The in-memory cut reads the status of every file it
// holds again before it deletes, so that files gone or changed since the
// walk lower what must go. A sweep that cannot tell deletes less, never
// more: nothing is deleted before the line is known, so a sweep stopped
// before the last walk deletes nothing for the cap, and one stopped during
// it has deleted only files that go.
//
// A file of several names (hard links) is one candidate, placed by the name
// that comes first, once a walk has met every one of its names (a file
// with a name the walk does not reach would free nothing, and is neither
// counted nor deleted); it goes with all of them. `deleted_bytes` counts
// the bytes freed: a file's size once its last name goes.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <unordered_map>
#include <vector>

#include "corvane/error.h"
#include "corvane/fs.h"
#include "corvane/stop.h"
#include "corvane/timeutil.h"
#include "frandle/walk/walk.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/sweep_fs.h"
#include "internal/daemon/sweep_own.h"
#include "internal/daemon/sweep_progress.h"
#include "internal/daemon/sweep_recorder.h"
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
  // the spec archives. The counters go into `progress` (a new one when
  // none is given); with `rec`, nothing on disk is changed.
  sweep(tressle::Logger log, Spec spec, std::string root, corvane::Time now,
        std::shared_ptr<sweepProgress> progress = nullptr, sweepRecorder* rec = nullptr);
  ~sweep();
  sweep(const sweep&) = delete;
  sweep& operator=(const sweep&) = delete;

  // The phases in order; the stop signal's reason when it was raised.
  corvane::Error clean(const corvane::Stop& stop);

  // `quiet`: an entry that cannot be read is logged at DEBUG and not counted
  // (the cap's second walk meets what the first already reported).
  corvane::Error walk(const corvane::Stop& stop, const std::string& walkRoot,
                      const sweepVisitor& visitor, bool quiet = false);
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
  // `met`: the file is one a walk met (not a move a preview wrote down).
  corvane::Error fileDelete(const std::string& path, const corvane::FileInfo& info, bool met = true);
  corvane::Error fileArchive(const std::string& path, std::string_view rel,
                             const corvane::FileInfo& info);
  // `capOnly`: the cap's second walk, which only offers what the age rules
  // leave.
  corvane::Error archiveWalk(const corvane::Stop& stop, bool capOnly = false);
  // With a recorder: the move of a file into the archive written down, and
  // the archive walk's decision for it there.
  corvane::Error movePreview(std::string_view rel, const corvane::FileInfo& info);
  // The path in the archive that the move of `rel` would take.
  std::string moveTarget(std::string_view rel) const;

  // Size cap: a file left by the age rules (`inArchive`: it lies in the
  // archive, whose files go first). Called from the walks.
  void capOffer(const std::string& path, const corvane::FileInfo& info, corvane::Duration age,
                bool inArchive);
  // Deletes the oldest candidates until the rest fit under the cap, walking
  // again first when the first walks held too few; on the caller's thread
  // after the walks. A raised stop ends it between two files.
  void capCut(const corvane::Stop& stop);
  // The most candidates the cap holds, and the most buckets it counts, in
  // any walk (set before clean; tests make it small to reach the later
  // walks).
  static constexpr size_t kCapBound = 65536;
  void capBoundSet(size_t n) { capBound_ = std::max<size_t>(n, 1); }
  // The most files the cap held at once in this sweep.
  size_t capHeldMost() {
    std::lock_guard lock(capMu_);
    return capHeldMost_;
  }

  // The bytes that removing one name of the file `info` frees: its size
  // for a file of one name, or for the last of several that the sweep
  // removes; 0 for the others.
  int64_t bytesFreed(const corvane::FileInfo& info);
  int64_t bytesFreed(uint64_t dev, uint64_t ino, uint64_t nlink, int64_t size);

  // Applies `change` to the tally under the progress record's lock.
  template <class F>
  void count(F&& change) {
    progress_->count(std::forward<F>(change));
  }

  // Whether the directory at `path` (`rel` below the root) is the daemon's
  // own state (sweep_own.h): one of the own directories, or one holding the
  // marker. It is then passed over, logged and, in a preview, recorded.
  bool ownPassed(const std::string& path, std::string_view rel, const corvane::FileInfo& info);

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
  // A pause in the use of the cached directory handles (a change of stage,
  // a walk of the cap, the deletions after a walk): each thread reaches its
  // directories from the job's directory again before it acts in them.
  void pause() const {
    if (fs_) fs_->pause();
  }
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
  const ownState own_;                  // the daemon's own directories, resolved at the start
  const std::shared_ptr<sweepProgress> progress_;
  sweepRecorder* const rec_;  // null for a real sweep

  // One file the cap holds.
  struct capped {
    bool inArchive;
    corvane::Duration age;
    std::string path;
    int64_t size;
    uint64_t dev, ino;     // the file's identity when the walk met it
    corvane::Time mtime;   // and its last change then
    corvane::Time ageTime; // the time it was aged by (modification or access)
    uint64_t nlink = 1;    // its names then
    // A file of several names: the others, every one met by the walk
    // (`path` is the one that comes first in the order).
    std::vector<std::string> links;
  };
  // A file of several names met by a walk: the names so far.
  struct capLinked {
    capped c;
    std::vector<std::pair<bool, std::string>> names;  // in the archive, path
  };
  // Whether a goes before b: archived files, then older ones, then by path.
  struct capBefore {
    bool operator()(const capped& a, const capped& b) const;
  };
  // A line in the cap's order: the files at or before it are those of the
  // archive when `inArchive` and the line is in the tree, and of the line's
  // part, those older than `age`, and of that age, those whose path is not
  // after `path` (every path when `allPaths`).
  struct capLine {
    bool inArchive = true;
    corvane::Duration age{0};
    std::string path;
    bool allPaths = true;
  };
  static bool capAtOrBefore(bool inArchive, corvane::Duration age, std::string_view path,
                            const capLine& line);
  // What a walk after the first does with the candidates.
  enum class capWalk { Count, Window, Delete };
  // Byte sums by slot (a Fenwick tree), read as the sum of every slot
  // after one.
  struct capSums {
    std::vector<int64_t> t;  // t[0] unused; slots 0..n-1 at t[1..n]
    int64_t all = 0;
    void reset(size_t n) {
      t.assign(n + 1, 0);
      all = 0;
    }
    void add(size_t slot, int64_t v);
    int64_t after(size_t slot) const;  // the sum of the slots after `slot`
  };
  // What one such walk found (under capMu_ during it).
  struct capFound {
    int64_t total = 0;   // every candidate's bytes
    int64_t before = 0;  // of those at or before the lower line
    int64_t within = 0;  // of those between the lines
    int64_t withinFiles = 0;
    std::vector<int64_t> bucketBytes, bucketFiles;  // Count: by age, oldest first
  };
  // One candidate of a walk after the first, met on a walker's thread.
  void capMeet(const std::string& path, const corvane::FileInfo& info, corvane::Duration age,
               bool inArchive);
  // Holds the file in the bounded heap (under capMu_).
  void capHold(capped c);
  // Empties the heap before a walk after the first, with room for the
  // bound when `fill` (under capMu_).
  void capHeldReset(bool fill);
  // A name of a file of several: noted for the end of the walk, when every
  // name it has is known (under capMu_).
  void capLinkMeet(const std::string& path, const corvane::FileInfo& info, corvane::Duration age,
                   bool inArchive);
  // At the end of a walk: each file of several names whose every name the
  // walk met counts once, as one candidate (`first`: the sweep's own walks);
  // one with a name the cap does not reach is neither counted nor deleted
  // (under capMu_).
  void capLinksFold(bool first);
  // Classifies a candidate of a walk after the first against the lines
  // (under capMu_); true when the last walk proves at once that it goes.
  bool capPlace(const capped& c, bool asMet);
  // The bucket of an age in [capAgeLo_, capAgeHi_], older first; an age
  // outside goes to the nearest end.
  size_t capBucket(corvane::Duration age) const;
  // Narrows the lines by walking again until the last walk may delete;
  // false when the cap is to delete nothing more.
  bool capNarrow(const corvane::Stop& stop, int64_t excess);
  // The in-memory cut: the held files, read again, that go first until
  // the rest fit.
  void capDeleteHeld(const corvane::Stop& stop, int64_t total);
  // The last walk and what it deletes once it has ended; false when it
  // ended early. `again` is set when the heap could not hold every file
  // that may go.
  bool capLastWalk(const corvane::Stop& stop, bool& again);
  // The slot of a candidate before the lower line in the last walk: 0 for
  // the archive's files when the line lies in the tree, then by age, oldest
  // first.
  size_t capSlot(bool inArchive, corvane::Duration age) const;
  // Whether the file is proved to go: the bytes met after it exceed the cap.
  bool capProved(size_t slot, int64_t size, int64_t afterLine) const;
  corvane::Error capDelete(const capped& c);
  // capDelete, its failure logged and counted.
  void capDeleteOrReport(const capped& c);
  // Whether `st` is still the file the walk met as `c`.
  bool capSame(const capped& c, const corvane::FileInfo& st) const;
  // A walk of the tree and the archive (and, in a preview, of the moves it
  // recorded) after the first, in the mode set in capMode_.
  corvane::Error capRewalk(const corvane::Stop& stop);
  std::pair<frandle::walk::WalkState, corvane::Error> capRevisit(const std::string& path,
                                                                 const corvane::FileInfo& info,
                                                                 bool inArchive);

  mutable std::mutex mu_;
  std::vector<std::string> dirs_;  // guarded by mu_
  // A preview's count, per directory, of the entries the walks met in it
  // and of those the sweep takes away (deleted, moved, removed now or
  // later): a candidate whose entries all go is left empty, and waits.
  std::unordered_map<std::string, int64_t> met_;   // guarded by mu_
  std::unordered_map<std::string, int64_t> gone_;  // guarded by mu_
  void previewMet(const std::string& path);
  void previewGone(const std::string& path);
  bool previewEmptied(const std::string& dir);
  size_t capBound_ = kCapBound;    // set before the walks
  std::mutex capMu_;
  std::vector<capped> capHeld_;  // guarded by capMu_; a heap by capBefore, its front goes last
  int64_t capHeldBytes_ = 0;     // guarded by capMu_
  size_t capHeldMost_ = 0;       // guarded by capMu_
  int64_t capTotal_ = 0;         // guarded by capMu_; every candidate's bytes
  int64_t capArchiveBytes_ = 0;  // guarded by capMu_; of those, the archive's
  bool capDropped_ = false;      // guarded by capMu_; the first walks held too few
  // guarded by capMu_: the youngest and oldest age met in the first walks,
  // in the tree [0] and in the archive [1]
  corvane::Duration capAgeMin_[2]{corvane::Duration::max(), corvane::Duration::max()};
  corvane::Duration capAgeMax_[2]{corvane::Duration::min(), corvane::Duration::min()};
  // The walks after the first (set on the caller's thread between walks,
  // read by the walkers; guarded by capMu_).
  capWalk capMode_ = capWalk::Count;
  std::optional<capLine> capLo_, capHi_;  // none: before every file, after every file
  corvane::Duration capAgeLo_{0}, capAgeHi_{0};  // the ages the buckets span
  capFound capFound_;
  bool capPart_ = false;  // the line lies among the archive's files
  // The last walk: the ages its slots span, and the bytes met before the
  // lower line by slot.
  corvane::Duration capSlotLo_{0}, capSlotHi_{0};
  capSums capSums_;
  bool capHeapDropped_ = false;  // a file was not held, or made room
  // The files of several names met by the current walk, by identity.
  std::map<std::pair<uint64_t, uint64_t>, capLinked> capLinks_;  // guarded by capMu_
  int64_t capLinksUnreached_ = 0;  // guarded by capMu_; of those, with a name the walk did not meet
  // Files of several names that the sweep removed names of: the names the
  // file had then, and how many it removed, so that its bytes count as
  // freed once, with its last name.
  std::mutex linkMu_;
  std::map<std::pair<uint64_t, uint64_t>, std::pair<uint64_t, uint64_t>> linkRemoved_;  // guarded by linkMu_
};

}  // namespace vantrel::daemon
