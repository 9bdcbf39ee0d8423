// Windows implementation of the file-system layer.
//
// The handle calls open each name relative to its parent's handle through
// the native NtCreateFile (OBJECT_ATTRIBUTES.RootDirectory), never by a
// whole path, and open the name itself when it is a link
// (FILE_OPEN_REPARSE_POINT): a directory swapped for a link or a junction
// between a check and an action cannot redirect the action. Symbolic links
// and junctions are alike links here. Removal and renaming act on the
// handle so opened: the entry removed or moved is the one that was checked.
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cwctype>
#include <thread>

#include "corvane/error_win.h"
#include "corvane/fs.h"
#include "corvane/wide_win.h"

namespace corvane {
namespace {

// ---- What mingw-w64's headers leave out ---------------------------------------

constexpr NTSTATUS kStatusInvalidParameter = static_cast<NTSTATUS>(0xC000000DL);
constexpr NTSTATUS kStatusNotImplemented = static_cast<NTSTATUS>(0xC0000002L);
constexpr NTSTATUS kStatusInvalidInfoClass = static_cast<NTSTATUS>(0xC0000003L);
constexpr NTSTATUS kStatusNotSupported = static_cast<NTSTATUS>(0xC00000BBL);
constexpr NTSTATUS kStatusInvalidDeviceRequest = static_cast<NTSTATUS>(0xC0000010L);

// Information classes of NtSetInformationFile.
constexpr int kFileRenameInformation = 10;
constexpr int kFileDispositionInformation = 13;
constexpr int kFileDispositionInformationEx = 64;

struct DispositionInfo {  // FILE_DISPOSITION_INFORMATION
  BOOLEAN DeleteFile;
};
struct DispositionInfoEx {  // FILE_DISPOSITION_INFORMATION_EX
  ULONG Flags;
};
constexpr ULONG kDispositionDelete = 0x1;
constexpr ULONG kDispositionPosixSemantics = 0x2;
constexpr ULONG kDispositionIgnoreReadonly = 0x10;

// CreateDisposition and CreateOptions of NtCreateFile.
constexpr ULONG kFileOpen = 1;
constexpr ULONG kFileCreate = 2;
constexpr ULONG kDirectoryFile = 0x1;
constexpr ULONG kNonDirectoryFile = 0x40;
constexpr ULONG kSynchronousIo = 0x20;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr ULONG kOpenForBackup = 0x00004000;
constexpr ULONG kObjCaseInsensitive = 0x40;
constexpr ULONG kObjDontReparse = 0x1000;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Seconds from 1601-01-01 (FILETIME's epoch) to 1970-01-01.
constexpr int64_t kEpochDelta = 11644473600LL;

Error opError(std::string_view op, std::string_view path, const Error& cause) {
  return Error::Wrapf(cause, "{} {}", op, path);
}
Error lastError(std::string_view op, std::string_view path) {
  return opError(op, path, WinError(GetLastError()));
}

Time timeOf(int64_t ticks) {  // 100 ns since 1601
  const int64_t sec = ticks / 10000000 - kEpochDelta;
  const int64_t nsec = (ticks % 10000000) * 100;
  return Time::FromUnix(sec, nsec);
}
Time timeOf(const FILETIME& ft) {
  return timeOf(static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime));
}

// Symbolic links and junctions (the reparse points that name another
// entry) are links; other reparse points (placeholders of cloud files,
// deduplicated files) are the file or directory they stand for.
bool isLink(DWORD attrs, DWORD tag) {
  return (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

FileKind kindOf(DWORD attrs, DWORD tag) {
  if (isLink(attrs, tag)) return FileKind::kSymlink;
  if (attrs & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDir;
  if (attrs & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
  return FileKind::kRegular;
}

// POSIX-style mode bits, so that ModeText and the callers read one form: a
// read-only file has no write bits.
uint32_t modeOf(FileKind kind, DWORD attrs) {
  switch (kind) {
    case FileKind::kSymlink: return 0120777;
    case FileKind::kDir: return 0040755;
    case FileKind::kOther: return 0020666;
    case FileKind::kRegular: break;
  }
  return (attrs & FILE_ATTRIBUTE_READONLY) ? 0100444 : 0100644;
}

// The entry a handle is open on: its attributes, times and identity.
Result<FileInfo> infoOf(HANDLE h, std::string_view name) {
  BY_HANDLE_FILE_INFORMATION bh;
  if (!GetFileInformationByHandle(h, &bh)) return Fail(WinError(GetLastError()));
  DWORD tag = 0;
  if (bh.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    FILE_ATTRIBUTE_TAG_INFO ti;
    if (GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) tag = ti.ReparseTag;
  }
  FileInfo fi;
  fi.name.assign(name);
  fi.kind = kindOf(bh.dwFileAttributes, tag);
  fi.size = static_cast<int64_t>((static_cast<uint64_t>(bh.nFileSizeHigh) << 32) | bh.nFileSizeLow);
  fi.mode = modeOf(fi.kind, bh.dwFileAttributes);
  fi.mtime = timeOf(bh.ftLastWriteTime);
  fi.atime = timeOf(bh.ftLastAccessTime);
  fi.dev = bh.dwVolumeSerialNumber;
  fi.ino = (static_cast<uint64_t>(bh.nFileIndexHigh) << 32) | bh.nFileIndexLow;
  fi.nlink = bh.nNumberOfLinks;
  return fi;
}

// The form of `path` the wide calls take: absolute, backslashes, and the
// "\\?\" prefix that lifts the 260-character limit (which also turns off
// the system's own cleaning, done here by GetFullPathNameW first).
Result<std::wstring> sysPath(std::string_view path) {
  auto w = Widen(path.empty() ? std::string_view(".") : path);
  if (!w) return Fail(w.error());
  if (w->starts_with(L"\\\\?\\")) return w;
  DWORD n = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(WinError(GetLastError()));
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w->c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return Fail(WinError(GetLastError()));
  full.resize(n);
  if (full.starts_with(L"\\\\.\\")) return full;  // a device
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

// An owned handle, closed when it goes.
struct Owned {
  HANDLE h = INVALID_HANDLE_VALUE;
  Owned() = default;
  explicit Owned(HANDLE x) : h(x) {}
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  ~Owned() {
    if (h != INVALID_HANDLE_VALUE && h != nullptr) CloseHandle(h);
  }
  HANDLE release() {
    HANDLE x = h;
    h = INVALID_HANDLE_VALUE;
    return x;
  }
};

// Opens a whole path through the Win32 call (links followed unless
// `noFollow`).
Result<HANDLE> openPath(std::string_view path, DWORD access, bool noFollow) {
  auto w = sysPath(path);
  if (!w) return Fail(w.error());
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;  // directories open too
  if (noFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h = CreateFileW(w->c_str(), access, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Fail(WinError(GetLastError()));
  return h;
}

// One name as the native calls take it: refuses empty names, "." and "..",
// names holding a separator, so a handle call never walks more than one
// step, and names holding ':', which would name a stream of a file instead.
Result<std::wstring> component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string_view::npos) {
    return Fail(WinError(ERROR_INVALID_NAME));
  }
  return Widen(name);
}

// Set once the system has refused OBJ_DONT_REPARSE (older Windows, wine), so
// later opens do not ask again. The handle-relative open of one name with
// FILE_OPEN_REPARSE_POINT already keeps a final link from being followed;
// the flag adds the refusal of any reparse point on the way.
std::atomic<bool> dont_reparse_refused{false};

// Opens `name` inside the directory `root` (one component), never following
// a final link. `create` makes a new directory instead of opening.
Result<HANDLE> openAt(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG options,
                      bool create = false) {
  UNICODE_STRING us;
  us.Buffer = const_cast<wchar_t*>(name.c_str());
  us.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
  us.MaximumLength = us.Length;
  for (;;) {
    const bool dontReparse = !dont_reparse_refused.load(std::memory_order_relaxed);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &us, kObjCaseInsensitive | (dontReparse ? kObjDontReparse : 0), root,
                               nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE h = nullptr;
    const NTSTATUS st =
        NtCreateFile(&h, access | SYNCHRONIZE, &oa, &io, nullptr, FILE_ATTRIBUTE_NORMAL, kShareAll,
                     create ? kFileCreate : kFileOpen,
                     options | kSynchronousIo | kOpenReparsePoint | kOpenForBackup, nullptr, 0);
    if (st >= 0) return h;
    if (dontReparse && st == kStatusInvalidParameter) {
      dont_reparse_refused.store(true, std::memory_order_relaxed);
      continue;
    }
    return Fail(NtStatusError(st));
  }
}

// The attributes and reparse tag of an open entry.
bool attrsOf(HANDLE h, DWORD& attrs, DWORD& tag) {
  FILE_ATTRIBUTE_TAG_INFO ti;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &ti, sizeof ti)) return false;
  attrs = ti.FileAttributes;
  tag = ti.ReparseTag;
  return true;
}

// Opens the directory `name` inside `root`, refusing a link to one.
Result<HANDLE> openDirAt(HANDLE root, std::string_view name) {
  auto c = component(name);
  if (!c) return Fail(c.error());
  auto h = openAt(root, *c, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES, kDirectoryFile);
  if (!h) return h;
  Owned owned(*h);
  DWORD attrs = 0, tag = 0;
  if (!attrsOf(owned.h, attrs, tag)) return Fail(WinError(GetLastError()));
  if (isLink(attrs, tag)) return Fail(WinError(ERROR_STOPPED_ON_SYMLINK));
  return owned.release();
}

// Removes the entry open on `h` (opened with DELETE). The system's own
// removal takes the name away at once, even while another program holds
// the file open; where it is refused (FAT volumes, older systems, wine) the
// name goes when the last handle on it closes.
Error dispose(HANDLE h) {
  IO_STATUS_BLOCK io{};
  DispositionInfoEx ex{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadonly};
  NTSTATUS st = NtSetInformationFile(h, &io, &ex, sizeof ex,
                                     static_cast<FILE_INFORMATION_CLASS>(kFileDispositionInformationEx));
  if (st >= 0) return {};
  if (st != kStatusInvalidParameter && st != kStatusNotImplemented && st != kStatusInvalidInfoClass &&
      st != kStatusNotSupported && st != kStatusInvalidDeviceRequest) {
    return NtStatusError(st);
  }
  DispositionInfo legacy{TRUE};
  st = NtSetInformationFile(h, &io, &legacy, sizeof legacy,
                            static_cast<FILE_INFORMATION_CLASS>(kFileDispositionInformation));
  if (st >= 0) return {};
  return NtStatusError(st);
}

// Reads the listing of the directory open on `h`, calling `each` with every
// name except "." and ".." and its attributes (and reparse tag); `each`
// answers false to stop. The first read restarts the listing.
template <class F>
Error listDir(HANDLE h, std::vector<char>& buf, F&& each) {
  bool first = true;
  for (;;) {
    const auto cls = first ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
    first = false;
    if (!GetFileInformationByHandleEx(h, cls, buf.data(), static_cast<DWORD>(buf.size()))) {
      const DWORD e = GetLastError();
      if (e == ERROR_NO_MORE_FILES) return {};
      return WinError(e);
    }
    for (size_t off = 0;;) {
      const auto* rec = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buf.data() + off);
      const std::wstring_view name(rec->FileName, rec->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        // For a reparse point the listing gives the tag in place of the
        // extended attributes' size.
        const DWORD tag = (rec->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? rec->EaSize : 0;
        if (!each(name, rec->FileAttributes, tag)) return {};
      }
      if (rec->NextEntryOffset == 0) break;
      off += rec->NextEntryOffset;
    }
  }
}

}  // namespace

// ---- Path calls ------------------------------------------------------------

size_t PathRootLength(std::string_view p) {
  auto sep = [&](size_t i) { return i < p.size() && PathIsSeparator(p[i]); };
  if (sep(0) && sep(1)) {
    size_t i = 2;
    // "\\?\" and "\\.\" prefixes: a drive or a share follows.
    if (p.size() >= 4 && (p[2] == '?' || p[2] == '.') && sep(3)) {
      const std::string_view rest = p.substr(4);
      if (rest.size() >= 4 && (rest.substr(0, 3) == "UNC" || rest.substr(0, 3) == "unc") &&
          PathIsSeparator(rest[3])) {
        i = 8;
      } else {
        return 4 + PathRootLength(rest);
      }
    }
    // A share: server and share name, and the separator after them.
    for (int part = 0; part < 2; part++) {
      while (i < p.size() && !PathIsSeparator(p[i])) i++;
      if (part == 0 && i < p.size()) i++;
    }
    return sep(i) ? i + 1 : i;
  }
  if (p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) {
    return sep(2) ? 3 : 2;
  }
  return sep(0) ? 1 : 0;
}

bool PathSame(std::string_view a, std::string_view b) {
  if (a == b) return true;
  auto wa = Widen(a);
  auto wb = Widen(b);
  if (!wa || !wb) return false;
  // The file system's own rule: ordinal, letter case folded.
  return CompareStringOrdinal(wa->data(), static_cast<int>(wa->size()), wb->data(),
                              static_cast<int>(wb->size()), TRUE) == CSTR_EQUAL;
}

Result<FileInfo> PathStat(const std::string& path) {
  auto h = openPath(path, FILE_READ_ATTRIBUTES, false);
  if (!h) return Fail(opError("stat", path, h.error()));
  Owned owned(*h);
  auto fi = infoOf(owned.h, PathBase(path));
  if (!fi) return Fail(opError("stat", path, fi.error()));
  return fi;
}

Result<FileInfo> PathLstat(const std::string& path) {
  auto h = openPath(path, FILE_READ_ATTRIBUTES, true);
  if (!h) return Fail(opError("lstat", path, h.error()));
  Owned owned(*h);
  auto fi = infoOf(owned.h, PathBase(path));
  if (!fi) return Fail(opError("lstat", path, fi.error()));
  return fi;
}

namespace {

// The canonical form from the handle's own name (links followed, each part
// as stored) below the drive of `path` as typed: for a system whose final
// path call cannot answer a long path (wine answers "more data" past 260
// characters however large the buffer).
Result<std::string> volumeRelative(HANDLE h, const std::string& path) {
  std::vector<char> buf(sizeof(FILE_NAME_INFO) + 65536 * sizeof(wchar_t));
  if (!GetFileInformationByHandleEx(h, FileNameInfo, buf.data(), static_cast<DWORD>(buf.size()))) {
    return Fail(lastError("lstat", path));
  }
  const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buf.data());
  auto abs = PathAbs(path);
  if (!abs) return abs;
  std::string root = PathClean(abs->substr(0, PathRootLength(*abs)));
  if (root.size() >= 2 && root[1] == ':') root[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(root[0])));
  const std::wstring_view name(info->FileName, info->FileNameLength / sizeof(wchar_t));
  return PathJoin(root, Narrow(name));
}

}  // namespace

Result<std::string> PathResolve(const std::string& path) {
  auto h = openPath(path, FILE_READ_ATTRIBUTES, false);
  if (!h) return Fail(opError("lstat", path, h.error()));
  Owned owned(*h);
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetFinalPathNameByHandleW(owned.h, buf.data(), static_cast<DWORD>(buf.size()),
                                              FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) {
      // Windows answers the size it needs; wine answers "more data" alone.
      const DWORD e = GetLastError();
      if (e == ERROR_MORE_DATA && buf.size() < 65536) {
        buf.resize(buf.size() * 2);
        continue;
      }
      if (e == ERROR_MORE_DATA) return volumeRelative(owned.h, path);
      return Fail(opError("lstat", path, WinError(e)));
    }
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(n + 1);
  }
  // Shown without the long-path prefix: "\\?\C:\x" as "C:\x", "\\?\UNC\s\x"
  // as "\\s\x".
  if (buf.starts_with(L"\\\\?\\UNC\\")) {
    buf = L"\\\\" + buf.substr(8);
  } else if (buf.starts_with(L"\\\\?\\")) {
    buf.erase(0, 4);
  }
  if (buf.size() >= 2 && buf[1] == L':') buf[0] = static_cast<wchar_t>(std::towupper(buf[0]));
  return PathClean(Narrow(buf));
}

Result<std::string> PathAbs(const std::string& path) {
  auto w = Widen(path.empty() ? std::string_view(".") : std::string_view(path));
  if (!w) return Fail(opError("getwd", path, w.error()));
  DWORD n = GetFullPathNameW(w->c_str(), 0, nullptr, nullptr);
  if (n == 0) return Fail(lastError("getwd", path));
  std::wstring full(n, L'\0');
  n = GetFullPathNameW(w->c_str(), n, full.data(), nullptr);
  if (n == 0 || n >= full.size()) return Fail(lastError("getwd", path));
  full.resize(n);
  return Narrow(full);
}

// ---- DirHandle ---------------------------------------------------------------

DirHandle& DirHandle::operator=(DirHandle&& o) noexcept {
  if (this != &o) {
    if (h_ != kNoHandle) CloseHandle(h_);
    h_ = o.h_;
    o.h_ = kNoHandle;
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (h_ != kNoHandle) CloseHandle(h_);
}

Result<DirHandle> DirHandle::Open(const std::string& path) {
  auto h = openPath(path, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE, false);
  if (!h) return Fail(opError("open", path, h.error()));
  Owned owned(*h);
  DWORD attrs = 0, tag = 0;
  if (!attrsOf(owned.h, attrs, tag)) return Fail(lastError("open", path));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return Fail(opError("open", path, WinError(ERROR_DIRECTORY)));
  return DirHandle(owned.release());
}

Result<DirHandle> DirHandle::OpenAt(std::string_view name) const {
  auto h = openDirAt(h_, name);
  if (!h) return Fail(opError("open", name, h.error()));
  return DirHandle(*h);
}

Result<FileInfo> DirHandle::Stat() const {
  auto fi = infoOf(h_, "");
  if (!fi) return Fail(opError("stat", "", fi.error()));
  return fi;
}

Result<FileInfo> StatAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  auto c = component(name);
  if (!c) return Fail(opError("lstat", shown, c.error()));
  auto h = openAt(dir.native(), *c, FILE_READ_ATTRIBUTES, 0);
  if (!h) return Fail(opError("lstat", shown, h.error()));
  Owned owned(*h);
  auto fi = infoOf(owned.h, name);
  if (!fi) return Fail(opError("lstat", shown, fi.error()));
  return fi;
}

Error UnlinkAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  auto c = component(name);
  if (!c) return opError("remove", shown, c.error());
  // Not FILE_NON_DIRECTORY_FILE: a link to a directory is a directory entry
  // and is removed here as the link itself.
  auto h = openAt(dir.native(), *c, DELETE | FILE_READ_ATTRIBUTES, 0);
  if (!h) return opError("remove", shown, h.error());
  Owned owned(*h);
  DWORD attrs = 0, tag = 0;
  if (!attrsOf(owned.h, attrs, tag)) return lastError("remove", shown);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) && !isLink(attrs, tag)) {
    return opError("remove", shown, WinError(ERROR_DIRECTORY_NOT_SUPPORTED));
  }
  if (Error e = dispose(owned.h)) return opError("remove", shown, e);
  return {};
}

