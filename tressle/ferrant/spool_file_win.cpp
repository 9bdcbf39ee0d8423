// The log spool's file calls on Windows: UTF-16 paths, files opened for
// appending only, a byte-range lock on the lock file, and the directory
// listed with FindFirstFileW.
//
// Files are opened sharing reading, writing and deletion, so that one
// process's flusher, its reader and the removal of a sent segment never
// refuse one another. The directory's names are durable once its files are
// flushed (NTFS journals them), so syncDir has nothing to do.
#include "tressle/ferrant/spool_file.h"

#include <windows.h>

#include <algorithm>

#include "corvane/wide_win.h"

namespace tressle::ferrant::spoolfile {

namespace {

// Windows checks sharing in both directions: a new open must allow the access that existing
// handles have, and they must allow its own. The second handle truncate opens for writing depends
// on this while the appending handle is still open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Has to be read before another system call, CloseHandle included, can replace the thread's last
// error.
corvane::Error lastError() { return corvane::WinError(GetLastError()); }

// INVALID_HANDLE_VALUE is -1 as an integer, the same as kNone, so the two conventions for "no
// handle" agree.
HANDLE handleOf(handle h) { return reinterpret_cast<HANDLE>(h); }
handle handleFrom(HANDLE h) { return reinterpret_cast<handle>(h); }

corvane::Result<std::wstring> wide(const std::string& path) { return corvane::Widen(path); }

// Opens `path` with the access and disposition given; no handle is
// inherited by a program the process starts.
corvane::Result<HANDLE> open(const std::string& path, DWORD access, DWORD disposition, DWORD flags = 0) {
  auto w = wide(path);
  if (!w) return corvane::Fail(w.error());
  const HANDLE h = CreateFileW(w->c_str(), access, kShareAll, nullptr, disposition,
                               FILE_ATTRIBUTE_NORMAL | flags, nullptr);
  // CreateFileW reports failure with INVALID_HANDLE_VALUE, so a test against null would miss it.
  if (h == INVALID_HANDLE_VALUE) return corvane::Fail(lastError());
  return h;
}

}  // namespace

corvane::Error makeDirs(const std::string& dir) {
  // Each missing parent in turn, so that a parent made by another process
  // meanwhile is no failure. A drive's root ("C:\") and a share's name are
  // not made.
  if (corvane::Error e = faultOf(op::makeDirs, dir)) return e;
  // For "C:\a\b" the prefixes reached are "C:", which is skipped below, then "C:\a" and "C:\a\b".
  // Either slash ends a component.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '\\' && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (part.size() <= 3 && part.size() >= 2 && part[1] == ':') continue;
    auto w = wide(part);
    if (!w) return w.error();
    if (!CreateDirectoryW(w->c_str(), nullptr)) {
      const DWORD e = GetLastError();
      // Access may be denied on a parent that exists but is not ours to write in, so this is not
      // yet a failure. If the directory really could not be made, the attribute check after the
      // loop reports it.
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return corvane::WinError(e);
    }
  }
  auto w = wide(dir);
  if (!w) return w.error();
  // ERROR_ALREADY_EXISTS is also the answer when a plain file has the name, so the type is checked
  // here.
  const DWORD attrs = GetFileAttributesW(w->c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return lastError();
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return corvane::WinError(ERROR_DIRECTORY);
  return {};
}

corvane::Result<handle> openDir(const std::string& dir) {
  if (corvane::Error e = faultOf(op::openDir, dir)) return corvane::Fail(e);
  // CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS. The handle still has to be
  // closed, though syncDir and removeIn make no use of it here.
  auto h = open(dir, FILE_LIST_DIRECTORY, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h) return corvane::Fail(h.error());
  return handleFrom(*h);
}

corvane::Error syncDir(handle) { return {}; }

corvane::Result<handle> lockFile(const std::string& path, bool& heldElsewhere) {
  heldElsewhere = false;
  if (corvane::Error e = faultOf(op::lock, path)) return corvane::Fail(e);
  // OPEN_ALWAYS creates the file when missing and keeps an existing one as it is.
  auto h = open(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS);
  if (!h) return corvane::Fail(h.error());
  // Zeroed, it places the lock at offset 0, and the lock covers one byte. Windows allows a lock
  // beyond the end of a file, so an empty lock file works.
  OVERLAPPED at{};
  if (!LockFileEx(*h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Saved before CloseHandle, because both heldElsewhere and the returned error are taken from
    // it.
    const DWORD e = GetLastError();
    CloseHandle(*h);
    heldElsewhere = e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING;
    return corvane::Fail(corvane::WinError(e));
  }
  return handleFrom(*h);
}

// CREATE_NEW refuses an existing file. Reading data is needed by readAt, and reading attributes by
// linked and sizeOf, so narrowing the access asked for here breaks those calls on the handle.
corvane::Result<handle> createAppend(const std::string& path) {
  if (corvane::Error e = faultOf(op::create, path)) return corvane::Fail(e);
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
  // wherever a read (readAt) left the file's position.
  auto h = open(path, FILE_APPEND_DATA | FILE_READ_DATA | SYNCHRONIZE | FILE_READ_ATTRIBUTES, CREATE_NEW);
  if (!h) return corvane::Fail(h.error());
  return handleFrom(*h);
}

corvane::Error writeAll(handle f, std::string_view data) {
  if (corvane::Error e = faultOf(op::write, {})) return e;
  while (!data.empty()) {
    // WriteFile takes a 32-bit count. Uncapped, exactly 4 GiB would be cast to 0 and the loop
    // would make no progress; capped, it goes out as four writes of 1 GiB.
    const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD done = 0;
    if (!WriteFile(handleOf(f), data.data(), want, &done, nullptr)) return lastError();
    data.remove_prefix(done);
  }
  return {};
}

corvane::Error truncate(handle f, const std::string& path, uint64_t size) {
  (void)f;
  if (corvane::Error e = faultOf(op::truncate, path)) return e;
  // The segment's own handle appends only: the cut goes through one that
  // may write.
  auto h = open(path, GENERIC_WRITE, OPEN_EXISTING);
  // The file is found by its path, so one that no longer has that name fails here even while `f`
  // is open.
  if (!h) return h.error();
  FILE_END_OF_FILE_INFO end{};
  // Sets the end directly, without moving a file position; the appending handle then writes from
  // the new end.
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  const BOOL ok = SetFileInformationByHandle(*h, FileEndOfFileInfo, &end, sizeof end);
  // Read before CloseHandle can change it, and meaningful only when `ok` is false.
  const DWORD e = GetLastError();
  CloseHandle(*h);
  if (!ok) return corvane::WinError(e);
  return {};
}

corvane::Result<bool> linked(handle f) {
  FILE_STANDARD_INFO info{};
  if (!GetFileInformationByHandleEx(handleOf(f), FileStandardInfo, &info, sizeof info)) {
    return corvane::Fail(lastError());
  }
  // A file deleted while open can linger with its deletion pending until the last handle closes,
  // so the link count alone would not show that it is going away.
  return !info.DeletePending && info.NumberOfLinks > 0;
}

corvane::Result<uint64_t> sizeOf(handle f) {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handleOf(f), &size)) return corvane::Fail(lastError());
  return static_cast<uint64_t>(size.QuadPart);
}

