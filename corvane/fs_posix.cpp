// POSIX implementation of the file-system layer.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "corvane/fs.h"

namespace corvane {
namespace {

// Wraps POSIX calls so that callers get results, listings and errors in the layer's own types.
// Path calls take a whole path, while handle calls act on one name inside a directory already open
// as a DirHandle, so the parent path is not walked again. Names for handle calls pass through
// component() first, and errors carry the `shown` text in place of the bare name. Stat results
// meet in infoOf(), and listings collect through addName(). A DirHandle owns its descriptor; two
// process-wide queries, on processors and open files, close the file.
Error opError(std::string_view op, std::string_view path, int e) {
  return Error::Wrapf(ErrnoError(e), "{} {}", op, path);
}

FileKind kindOf(mode_t m) {
  if (S_ISREG(m)) return FileKind::kRegular;
  if (S_ISDIR(m)) return FileKind::kDir;
  if (S_ISLNK(m)) return FileKind::kSymlink;
  return FileKind::kOther;
}

// `name` is stored as given, since a stat record holds none. The mode keeps its file-type bits
// beside the permissions, so a regular file with 0640 is stored as 0100640.
FileInfo infoOf(const struct stat& st, std::string_view name) {
  FileInfo fi;
  fi.name.assign(name);
  fi.kind = kindOf(st.st_mode);
  fi.size = static_cast<int64_t>(st.st_size);
  fi.mode = static_cast<uint32_t>(st.st_mode);
  fi.mtime = Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  fi.atime = Time::FromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
  fi.dev = static_cast<uint64_t>(st.st_dev);
  fi.ino = static_cast<uint64_t>(st.st_ino);
  fi.nlink = static_cast<uint64_t>(st.st_nlink);
  return fi;
}

// A NUL-terminated copy of one component; refuses empty names and names
// holding a separator, so a handle call never walks more than one step.
Result<std::string> component(std::string_view name, std::string_view shown) {
  // An embedded NUL would cut the name short at the system call: "a\0b" would act on "a". The dot
  // names hold no separator, yet ".." would still leave the directory.
  if (name.empty() || name == "." || name == ".." ||
      name.find(kPathSeparator) != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(opError("open", shown, EINVAL));
  }
  return std::string(name);
}

}  // namespace

Result<FileInfo> PathStat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(opError("stat", path, errno));
  return infoOf(st, PathBase(path));
}

Result<FileInfo> PathLstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(opError("lstat", path, errno));
  return infoOf(st, PathBase(path));
}

Result<std::string> PathResolve(const std::string& path) {
  // With a null buffer realpath allocates the result, which is why it is freed after the copy. An
  // empty path means the working directory.
  char* r = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
  if (r == nullptr) return Fail(opError("lstat", path, errno));
  std::string out(r);
  std::free(r);
  return out;
}

// Joins text only: links, "." and ".." in `path` stay as they are, and the entry need not exist.
// An empty path gives the working directory.
Result<std::string> PathAbs(const std::string& path) {
  if (!path.empty() && path[0] == kPathSeparator) return path;
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return Fail(opError("getwd", path, errno));
  std::string out(buf);
  if (path.empty()) return out;
  // At the root getcwd already ends in a separator: "/" and "a" give "/a", while "/home" and "a"
  // need one added to give "/home/a".
  if (out.back() != kPathSeparator) out.push_back(kPathSeparator);
  out.append(path);
  return out;
}

size_t PathRootLength(std::string_view path) {
  return !path.empty() && path[0] == kPathSeparator ? 1 : 0;
}

// Names are compared as stored: the file systems here honour letter case.
bool PathSame(std::string_view a, std::string_view b) { return a == b; }

// ---- DirHandle ---------------------------------------------------------------

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (h_ >= 0) ::close(h_);
    h_ = o.h_;
    // Ownership moves with the descriptor; without this reset both destructors would close the
    // same number, which might by then belong to another file.
    o.h_ = -1;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (h_ >= 0) ::close(h_);
}

Result<DirHandle> DirHandle::Open(const std::string& path) {
  // A link as the last part is followed here, unlike in OpenAt. O_DIRECTORY makes the open fail on
  // anything but a directory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(opError("open", path, errno));
  return DirHandle(fd);
}

