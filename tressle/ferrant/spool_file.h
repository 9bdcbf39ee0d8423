// The operating system's side of the log spool: the few file calls it makes,
// so that spool.cpp holds the spool's logic alone and each platform gives
// these calls in a file of its own (spool_file_posix.cpp, ...).
//
// Errors carry the system's text for the failure alone (on POSIX its errno,
// readable through corvane::ErrnoOf); the spool adds what it was doing and
// the path.
//
// Every function is safe from any thread. A handle is owned by one holder,
// which closes it; a handle may be used by several threads at once only as
// the spool does: writes from one thread while another syncs a duplicate.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"

namespace tressle::ferrant::spoolfile {

// An open file or directory: a descriptor on POSIX, a HANDLE on Windows.
using handle = std::intptr_t;
inline constexpr handle kNone = -1;

// Makes `dir` with its parents when missing, and leaves it (made or found)
// readable and writable by its owner alone.
corvane::Error makeDirs(const std::string& dir);

// Opens the directory `dir`, for syncDir and removeIn. Closed with close.
corvane::Result<handle> openDir(const std::string& dir);

// Makes the names created and removed in the open directory durable. Does
// nothing where the system keeps them without being asked.
corvane::Error syncDir(handle dir);

// Creates `path` when missing and takes an exclusive lock on it without
// waiting; the lock is held until the handle is closed, and goes with the
// process. When another process holds it, fails with `heldElsewhere` set.
corvane::Result<handle> lockFile(const std::string& path, bool& heldElsewhere);

// Creates the new file `path` (failing when it exists), owner-only, open
// for appending and for reading (readAt).
corvane::Result<handle> createAppend(const std::string& path);

// Bytes [off, off+n) of the open file `f`; fewer when it ends sooner. Reads
// a file that was removed while open, too.
corvane::Result<std::string> readAt(handle f, uint64_t off, size_t n);

// Writes all of `data` at the file's end, going on after interruptions and
// short writes. On failure part of it may have been written: sizeOf tells.
corvane::Error writeAll(handle f, std::string_view data);

// Cuts the open file `f`, whose path is `path`, back to `size` bytes.
corvane::Error truncate(handle f, const std::string& path, uint64_t size);

// Whether the open file still has a name: false once it was removed (with
// its directory, say) while open, when what is written to it is lost.
corvane::Result<bool> linked(handle f);

// The size of the open file.
corvane::Result<uint64_t> sizeOf(handle f);

// Flushes what was written to the file to the disk (its data, and its
// metadata as far as reading the data back needs).
corvane::Error syncData(handle f);

// A second handle on the same open file, closed on its own: lets one
// thread flush a file another one goes on writing.
corvane::Result<handle> duplicate(handle f);

// Closes a handle from any of the calls above; kNone is ignored.
void close(handle h);

// The size of the file at `path`.
corvane::Result<uint64_t> fileSize(const std::string& path);

// Bytes [off, off+n) of the file `path`; fewer when it ends sooner.
corvane::Result<std::string> readRange(const std::string& path, uint64_t off, size_t n);

// Writes `text` at the start of the file `path`, created owner-only when
// missing. Not flushed. Callers keep the text's length fixed, so nothing of
// an earlier, longer text remains.
corvane::Error overwrite(const std::string& path, std::string_view text);

// The names in the directory `dir`, "." and ".." left out, in no order.
corvane::Error listNames(const std::string& dir, std::vector<std::string>& names);

// Removes the file `name` (one component) from the open directory `dir`,
// whose path is `dirPath`. A link named `name` is removed itself, never
// what it points to. A missing file is no error.
corvane::Error removeIn(handle dir, const std::string& dirPath, std::string_view name);

// Whether the error says that the file or directory does not exist.
bool missing(const corvane::Error& err);

// A test seam: the failures of the system (a full disk, no descriptors
// left, an I/O error) made on cue. While a function is set, each call
// above that names an `op` first asks it, with the path it works on (empty
// for a call on a handle), and fails with the error it answers, as the
// system would have, before doing anything; none lets the call run. No
// function is set outside tests. Any thread; the function may be called
// from several at once.
enum class op { makeDirs, openDir, lock, create, write, truncate, read, overwrite, list, remove };
using faultFn = std::function<corvane::Error(op, std::string_view path)>;
void faultsSet(faultFn fn);
// The error a call of `o` on `path` fails with now, or none.
corvane::Error faultOf(op o, std::string_view path);

}  // namespace tressle::ferrant::spoolfile
