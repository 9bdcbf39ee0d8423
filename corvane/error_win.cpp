// Windows error codes and NTSTATUS values as Error values.
#include <windows.h>
#include <winternl.h>

#include <cerrno>
#include <cwctype>
#include <map>
#include <mutex>

#include "corvane/error.h"
#include "corvane/error_win.h"
#include "corvane/wide_win.h"

namespace corvane {
namespace {

// The POSIX number callers test for each Windows code they act on.
int errnoOf(unsigned long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ALREADY_EXISTS:
    case ERROR_FILE_EXISTS:
      return EEXIST;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      return EBUSY;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_DIRECTORY_NOT_SUPPORTED:
      return EISDIR;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_STOPPED_ON_SYMLINK:
    case ERROR_CANT_RESOLVE_FILENAME:
      return ELOOP;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
    case ERROR_INVALID_FUNCTION:
      return ENOSYS;
    case ERROR_WRITE_PROTECT:
      return EROFS;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    default:
      return EIO;
  }
}

// The system's message for `code`, lower-case at its start and without the
// final period and line break, as the rest of the system's messages read.
std::string systemText(unsigned long code) {
  wchar_t* buf = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                 reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::wstring w;
  if (n > 0 && buf != nullptr) w.assign(buf, n);
  if (buf != nullptr) LocalFree(buf);
  while (!w.empty() && (w.back() == L'\n' || w.back() == L'\r' || w.back() == L' ' || w.back() == L'.')) {
    w.pop_back();
  }
  if (w.empty()) return "windows error " + std::to_string(code);
  w[0] = static_cast<wchar_t>(std::towlower(w[0]));
  return Narrow(w);
}

std::mutex win_mu;
// One shared value per code, so WinErrorOf can find it by identity.
std::map<unsigned long, Error>& winTable() {
  static std::map<unsigned long, Error> table;  // guarded by win_mu
  return table;
}

}  // namespace

Error WinError(unsigned long code) {
  {
    std::lock_guard lock(win_mu);
    auto it = winTable().find(code);
    if (it != winTable().end()) return it->second;
  }
  // Made outside the lock: ErrnoError takes its own.
  Error made = Error::WithText(systemText(code), ErrnoError(errnoOf(code)));
  std::lock_guard lock(win_mu);
  return winTable().emplace(code, made).first->second;
}

Error NtStatusError(long status) {
  const ULONG code = RtlNtStatusToDosError(static_cast<NTSTATUS>(status));
  if (code == ERROR_MR_MID_NOT_FOUND) {
    return Error::Format("ntstatus 0x{:08x}", static_cast<unsigned long>(status));
  }
  return WinError(code);
}

unsigned long WinErrorOf(const Error& err) {
  if (err.ok()) return 0;
  std::lock_guard lock(win_mu);
  for (const auto& [code, sentinel] : winTable()) {
    if (err.Is(sentinel)) return code;
  }
  return 0;
}

}  // namespace corvane
