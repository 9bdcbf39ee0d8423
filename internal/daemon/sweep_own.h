// The directories no sweep cleans: the daemon's own state. A job on a
// directory above them (the user's state directory, a home) would otherwise
// delete the log spool's lock and segments, or the store's database.
//
// Two ways name them:
//   - the entry hands the daemon its own directories before Serve
//     (ownDirsSet: the log spool's), exactly, whatever they hold;
//   - a directory holding the state marker (internal/state_marker.h), which
//     the store writes into its data directory and the daemon into its own,
//     so that another daemon sweeping that tree passes over them too.
// A sweep passes over such a directory like an excluded one (it is not
// entered, nothing in it is seen or counted) and a preview lists it as
// passed over. A job whose directory lies in one, or holds or lies below a
// marker, sweeps nothing.
//
// The directories of the daemon's other jobs are passed over the same way:
// a file belongs to the innermost job whose directory holds it, so a job
// passes over every job's directory below its own (jobDirAdd, jobDirDrop:
// the registry's jobs, as stored), in every walk, and its preview lists
// each as passed over, by the inner job's directory. The set is read once,
// when a sweep begins: a job added or removed during a sweep counts from
// the next one.
//
// Threads: ownDirsSet is called before any sweep begins (and by tests
// between sweeps); ownDirs, jobDirAdd, jobDirDrop, jobDirs and ownState may
// be used from any thread, an ownState being read-only once made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/fs.h"

namespace vantrel::daemon {

void ownDirsSet(std::vector<std::string> dirs);
std::vector<std::string> ownDirs();

// The directories of the jobs the daemon holds; one directory may be added
// more than once (it is then dropped as often).
void jobDirAdd(const std::string& dir);
void jobDirDrop(const std::string& dir);
std::vector<std::string> jobDirs();

// Whether `path` is `dir` or lies below it (both clean and absolute).
bool pathWithin(std::string_view path, std::string_view dir);

// The own directories as one sweep checks them, resolved once at its start
// (a directory that does not exist then is left out), with the directories
// of the jobs `jobs` that lie below the sweep's resolved `root`.
class ownState {
 public:
  static ownState resolve(const std::vector<std::string>& dirs, const std::vector<std::string>& jobs = {},
                          const std::string& root = {});

  // Whether the directory `path` (its status as the walk met it, without
  // following a link) is passed over: nullopt when not, "" for one of the
  // own directories, and for another job's directory that directory in its
  // display form ("~/data/tmp").
  std::optional<std::string> named(const std::string& path, const corvane::FileInfo& info) const;
  // Why nothing under the resolved job directory `root` is swept: the own
  // directory it lies in, or the directory holding a marker that it lies
  // in or is; nullopt when it may be swept.
  std::optional<std::string> rootHeld(const std::string& root) const;

 private:
  struct dir {
    std::string path;  // every link resolved
    uint64_t dev = 0, ino = 0;
    std::string job;  // another job's directory, as shown; "" for the own state
  };
  std::vector<dir> dirs_;
};

}  // namespace vantrel::daemon
