// File-system actions of a sweep, confined below the job's directory.
//
// A `beneath` holds an open handle on the job's directory. Every action
// names its entry by a path relative to that directory ('/'-separated, no
// "." or ".." segments) and is made relative to the entry's parent, which is
// reached from the job's directory one component at a time without
// following links. When a directory on the way has been swapped for a link
// (or anything else), the action fails and nothing outside is touched.
//
// Each thread keeps two chains of handles: the parents it used last, with
// their ancestors (the walker hands over the entries of one directory on
// one thread in a row, so siblings share one chain of opens, and the next
// directory reopens only the components that differ). A chain keeps at most
// a few handles open, the deepest ones, so that deep trees swept on many
// threads stay well within the process's limit on open files. A cached
// handle keeps naming the directory it was opened on even when that
// directory is renamed, so it can never be redirected by a link either. A
// level whose handle was closed is reopened from the job's directory, one
// component at a time without following links, and only when it is still
// the same directory (device and inode) as when first opened; otherwise the
// action fails. dropCache() closes the calling thread's handles; the sweep
// calls it on its own thread when it ends, and walker threads close theirs
// when they end.
//
// A handle that follows its directory through a rename would lead actions
// out of the job's directory once the directory is moved out. So at each
// pause in the sweep (a change of stage, a walk of the size cap, the
// deletions after a walk) the sweep calls pause(): a thread's first action
// after it reaches its directories from the job's directory again, one
// component at a time without following links, so a directory moved out
// is no longer reached and a link put in its place is refused.
//
// Threads: every method may be called from any thread at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "corvane/error.h"
#include "corvane/fs.h"

namespace vantrel::daemon {

class beneath {
 public:
  // Opens the directory `root` (already resolved: no link in it).
  static corvane::Result<beneath> open(const std::string& root);

  // Status of the entry, a link reported as a link. `shown` names the entry
  // in error texts.
  corvane::Result<corvane::FileInfo> lstat(std::string_view rel, std::string_view shown) const;
  // Removes the file or link.
  corvane::Error unlink(std::string_view rel, std::string_view shown) const;
  // Removes the empty directory; refuses a link.
  corvane::Error rmdir(std::string_view rel, std::string_view shown) const;
  // Whether the directory holds nothing, reading at most one entry.
  corvane::EmptyAnswer empty(std::string_view rel, std::string_view shown) const;
  // Creates the directory `relDir` with its missing ancestors (mode `perm`
  // before the umask). `shownRoot` is the root's path for error texts.
  corvane::Error mkdirAll(std::string_view relDir, uint32_t perm) const;
  // Moves the file `from` to `to` without ever replacing an entry: when `to`
  // exists, the file takes the first free name "<stem>.<n><ext>" beside it.
  // Returns the relative path the file took.
  corvane::Result<std::string> renameFree(std::string_view from, std::string_view to) const;

  // The path renameFree would move a file to for `to`, read without moving
  // anything: `to`, or the first free numbered name beside it.
  std::string freeName(std::string_view to) const;

  // Closes the calling thread's cached handles.
  static void dropCache();
  // Marks a pause: every thread's cached handles of this directory are
  // opened again from it before their next use.
  void pause() const;

  const std::string& root() const { return root_; }

 private:
  struct state;
  beneath(std::shared_ptr<const state> st, std::string root)
      : st_(std::move(st)), root_(std::move(root)) {}
  // The handle of the directory `relDir` ("" for the root), through the
  // calling thread's cache; valid until the thread's next call, except that
  // the call leaves the handle `keep` (from an earlier call) valid.
  // `create` makes missing directories on the way.
  corvane::Result<const corvane::DirHandle*> dir(std::string_view relDir, bool create,
                                                 uint32_t perm,
                                                 const corvane::DirHandle* keep = nullptr) const;
  std::string shown(std::string_view rel) const;

  std::shared_ptr<const state> st_;
  std::string root_;
};

// The free name number `n` for `name`: "b.txt" -> "b.<n>.txt", "b" -> "b.<n>",
// ".rc" -> ".rc.<n>".
std::string nameNumbered(std::string_view name, int n);

}  // namespace vantrel::daemon
