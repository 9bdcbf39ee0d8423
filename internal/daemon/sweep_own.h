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
// Threads: ownDirsSet is called before any sweep begins (and by tests
// between sweeps); ownDirs and ownState may be used from any thread, an
// ownState being read-only once made.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/fs.h"

namespace vantrel::daemon {

void ownDirsSet(std::vector<std::string> dirs);
std::vector<std::string> ownDirs();

// The own directories as one sweep checks them, resolved once at its start
// (a directory that does not exist then is left out).
class ownState {
 public:
  static ownState resolve(const std::vector<std::string>& dirs);

  // Whether the directory `path` (its status as the walk met it, without
  // following a link) is one of the own directories.
  bool named(const std::string& path, const corvane::FileInfo& info) const;
  // Why nothing under the resolved job directory `root` is swept: the own
  // directory it lies in, or the directory holding a marker that it lies
  // in or is; nullopt when it may be swept.
  std::optional<std::string> rootHeld(const std::string& root) const;

 private:
  struct dir {
    std::string path;  // every link resolved
    uint64_t dev = 0, ino = 0;
  };
  std::vector<dir> dirs_;
};

}  // namespace vantrel::daemon
