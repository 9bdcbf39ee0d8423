// Parallel directory walker.
//
// Walk visits every entry below one or more roots and hands each to a
// visitor, on several worker threads that share the directories still to be
// read by work stealing: each worker keeps its own last-in-first-out queue
// (so it stays depth first in its part of the tree) and, when that runs dry,
// steals the oldest half of another worker's queue (the largest unexplored
// subtrees). With one worker the walk is strictly depth first in listing
// order.
//
// The visitor is called from up to `Threads` workers at once, never twice at
// once from the same worker; whatever it shares must be guarded by the
// caller. The Entry it receives, and the text its Path views, are valid only
// during the call: a visitor that keeps a path copies it.
//
// Walk returns only after every worker has ended. Problems with entries
// reach the visitor as Entry::Err; Walk itself reports no error for them.
// It fails only when a worker thread cannot be started ("start walker
// thread 3 of 4: resource temporarily unavailable"): the workers already
// running then quit as after a Quit, and the walk is left unfinished.
//
// Ignore files, glob sets and file-type sets are not part of this build:
// every entry is kept unless Hidden, MaxDepth or MaxFileSize say otherwise.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"

namespace frandle::walk {

enum class FileType : uint8_t {
  Other = 0,    // device, pipe, socket; also a root that could not be examined
  File = 1,     // regular file
  Dir = 2,      // directory
  Symlink = 3,  // symbolic link
};

enum class WalkState : uint8_t {
  Continue = 0,  // go on; a directory is descended into
  Skip = 1,      // a directory is not descended into; otherwise as Continue
  Quit = 2,      // stop the whole walk as soon as possible
};

struct Entry {
  std::string_view Path;  // root-relative as given: root + "/" + names
  FileType Type = FileType::Other;
  int Depth = 0;          // 0 for a root, 1 for its entries, ...
  corvane::Error Err;     // set when the entry could not be examined or read
};

enum class SortKind : uint8_t {
  None = 0,      // listing order, in parallel
  Path = 1,      // files by path, segment by segment, bytewise
  Modified = 2,  // files by modification time
  Created = 3,   // files by creation time (not recorded here: no time)
};

struct SortConfig {
  SortKind Kind = SortKind::None;
  bool Reverse = false;
};

struct Options {
  bool Hidden = false;  // visit names beginning with "."
  // Ignore-file switches; ignore files are never read by this build, so
  // these only document the caller's intent.
  bool NoIgnoreDot = false;
  bool NoIgnoreExclude = false;
  bool NoIgnoreParent = false;
  bool NoIgnoreVcs = false;
  bool FollowSymlinks = false;  // descend through links to directories
  bool OneFileSystem = false;   // do not read directories on another device
  int64_t MaxFileSize = 0;      // above zero: larger files are not visited
  std::optional<int> MaxDepth;  // entries deeper than this are not visited
  int Threads = 0;              // zero or below: automatic, at most 12
  SortConfig Sort;
};

using Visitor = std::function<WalkState(Entry&)>;

// The number of workers a walk with `threads` uses when unsorted.
int WorkerCount(int threads);

// Walks `roots` and calls `visitor` for every entry. See the header comment.
corvane::Error Walk(const std::vector<std::string>& roots, const Visitor& visitor,
                    const Options& options);

}  // namespace frandle::walk
