// File-system calls behind one small platform layer.
//
// Two families:
//   - path calls (PathStat, PathLstat, PathResolve, DirRead, ...) that take a
//     whole path and follow the platform's usual rules;
//   - handle calls (DirHandle and the *At functions) that act on one name
//     inside an open directory and never follow a symbolic link in that
//     name. Code that removes, renames or creates entries below a directory
//     it does not trust reaches each parent one component at a time with
//     DirHandle::OpenAt and then acts relative to it, so a directory swapped
//     for a link between a check and an action cannot redirect the action.
//
// Errors read "<op> <path>: <cause>" ("remove /tmp/x/a: permission denied");
// the errno stays readable through corvane::ErrnoOf. On Windows the cause is
// the system's own text and the errno the nearest POSIX number (ENOENT,
// EEXIST, EACCES, EBUSY for a file another program holds open, ...), so
// callers test one set of numbers on both platforms.
//
// Paths are UTF-8 text. On Windows they take either slash and are written
// with backslashes; a root is a drive (C:\ ) or a share (\\server\share\ ).
//
// Every function is safe from any thread; a DirHandle is owned by one thread
// at a time (it may be moved between threads).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"
#include "corvane/timeutil.h"

namespace corvane {

// The platform's path separator, and the handle an open directory holds.
#if defined(_WIN32)
inline constexpr char kPathSeparator = '\\';
using NativeHandle = void*;  // HANDLE
inline constexpr NativeHandle kNoHandle = nullptr;
#else
inline constexpr char kPathSeparator = '/';
using NativeHandle = int;  // file descriptor
inline constexpr NativeHandle kNoHandle = -1;
#endif

// Whether `c` separates path segments: '/' everywhere, '\' on Windows too.
constexpr bool PathIsSeparator(char c) {
  return c == '/' || (kPathSeparator == '\\' && c == '\\');
}

enum class FileKind : uint8_t {
  kOther,    // device, pipe, socket or anything irregular
  kRegular,  // a regular file
  kDir,      // a directory
  kSymlink,  // a symbolic link
};

// The status of one entry.
struct FileInfo {
  std::string name;  // base name of the entry
  FileKind kind = FileKind::kOther;
  int64_t size = 0;   // bytes
  uint32_t mode = 0;  // the platform's mode bits (type and permissions)
  Time mtime;         // last modification
  Time atime;         // last access, as the file system records it
  uint64_t dev = 0;   // device and inode: the entry's identity
  uint64_t ino = 0;   // (on Windows the volume serial number and file index)
  uint64_t nlink = 1; // the names the entry has (hard links)

  bool IsDir() const { return kind == FileKind::kDir; }
  bool IsSymlink() const { return kind == FileKind::kSymlink; }
  bool IsRegular() const { return kind == FileKind::kRegular; }
  // The mode as ten characters, type first: "drwxr-x---", "-rw-r--r--",
  // "Lrwxrwxrwx" (link), "p" pipe, "S" socket, "D" device.
  std::string ModeText() const;
};

// ---- Path calls ------------------------------------------------------------

// Status of `path`, following a final link (stat) or not (lstat).
Result<FileInfo> PathStat(const std::string& path);
Result<FileInfo> PathLstat(const std::string& path);

// `path` with every symbolic link resolved, absolute and clean. On Windows
// junctions are followed too and each part is written as the file system
// stores it (long name, stored letter case), the drive letter upper case.
Result<std::string> PathResolve(const std::string& path);

// `path` made absolute against the working directory (lexically; no links
// are resolved and the path is not cleaned).
Result<std::string> PathAbs(const std::string& path);

// Lexical cleaning in the platform's form: repeated separators collapsed,
// "." segments dropped, "x/.." pairs resolved, no trailing separator (but a
// root keeps its own); an empty path becomes ".". On Windows every slash
// becomes a backslash.
std::string PathClean(std::string_view path);

// The length of the root at the front of `path`: 1 for "/" on POSIX; on
// Windows 3 for "C:\", 2 for "C:", the whole "\\server\share\" of a
// share, 1 for a lone leading separator. 0 for a relative path. A path is a
// root when this is its whole length.
size_t PathRootLength(std::string_view path);

// Whether two matched forms name the same directory: byte for byte where the
// file system honours letter case, ignoring case on Windows.
bool PathSame(std::string_view a, std::string_view b);

// `target` relative to `base`, lexically, both cleaned first. Fails when one
// is absolute and the other is not, or when `base` holds ".." segments that
// cannot be resolved against `target`.
Result<std::string> PathRel(std::string_view base, std::string_view target);

// `a` and `b` joined by one separator and cleaned.
std::string PathJoin(std::string_view a, std::string_view b);

// The last segment of `path` (after the last separator).
std::string_view PathBase(std::string_view path);

// ---- Open directories --------------------------------------------------------

// An open directory, closed when the handle is destroyed.
class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&& o) noexcept : h_(o.h_) { o.h_ = kNoHandle; }
  DirHandle& operator=(DirHandle&& o) noexcept;
  DirHandle(const DirHandle&) = delete;
  DirHandle& operator=(const DirHandle&) = delete;
  ~DirHandle();

  // Opens the directory at `path` (following links in it).
  static Result<DirHandle> Open(const std::string& path);
  // Opens the directory `name` inside this one; fails when `name` is a link
  // ("too many levels of symbolic links") or not a directory. `name` must be
  // one component.
  Result<DirHandle> OpenAt(std::string_view name) const;

  bool valid() const { return h_ != kNoHandle; }
  // The platform's handle: a descriptor on POSIX, a HANDLE on Windows.
  NativeHandle native() const { return h_; }
  // Status of the open directory itself.
  Result<FileInfo> Stat() const;

 private:
  explicit DirHandle(NativeHandle h) : h_(h) {}
  NativeHandle h_ = kNoHandle;
};