Error RmdirAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  auto c = component(name);
  if (!c) return opError("remove", shown, c.error());
  auto h = openAt(dir.native(), *c, DELETE | FILE_READ_ATTRIBUTES, kDirectoryFile);
  if (!h) return opError("remove", shown, h.error());
  Owned owned(*h);
  DWORD attrs = 0, tag = 0;
  if (!attrsOf(owned.h, attrs, tag)) return lastError("remove", shown);
  if (isLink(attrs, tag)) return opError("remove", shown, WinError(ERROR_DIRECTORY));
  if (Error e = dispose(owned.h)) return opError("remove", shown, e);
  return {};
}

Error MkdirAt(const DirHandle& dir, std::string_view name, uint32_t, std::string_view shown) {
  auto c = component(name);
  if (!c) return opError("mkdir", shown, c.error());
  auto h = openAt(dir.native(), *c, FILE_LIST_DIRECTORY, kDirectoryFile, true);
  if (!h) return opError("mkdir", shown, h.error());
  CloseHandle(*h);
  return {};
}

Error RenameNoReplaceAt(const DirHandle& fromDir, std::string_view from, const DirHandle& toDir,
                        std::string_view to, std::string_view fromShown, std::string_view toShown) {
  const auto fail = [&](const Error& e) { return Error::Wrapf(e, "rename {} {}", fromShown, toShown); };
  auto f = component(from);
  if (!f) return fail(f.error());
  auto t = component(to);
  if (!t) return fail(t.error());
  auto h = openAt(fromDir.native(), *f, DELETE | FILE_READ_ATTRIBUTES, 0);
  if (!h) return fail(h.error());
  Owned owned(*h);
  // The new name relative to the target directory's handle; never replaces
  // (an existing name fails with "already exists").
  std::vector<char> buf(sizeof(FILE_RENAME_INFO) + t->size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = toDir.native();
  info->FileNameLength = static_cast<DWORD>(t->size() * sizeof(wchar_t));
  std::copy(t->begin(), t->end(), info->FileName);
  IO_STATUS_BLOCK io{};
  const NTSTATUS st = NtSetInformationFile(owned.h, &io, info, static_cast<ULONG>(buf.size()),
                                           static_cast<FILE_INFORMATION_CLASS>(kFileRenameInformation));
  if (st < 0) return fail(NtStatusError(st));
  return {};
}

EmptyAnswer DirEmptyAt(const DirHandle& dir, std::string_view name, std::string_view shown) {
  EmptyAnswer a;
  auto h = openDirAt(dir.native(), name);
  if (!h) {
    a.err = opError("open", shown, h.error());
    return a;
  }
  Owned owned(*h);
  a.opened = true;
  std::vector<char> buf(4096);
  if (Error e = listDir(owned.h, buf, [&](std::wstring_view, DWORD, DWORD) {
        a.read = 1;
        return false;
      })) {
    a.err = opError("readdirent", shown, e);
  }
  a.empty = a.read == 0 && a.err.ok();
  return a;
}

// ---- Listing -----------------------------------------------------------------

Error DirRead(const std::string& path, bool noFollow, std::string& names,
              std::vector<DirEntryName>& kinds) {
  auto h = openPath(path, FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE, noFollow);
  if (!h) return opError("open", path, h.error());
  Owned owned(*h);
  DWORD attrs = 0, tag = 0;
  if (!attrsOf(owned.h, attrs, tag)) return lastError("open", path);
  if (noFollow && isLink(attrs, tag)) return opError("open", path, WinError(ERROR_STOPPED_ON_SYMLINK));
  if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) return opError("open", path, WinError(ERROR_DIRECTORY));
  thread_local std::vector<char> buf(64 * 1024);
  // A failure while reading keeps what was read, as on the other platforms.
  (void)listDir(owned.h, buf, [&](std::wstring_view name, DWORD a, DWORD t) {
    names.append(Narrow(name));
    names.push_back('\0');
    kinds.push_back(DirEntryName{kindOf(a, t), true});
    return true;
  });
  return {};
}

int ProcessorsUsable() {
  DWORD_PTR mine = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &mine, &system) && mine != 0) {
    return std::popcount(static_cast<uint64_t>(mine));
  }
  const unsigned h = std::thread::hardware_concurrency();
  return h > 0 ? static_cast<int>(h) : 1;
}

Result<uint64_t> FileLimitRaise() {
  // Windows sets no per-process limit below its handle table's own
  // (2^24 handles): nothing to raise.
  return uint64_t{1} << 24;
}

}  // namespace corvane
