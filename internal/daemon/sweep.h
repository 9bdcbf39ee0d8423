// One sweep of one job's directory.
//
// sweepRun resolves the job's directory, walks it on the walker's worker
// threads, decides for every file by the job's patterns whether it is
// cleaned, ages it by modification or access time against the moment the
// sweep began, and moves it into the job's archive or deletes it; then it
// walks the archive and deletes what has aged past "delete after" there, and
// last removes the candidate directories that are empty and old enough,
// deepest first. Everything it does is counted in the returned Tally, which
// is returned also when the sweep ends with an error. Links and special
// files (sockets, pipes, device nodes) are never followed, archived, deleted
// or counted.
//
// Every removal, rename, directory creation and status query below the job's
// directory is made relative to a directory handle reached from the job's
// directory one component at a time without following links, so a
// directory swapped for a link during the sweep cannot lead it outside. A
// file moved into the archive never replaces one already there: it takes a
// free name beside it.
//
// Threads: sweepRun may be called from any thread and blocks until the sweep
// ends; several sweeps of different jobs may run at once. Raising `stop`
// ends the sweep at its next entry or candidate directory with the stop
// signal's reason.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "corvane/error.h"
#include "corvane/stop.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/sweep_progress.h"
#include "internal/daemon/sweep_recorder.h"
#include "internal/daemon/tally.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

// Sweeps the directory of `spec` once. `log` carries the caller's attributes
// (the job's dir, the run); the sweep's records go through it. The counters
// are kept in `progress` as they change, for readers on other threads.
std::pair<Tally, corvane::Error> sweepRun(const corvane::Stop& stop, const tressle::Logger& log,
                                          const Spec& spec,
                                          std::shared_ptr<sweepProgress> progress = nullptr);

// What one sweep of `spec` would do now, found by the sweep's own decisions
// with every removal and move written down instead of done: nothing on disk
// changes, and what it logs (its walk's decisions and the settings it reads)
// is logged at DUMP, marked `preview`, never at DEBUG or above. A raised
// `stop` cuts it short (CutShort), with what was found so far.
struct Preview {
  sweepRecorder::Kind Deleted;   // files deleted, in the tree or the archive
  sweepRecorder::Kind Capped;    // of those, the ones the size cap deletes
  sweepRecorder::Kind Archived;  // files moved into the archive
  sweepRecorder::Kind ViaArchive;  // of the deleted, those deleted in the archive
  int64_t MovedDeleted = 0;        // of the moved, those deleted there at once
  sweepRecorder::Kind Dirs;      // empty directories removed
  sweepRecorder::Kind Later;     // directories the sweep empties, removed by a later one
  corvane::Duration DeleteAfter{};  // how long those wait, once empty
  sweepRecorder::Kind Passed;    // directories of vantrel's own state, passed over
  sweepRecorder::Kind Jobs;      // other jobs' directories below this one, passed over (as shown)
  vantrel::daemon::Tally Tally;  // the counters the sweep would end with
  bool CutShort = false;
};
corvane::Result<Preview> sweepPreview(const corvane::Stop& stop, const Spec& spec);
// Where a preview of the job of `dir` logs: the job's log, every record at
// DUMP and marked `preview`.
tressle::Logger previewLog(const std::string& dir);
// {"delete": {"count", "bytes", "paths"}, "capped": {...}, "via_archive": {...},
//  "archive": {...}, "moved_deleted": count,
//  "dirs": {"count", "paths"}, "dirs_later": {"count", "paths"},
//  "delete_after": nanoseconds, "passed": {"count", "paths"}, "jobs": {"count",
//  "paths"}, "tally": {...},
//  "cut_short": bool}
nlohmann::ordered_json PreviewToJSON(const Preview& p);

// The job's directory with every symbolic link resolved; fails when it does
// not resolve, cannot be queried or is not a directory. Its DEBUG records go
// to `log`.
corvane::Result<std::string> rootResolve(const std::string& path,
                                         const tressle::Logger& log = tressle::Default());

}  // namespace vantrel::daemon
