// The platform layer of directory paths on Windows: the user's profile
// directory and the desktop shell's opener.
#include <windows.h>

#include <cwctype>
#include <string_view>
#include <vector>

#include "corvane/cmdline_win.h"
#include "corvane/host.h"
#include "corvane/wide_win.h"
#include "internal/daemon/display.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Result;

Result<std::string> homeLookup() { return corvane::HomeDirectory(); }

std::string_view platformName() { return "windows"; }

namespace {

// Whether the opener gets the variable `entry` ("NAME=value") of the
// daemon's environment: what the shell needs to find the user's session and
// programs, and nothing else (the daemon's own settings and passwords stay).
bool openerKeeps(std::wstring_view entry) {
  const std::wstring_view name = entry.substr(0, entry.find(L'='));
  static constexpr std::wstring_view kept[] = {
      L"SystemRoot", L"SystemDrive", L"windir", L"ComSpec", L"PATH", L"PATHEXT", L"TEMP", L"TMP",
      L"USERPROFILE", L"USERNAME", L"USERDOMAIN", L"HOMEDRIVE", L"HOMEPATH", L"APPDATA",
      L"LOCALAPPDATA", L"ProgramData", L"ProgramFiles", L"ProgramFiles(x86)", L"ProgramW6432",
      L"CommonProgramFiles", L"PUBLIC", L"ALLUSERSPROFILE", L"NUMBER_OF_PROCESSORS",
      L"PROCESSOR_ARCHITECTURE", L"OS"};
  for (const std::wstring_view k : kept) {
    if (name.size() == k.size() &&
        CompareStringOrdinal(name.data(), static_cast<int>(name.size()), k.data(),
                             static_cast<int>(k.size()), TRUE) == CSTR_EQUAL) {
      return true;
    }
  }
  return false;
}

// The environment block the opener starts with: the kept variables, each
// NUL-terminated, and one more NUL.
std::vector<wchar_t> openerEnvironment() {
  std::vector<wchar_t> block;
  wchar_t* all = GetEnvironmentStringsW();
  if (all != nullptr) {
    for (const wchar_t* e = all; *e != L'\0'; e += std::wstring_view(e).size() + 1) {
      const std::wstring_view entry(e);
      if (!openerKeeps(entry)) continue;
      block.insert(block.end(), entry.begin(), entry.end());
      block.push_back(L'\0');
    }
    FreeEnvironmentStringsW(all);
  }
  if (block.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

Error desktopCheck() { return {}; }

Error openerStart(const std::string& path, std::chrono::milliseconds) {
  auto wpath = corvane::Widen(path);
  if (!wpath) return wpath.error();
  // The system's own rundll32 by its full path, never one found on the
  // search path; no shell: the path reaches the handler as one argument.
  std::wstring sys(MAX_PATH, L'\0');
  const UINT n = GetSystemDirectoryW(sys.data(), static_cast<UINT>(sys.size()));
  if (n == 0 || n >= sys.size()) return corvane::WinError(GetLastError());
  sys.resize(n);
  const std::wstring program = sys + L"\\rundll32.exe";
  std::wstring line = corvane::ArgQuote(program) + L" url.dll,FileProtocolHandler " + corvane::ArgQuote(*wpath);
  std::vector<wchar_t> env = openerEnvironment();

  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No handle of the daemon's is inherited; its own process group and no
  // console keep a Ctrl-C meant for the daemon away from the shell.
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE,
                      CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS, env.data(),
                      sys.c_str(), &si, &pi)) {
    return corvane::WinError(GetLastError());
  }
  // Not waited for: the handles are let go at once.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return {};
}

}  // namespace vantrel::daemon