Result<DirHandle> DirHandle::OpenAt(std::string_view name) const {
  auto c = component(name, name);
  if (!c) return Fail(c.error());
  const int fd = ::openat(h_, c->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(opError("open", name, errno));
  return DirHandle(fd);
}

Result<FileInfo> DirHandle::Stat() const {
  struct stat st;
  if (::fstat(h_, &st) != 0) return Fail(opError("stat", "", errno));
  return infoOf(st, "");
}

Result<FileInfo> StatAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  auto c = component(name, shown);
  if (!c) return Fail(c.error());
  struct stat st;
  if (::fstatat(dir.native(), c->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(opError("lstat", shown, errno));
  }
  return infoOf(st, name);
}

Error UnlinkAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  auto c = component(name, shown);
  if (!c) return c.error();
  // Without AT_REMOVEDIR a directory is refused, and a symbolic link is removed itself, not its
  // target.
  if (::unlinkat(dir.native(), c->c_str(), 0) != 0) return opError("remove", shown, errno);
  return {};
}

Error RmdirAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  auto c = component(name, shown);
  if (!c) return c.error();
  // AT_REMOVEDIR takes only an empty directory; a link to a directory is refused.
  if (::unlinkat(dir.native(), c->c_str(), AT_REMOVEDIR) != 0) return opError("remove", shown, errno);
  return {};
}

Error MkdirAt(const DirHandle& dir, std::string_view name, uint32_t perm, std::string_view shown) {
  auto c = component(name, shown);
  if (!c) return c.error();
  // The process umask still applies: 0777 under umask 022 makes 0755. A name that exists already
  // is an error.
  if (::mkdirat(dir.native(), c->c_str(), static_cast<mode_t>(perm)) != 0) {
    return opError("mkdir", shown, errno);
  }
  return {};
}

Error RenameNoReplaceAt(const DirHandle& fromDir, std::string_view from, const DirHandle& toDir,
                        std::string_view to, std::string_view fromShown, std::string_view toShown) {
  auto f = component(from, fromShown);
  if (!f) return f.error();
  auto t = component(to, toShown);
  if (!t) return t.error();
  if (::renameat2(fromDir.native(), f->c_str(), toDir.native(), t->c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // No replace-refusing rename here: a hard link never replaces either.
    if (::linkat(fromDir.native(), f->c_str(), toDir.native(), t->c_str(), 0) == 0) {
      if (::unlinkat(fromDir.native(), f->c_str(), 0) == 0) return {};
      // Saved before the new link is taken back, since that call may overwrite errno. The rollback
      // leaves the entry under its old name alone.
      e = errno;
      ::unlinkat(toDir.native(), t->c_str(), 0);
    } else {
      e = errno;
    }
  }
  return Error::Wrapf(ErrnoError(e), "rename {} {}", fromShown, toShown);
}

EmptyAnswer DirEmptyAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  EmptyAnswer a;
  auto c = component(name, shown);
  if (!c) {
    a.err = c.error();
    return a;
  }
  const int fd = ::openat(dir.native(), c->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    a.err = opError("open", shown, errno);
    return a;
  }
  // On success the stream owns the descriptor and closedir closes both; on failure the descriptor
  // is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    a.err = opError("open", shown, errno);
    ::close(fd);
    return a;
  }
  a.opened = true;
  for (;;) {
    // readdir returns null both at the end and on an error, and leaves errno alone at the end.
    // Clearing it before each call tells the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) a.err = opError("readdirent", shown, errno);
      break;
    }
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // One real entry settles the answer, so `read` stops at 1 however full the directory is.
    a.read = 1;
    break;
  }
  ::closedir(d);
  // A failed read is not taken for an empty directory: `empty` needs both no entry seen and no
  // error.
  a.empty = a.read == 0 && a.err.ok();
  return a;
}