corvane::Error syncData(handle f) {
  if (!FlushFileBuffers(handleOf(f))) return lastError();
  return {};
}

corvane::Result<handle> duplicate(handle f) {
  HANDLE d = nullptr;
  // FALSE keeps the duplicate from being inherited by child processes. Having the same access, it
  // can be passed to syncData just like the first handle.
  if (!DuplicateHandle(GetCurrentProcess(), handleOf(f), GetCurrentProcess(), &d, 0, FALSE,
                       DUPLICATE_SAME_ACCESS)) {
    return corvane::Fail(lastError());
  }
  return handleFrom(d);
}

void close(handle h) {
  if (h != kNone) CloseHandle(handleOf(h));
}

corvane::Result<uint64_t> fileSize(const std::string& path) {
  auto w = wide(path);
  if (!w) return corvane::Fail(w.error());
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(w->c_str(), GetFileExInfoStandard, &data)) return corvane::Fail(lastError());
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined. A high part of 1
  // and a low part of 5 give 4294967301.
  return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

corvane::Result<std::string> readAt(handle f, uint64_t off, size_t n) {
  if (corvane::Error e = faultOf(op::read, {})) return corvane::Fail(e);
  std::string buf(n, '\0');
  size_t got = 0;
  while (got < n) {
    // On a handle opened for synchronous use, this gives the position to read from and the call
    // still waits. Offset 4294967306 splits into a low part of 10 and a high part of 1.
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(off + got);
    at.OffsetHigh = static_cast<DWORD>((off + got) >> 32);
    DWORD r = 0;
    const DWORD want = static_cast<DWORD>(std::min<size_t>(n - got, 1u << 30));
    if (!ReadFile(handleOf(f), buf.data() + got, want, &r, &at)) {
      const DWORD e = GetLastError();
      // A read that starts at or past the end fails with this code when a position is given. It
      // ends the loop like a count of 0 does, and the bytes gathered so far are returned.
      if (e == ERROR_HANDLE_EOF) break;
      return corvane::Fail(corvane::WinError(e));
    }
    if (r == 0) break;
    got += r;
  }
  buf.resize(got);
  return buf;
}

