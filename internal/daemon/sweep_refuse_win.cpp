// The system's own trees on Windows: the Windows directory and the Program
// Files directories, as the system names them.
#include <windows.h>

#include <string>
#include <vector>

#include "corvane/fs.h"
#include "corvane/wide_win.h"
#include "internal/daemon/sweep_own.h"
#include "internal/daemon/sweep_refuse.h"

namespace vantrel::daemon {

namespace {

std::vector<std::string> systemTrees() {
  std::vector<std::string> out;
  std::wstring buf(MAX_PATH, L'\0');
  const UINT n = GetWindowsDirectoryW(buf.data(), static_cast<UINT>(buf.size()));
  if (n > 0 && n < buf.size()) out.push_back(corvane::Narrow(std::wstring_view(buf.data(), n)));
  for (const wchar_t* var : {L"%ProgramFiles%", L"%ProgramFiles(x86)%", L"%ProgramW6432%"}) {
    std::wstring got(MAX_PATH, L'\0');
    const DWORD m = ExpandEnvironmentStringsW(var, got.data(), static_cast<DWORD>(got.size()));
    // An unset variable is left as written.
    if (m == 0 || m > got.size() || got[0] == L'%') continue;
    out.push_back(corvane::Narrow(std::wstring_view(got.data(), m - 1)));
  }
  if (out.empty()) out = {"C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)"};
  return out;
}

}  // namespace

std::optional<std::string> systemTreeOf(std::string_view path) {
  for (const std::string& written : systemTrees()) {
    const std::string t = corvane::PathClean(written);
    if (pathWithin(path, t)) return t;
    auto real = corvane::PathResolve(t);
    if (real && pathWithin(path, *real)) return t;
  }
  return std::nullopt;
}

}  // namespace vantrel::daemon