// Each call below acts on the single component `name` inside `dir`, without
// following a link in `name`. `shown` is the path used in error texts.

// Status of `name` (a link is reported as a link).
Result<FileInfo> StatAt(const DirHandle& dir, std::string_view name, std::string_view shown);
// Removes the file (or link) `name`; refuses a directory.
Error UnlinkAt(const DirHandle& dir, std::string_view name, std::string_view shown);
// Removes the empty directory `name`; refuses a link.
Error RmdirAt(const DirHandle& dir, std::string_view name, std::string_view shown);
// Creates the directory `name` with `perm` (before the umask). An existing
// entry of that name gives an error whose errno is EEXIST.
Error MkdirAt(const DirHandle& dir, std::string_view name, uint32_t perm, std::string_view shown);
// Renames `from` in `fromDir` to `to` in `toDir`, refusing to replace an
// existing `to` (errno EEXIST). Never copies: a move the file system refuses
// (another device) fails. Where the file system cannot rename without
// replacing, a file is moved by a hard link (which never replaces) and the
// removal of the old name. The error names both paths.
Error RenameNoReplaceAt(const DirHandle& fromDir, std::string_view from, const DirHandle& toDir,
                        std::string_view to, std::string_view fromShown, std::string_view toShown);
// Whether the directory `name` holds nothing, decided by reading at most one
// entry. `read` receives the number of names read (0 or 1).
struct EmptyAnswer {
  bool opened = false;  // false: `err` is the open's error
  bool empty = false;   // opened, read to the end, and no name found
  int read = 0;
  Error err;  // the open's or the read's error
};
EmptyAnswer DirEmptyAt(const DirHandle& dir, std::string_view name, std::string_view shown);

// ---- Listing -----------------------------------------------------------------

// One listed name with the type the listing reports (kOther when the listing
// reports an irregular type; kRegular also when it reports nothing, see
// `typed`).
struct DirEntryName {
  FileKind kind = FileKind::kRegular;
  bool typed = true;  // false when the listing gave no type (query the entry)
};

// Reads every entry of the directory `path` except "." and "..", in the
// order the file system lists them (with `noFollow`, a final link in `path`
// is refused instead of followed), appending names to `names` (each
// followed by a NUL) and kinds to `kinds`. A failure to open is returned; a
// failure while reading is dropped and the names read so far are kept.
// The buffers are reused by the caller, so listing allocates nothing once
// they have grown.
Error DirRead(const std::string& path, bool noFollow, std::string& names,
              std::vector<DirEntryName>& kinds);

// The number of processors this process may run on at once (at least 1).
int ProcessorsUsable();

// Raises this process's soft limit on open files to its hard limit, so that
// sweeps of deep trees on many threads, the panel's server and the store
// client do not run out of handles under the usual soft limit of 1024.
// Gives the soft limit in force afterwards. Call it once at start, before
// other threads open files.
Result<uint64_t> FileLimitRaise();

}  // namespace corvane
