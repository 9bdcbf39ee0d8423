// The system's own trees on POSIX systems.
#include <array>

#include "corvane/fs.h"
#include "internal/daemon/sweep_own.h"
#include "internal/daemon/sweep_refuse.h"

namespace vantrel::daemon {

std::optional<std::string> systemTreeOf(std::string_view path) {
  static constexpr std::array<std::string_view, 9> kTrees = {
      "/bin", "/boot", "/dev", "/etc", "/proc", "/sbin", "/sys", "/usr", "/var/lib"};
  for (const std::string_view t : kTrees) {
    if (pathWithin(path, t)) return std::string(t);
    // A tree that is itself a link (/bin to /usr/bin) guards its target too.
    auto real = corvane::PathResolve(std::string(t));
    if (real && *real != t && pathWithin(path, *real)) return std::string(t);
  }
  // /lib, /lib32, /lib64, /libx32 and the like: every top-level lib*.
  if (path.starts_with("/lib")) {
    const size_t end = path.find('/', 1);
    return std::string(path.substr(0, end));
  }
  return std::nullopt;
}

}  // namespace vantrel::daemon
