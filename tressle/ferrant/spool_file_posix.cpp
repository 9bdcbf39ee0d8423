/*
 * Wraps POSIX file calls on descriptors carried as handles and turns a failed call into an error
 * made from errno. The operations that have an op ask faultOf before anything else, so a failure
 * made on cue leaves the file system untouched. Transfers loop until all bytes are moved, going on
 * after EINTR and short counts. Nothing is remembered between calls: a returned handle is the only
 * state, and its holder ends it with close.
 */
#include "tressle/ferrant/spool_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tressle::ferrant::spoolfile {

namespace {

// Must run right after the failed call, since a later call such as ::close may change errno.
corvane::Error lastError() { return corvane::ErrnoError(errno); }

int fdOf(handle h) { return static_cast<int>(h); }

}  // namespace

corvane::Error makeDirs(const std::string& dir) {
  if (corvane::Error e = faultOf(op::makeDirs, dir)) return e;
  // Each missing parent in turn, so that a parent made by another process
  // meanwhile is no failure.
  for (size_t i = 1; i <= dir.size(); ++i) {
    // For "/a/b" the prefixes tried are "/a" and then "/a/b"; starting at 1 keeps the empty string
    // before the leading slash out.
    if (i < dir.size() && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return lastError();
  }
  // mkdir answers EEXIST for a plain file too, so only this check tells a usable directory from a
  // file of that name. stat follows links, so a link to a directory passes.
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return lastError();
  if (!S_ISDIR(st.st_mode)) return corvane::ErrnoError(ENOTDIR);
  (void)::chmod(dir.c_str(), 0700);
  return {};
}

corvane::Result<handle> openDir(const std::string& dir) {
  if (corvane::Error e = faultOf(op::openDir, dir)) return corvane::Fail(e);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return corvane::Fail(lastError());
  return handle{fd};
}

corvane::Error syncDir(handle dir) {
  if (::fsync(fdOf(dir)) != 0) return lastError();
  return {};
}

corvane::Result<handle> lockFile(const std::string& path, bool& heldElsewhere) {
  heldElsewhere = false;
  if (corvane::Error e = faultOf(op::lock, path)) return corvane::Fail(e);
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return corvane::Fail(lastError());
  // The lock belongs to this opening of the file, so a second lockFile on the same path is refused
  // even within one process.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved before ::close, which may overwrite errno.
    const int e = errno;
    ::close(fd);
    heldElsewhere = e == EWOULDBLOCK;
    return corvane::Fail(corvane::ErrnoError(e));
  }
  return handle{fd};
}

corvane::Result<handle> createAppend(const std::string& path) {
  if (corvane::Error e = faultOf(op::create, path)) return corvane::Fail(e);
  // O_APPEND moves each write to the current end, so after truncate the next write starts at the
  // cut without a seek.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return corvane::Fail(lastError());
  return handle{fd};
}

// The fault check passes an empty path, so a rule that matches on part of a path does not reach
// this call.
corvane::Error writeAll(handle f, std::string_view data) {
  if (corvane::Error e = faultOf(op::write, {})) return e;
  while (!data.empty()) {
    const ssize_t n = ::write(fdOf(f), data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return lastError();
    // Drops what was taken: if 4 of 10 bytes were written, the next round offers the remaining 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

corvane::Error truncate(handle f, const std::string& path, uint64_t size) {
  if (corvane::Error e = faultOf(op::truncate, path)) return e;
  while (::ftruncate(fdOf(f), static_cast<off_t>(size)) != 0) {
    if (errno != EINTR) return lastError();
  }
  return {};
}

corvane::Result<bool> linked(handle f) {
  struct stat st{};
  if (::fstat(fdOf(f), &st) != 0) return corvane::Fail(lastError());
  // An unlinked file lives on while a descriptor is open, with a link count of 0.
  return st.st_nlink > 0;
}

corvane::Result<uint64_t> sizeOf(handle f) {
  struct stat st{};
  if (::fstat(fdOf(f), &st) != 0) return corvane::Fail(lastError());
  return static_cast<uint64_t>(st.st_size);
}

corvane::Error syncData(handle f) {
  if (::fdatasync(fdOf(f)) != 0) return lastError();
  return {};
}

corvane::Result<handle> duplicate(handle f) {
  // A plain dup would leave close-on-exec off on the new descriptor.
  const int fd = ::fcntl(fdOf(f), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return corvane::Fail(lastError());
  return handle{fd};
}

void close(handle h) {
  if (h != kNone) ::close(fdOf(h));
}

corvane::Result<uint64_t> fileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return corvane::Fail(lastError());
  return static_cast<uint64_t>(st.st_size);
}

corvane::Result<std::string> readAt(handle f, uint64_t off, size_t n) {
  if (corvane::Error e = faultOf(op::read, {})) return corvane::Fail(e);
  std::string buf(n, '\0');
  size_t got = 0;
  // With 10 bytes in the file, off 6 and n 8, the first pread gives 4 and the next gives 0, so 4
  // bytes are returned. An offset past the end gives an empty string, not an error.
  while (got < n) {
    const ssize_t r = ::pread(fdOf(f), buf.data() + got, n - got, static_cast<off_t>(off + got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return corvane::Fail(lastError());
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  return buf;
}

corvane::Result<std::string> readRange(const std::string& path, uint64_t off, size_t n) {
  if (corvane::Error e = faultOf(op::read, path)) return corvane::Fail(e);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return corvane::Fail(lastError());
  // readAt asks faultOf again, this time with an empty path.
  auto r = readAt(fd, off, n);
  ::close(fd);
  return r;
}

corvane::Error overwrite(const std::string& path, std::string_view text) {
  if (corvane::Error e = faultOf(op::overwrite, path)) return e;
  // Without O_TRUNC the file is never empty in between, but a 4-byte text over a 10-byte file
  // leaves the last 6 bytes in place.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return lastError();
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return corvane::ErrnoError(e);
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return {};
}

corvane::Error listNames(const std::string& dir, std::vector<std::string>& names) {
  if (corvane::Error e = faultOf(op::list, dir)) return e;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return lastError();
  while (const dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    // Appends to whatever the caller's vector already holds.
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  return {};
}

corvane::Error removeIn(handle dir, const std::string& dirPath, std::string_view name) {
  const std::string n(name);
  if (corvane::Error e = faultOf(op::remove, dirPath + "/" + n)) return e;
  // The name is resolved against the open directory, so dirPath serves the fault check alone.
  // ENOENT counts as success, which lets a removal be repeated.
  if (::unlinkat(fdOf(dir), n.c_str(), 0) != 0 && errno != ENOENT) return lastError();
  return {};
}

}  // namespace tressle::ferrant::spoolfile