namespace {

// Keeps the two outputs in step: the nth kind belongs to the nth NUL-terminated name. Entries "f"
// and "l" give the bytes "f\0l\0" and two kinds.
void addName(const char* n, unsigned char type, std::string& names,
             std::vector<DirEntryName>& kinds) {
  // Drops only "." and ".."; names such as ".x" or "..a" fail the NUL tests and are kept.
  if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) return;
  DirEntryName k;
  switch (type) {
    case DT_REG: k.kind = FileKind::kRegular; break;
    case DT_DIR: k.kind = FileKind::kDir; break;
    case DT_LNK: k.kind = FileKind::kSymlink; break;
    // Some file systems report no type in the listing; the caller must then stat the entry to
    // learn its kind.
    case DT_UNKNOWN: k.typed = false; break;
    default: k.kind = FileKind::kOther; break;
  }
  names.append(n);
  names.push_back('\0');
  kinds.push_back(k);
}

}  // namespace

// Appends to `names` and `kinds` without clearing them, so a caller reusing them clears both
// first. Failure to open is returned as an error.
Error DirRead(const std::string& path, bool noFollow, std::string& names,
              std::vector<DirEntryName>& kinds) {
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_DIRECTORY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) return opError("open", path, errno);
#if defined(__linux__)
  // Straight from the kernel's listing: no stream to set up per directory.
  // The kernel's record: inode (8 bytes), offset (8), record length (2),
  // type (1), then the NUL-terminated name.
  constexpr size_t kReclenAt = 16, kTypeAt = 18, kNameAt = 19;
  // One buffer per thread, reused by later calls. A directory too large for it arrives over
  // several rounds of the outer loop.
  thread_local std::vector<char> buf(64 * 1024);
  for (;;) {
    const long n = ::syscall(SYS_getdents64, fd, buf.data(), buf.size());
    if (n <= 0) break;  // end, or a read error: keep what was read
    for (long off = 0; off < n;) {
      const char* rec = buf.data() + off;
      unsigned short reclen;
      // Copied bytewise because the buffer is plain char storage, not an object of the record's
      // type.
      std::memcpy(&reclen, rec + kReclenAt, sizeof reclen);
      addName(rec + kNameAt, static_cast<unsigned char>(rec[kTypeAt]), names, kinds);
      // Records vary in length and are padded, so only the stored length finds the next one: name
      // "f" ends at byte 21, but its record takes 24.
      off += reclen;
    }
  }
  ::close(fd);
#else
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // Saved before close, which may change errno.
    const int e = errno;
    ::close(fd);
    return opError("open", path, e);
  }
  for (;;) {
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) break;  // end, or a read error: keep what was read
    addName(e->d_name, e->d_type, names, kinds);
  }
  ::closedir(d);
#endif
  return {};
}

int ProcessorsUsable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Counts the processors this thread may run on, which can be fewer than the machine has. The
  // call fails if the kernel's mask does not fit `set`, and the count below then serves.
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const unsigned h = std::thread::hardware_concurrency();
  // hardware_concurrency may answer 0 for unknown; the result is kept at 1 or more.
  return h > 0 ? static_cast<int>(h) : 1;
}

// Returns the soft limit in force afterwards, whether or not it had to change.
Result<uint64_t> FileLimitRaise() {
  struct rlimit lim;
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return Fail(Error::Wrap(ErrnoError(errno), "read the limit on open files"));
  }
  // An unlimited hard limit cannot be the soft limit of open files: take a
  // million, far beyond anything this program opens.
  constexpr rlim_t kUnlimitedTarget = 1 << 20;
  struct rlimit want = lim;
  // Only the soft limit changes; the hard one is carried over in `want`. Soft 1024 with hard 4096
  // asks for 4096; with an unlimited hard limit it asks for 1048576.
  want.rlim_cur = lim.rlim_max == RLIM_INFINITY ? kUnlimitedTarget : lim.rlim_max;
  // Also keeps a soft limit already above the million target from being lowered.
  if (want.rlim_cur <= lim.rlim_cur) return static_cast<uint64_t>(lim.rlim_cur);
  if (::setrlimit(RLIMIT_NOFILE, &want) != 0) {
    return Fail(Error::Wrapf(ErrnoError(errno), "raise the limit on open files from {} to {}",
                             static_cast<uint64_t>(lim.rlim_cur), static_cast<uint64_t>(want.rlim_cur)));
  }
  return static_cast<uint64_t>(want.rlim_cur);
}

}  // namespace corvane
