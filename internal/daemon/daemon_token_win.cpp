// The token file on Windows. It lives in the user's local application data,
// which the profile's access list keeps to that user (and the
// administrators); the file takes the directory's access list.
#include <windows.h>

#include <cerrno>
#include <string>

#include "corvane/error.h"
#include "corvane/fs.h"
#include "corvane/wide_win.h"
#include "internal/daemon/daemon_token.h"

namespace vantrel::daemon {

namespace {

constexpr DWORD kTokenFileLimit = 4096;

struct handleHeld {
  HANDLE h;
  ~handleHeld() {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};

}  // namespace

std::string stateDirUser() {
  const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
  if (local != nullptr && local[0] != L'\0') return corvane::Narrow(local) + "\\vantrel";
  return {};
}

std::string stateDir() { return stateDirUser(); }

std::string stateDirSystem() { return {}; }

std::string tokenFileOwner(const std::string&) { return {}; }

corvane::Result<std::string> tokenFileRead(const std::string& path, bool) {
  const std::string what = "read the panel's token " + path;
  auto w = corvane::Widen(path);
  if (!w) return corvane::Fail(corvane::Error::Wrap(w.error(), what));
  handleHeld f{CreateFileW(w->c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) return corvane::Fail(corvane::Error::Wrap(corvane::WinError(GetLastError()), what));
  std::string text(kTokenFileLimit, '\0');
  DWORD n = 0;
  if (!ReadFile(f.h, text.data(), kTokenFileLimit, &n, nullptr)) {
    return corvane::Fail(corvane::Error::Wrap(corvane::WinError(GetLastError()), what));
  }
  text.resize(n);
  return tokenFromText(text, path);
}

corvane::Error tokenFileMake(const std::string& dir, std::string_view token) {
  // Each missing directory in turn; a drive's root is not made.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i < dir.size() && dir[i] != '\\' && dir[i] != '/') continue;
    const std::string part = dir.substr(0, i);
    if (part.size() <= 3 && part.size() >= 2 && part[1] == ':') continue;
    auto w = corvane::Widen(part);
    if (!w) return w.error();
    if (!CreateDirectoryW(w->c_str(), nullptr)) {
      const DWORD e = GetLastError();
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) {
        return corvane::Error::Wrap(corvane::WinError(e), "make the directory " + part);
      }
    }
  }
  const std::string path = corvane::PathJoin(dir, kTokenFileName);
  auto w = corvane::Widen(path);
  if (!w) return w.error();
  handleHeld f{CreateFileW(w->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (f.h == INVALID_HANDLE_VALUE) {
    return corvane::Error::Wrap(corvane::WinError(GetLastError()), "write " + path);
  }
  const std::string text = std::string(token) + "\n";
  DWORD n = 0;
  // A file cut short is refused at the next start as holding no token.
  if (!WriteFile(f.h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr) || n != text.size() ||
      !FlushFileBuffers(f.h)) {
    return corvane::Error::Wrap(corvane::WinError(GetLastError()), "write " + path);
  }
  return {};
}

}  // namespace vantrel::daemon