corvane::Result<std::string> readRange(const std::string& path, uint64_t off, size_t n) {
  if (corvane::Error e = faultOf(op::read, path)) return corvane::Fail(e);
  auto h = open(path, GENERIC_READ, OPEN_EXISTING);
  if (!h) return corvane::Fail(h.error());
  // The fault check runs a second time inside readAt, with an empty path.
  auto r = readAt(handleFrom(*h), off, n);
  CloseHandle(*h);
  return r;
}

corvane::Error overwrite(const std::string& path, std::string_view text) {
  if (corvane::Error e = faultOf(op::overwrite, path)) return e;
  // OPEN_ALWAYS does not cut an existing file, so bytes beyond the new text stay.
  auto h = open(path, GENERIC_WRITE, OPEN_ALWAYS);
  if (!h) return h.error();
  size_t done = 0;
  while (done < text.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(done);
    DWORD n = 0;
    if (!WriteFile(*h, text.data() + done, static_cast<DWORD>(text.size() - done), &n, &at)) {
      const DWORD e = GetLastError();
      CloseHandle(*h);
      return corvane::WinError(e);
    }
    done += n;
  }
  CloseHandle(*h);
  return {};
}

corvane::Error listNames(const std::string& dir, std::vector<std::string>& names) {
  if (corvane::Error e = faultOf(op::list, dir)) return e;
  auto w = wide(dir + "\\*");
  if (!w) return w.error();
  WIN32_FIND_DATAW e{};
  // FindExInfoBasic leaves out the short 8.3 name, which is not used here.
  const HANDLE find = FindFirstFileExW(w->c_str(), FindExInfoBasic, &e, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    // Nothing matched, so the list is empty and that is no error. A missing directory gives
    // ERROR_PATH_NOT_FOUND instead and is reported.
    if (GetLastError() == ERROR_FILE_NOT_FOUND) return {};
    return lastError();
  }
  // The find call already delivered the first entry, so the body runs before FindNextFileW. A
  // `continue` jumps to the loop's condition and so still moves to the next entry.
  do {
    const std::wstring_view name(e.cFileName);
    if (name == L"." || name == L"..") continue;
    names.push_back(corvane::Narrow(name));
  } while (FindNextFileW(find, &e));
  // FindNextFileW returns false both at the end and on failure, and only this code tells them
  // apart. It is taken before FindClose can replace it; on failure the names found so far stay in
  // the vector.
  const DWORD end = GetLastError();
  FindClose(find);
  if (end != ERROR_NO_MORE_FILES) return corvane::WinError(end);
  return {};
}

corvane::Error removeIn(handle dir, const std::string& dirPath, std::string_view name) {
  (void)dir;
  if (corvane::Error e = faultOf(op::remove, dirPath + "\\" + std::string(name))) return e;
  // DeleteFileW removes a link itself, never what it points to.
  auto w = wide(dirPath + "\\" + std::string(name));
  if (!w) return w.error();
  if (!DeleteFileW(w->c_str())) {
    const DWORD e = GetLastError();
    // A missing file and a missing directory both count as removed, so a repeated removal
    // succeeds.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) return corvane::WinError(e);
  }
  return {};
}

}  // namespace tressle::ferrant::spoolfile
