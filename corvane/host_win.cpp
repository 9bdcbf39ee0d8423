// The machine and the user on Windows.
#include <windows.h>
#include <userenv.h>

#include <cwchar>

#include "corvane/host.h"
#include "corvane/wide_win.h"

namespace corvane {

Result<std::string> HostName() {
  wchar_t name[256];
  // Counted in wchar_t, not bytes; on success the call sets it to the name's length without the
  // NUL.
  DWORD n = sizeof name / sizeof name[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, name, &n)) {
    return Fail(Error::Wrap(WinError(GetLastError()), "resolve hostname"));
  }
  return Narrow(std::wstring_view(name, n));
}

Result<std::string> WorkingDirectory() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetCurrentDirectoryW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return Fail(Error::Wrap(WinError(GetLastError()), "getwd"));
    // Success gives the length without the NUL, a short buffer the size needed with it. A
    // 300-character path answers 301 to the first call and 300 to the second, which ends the loop.
    if (n < buf.size()) {
      buf.resize(n);
      return Narrow(buf);
    }
    buf.resize(n);  // n counts the terminating NUL here
  }
}

Result<std::string> HomeDirectory() {
  if (const wchar_t* p = _wgetenv(L"USERPROFILE"); p != nullptr && *p != L'\0') return Narrow(p);
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return Fail(Error::Wrap(WinError(GetLastError()), "USERPROFILE is not set and the user's token cannot be read"));
  }
  DWORD n = 0;
  // Meant to fail: without a buffer it only sets n to the size needed.
  GetUserProfileDirectoryW(token, nullptr, &n);
  std::wstring buf(n, L'\0');
  const BOOL ok = n > 0 && GetUserProfileDirectoryW(token, buf.data(), &n);
  // Read before CloseHandle, which may overwrite it.
  const DWORD e = GetLastError();
  CloseHandle(token);
  if (!ok) return Fail(Error::Wrap(WinError(e), "USERPROFILE is not set and the user has no profile directory"));
  // Drops the terminating NUL that n counted.
  buf.resize(std::wcslen(buf.c_str()));
  return Narrow(buf);
}

}  // namespace corvane
