/*
 * Turns a resolved directory into a refusal or an empty error, the first matching rule giving the
 * text, and finds and abbreviates the home directory.
 */
#include "internal/daemon/sweep_refuse.h"

#include "corvane/fs.h"
#include "corvane/host.h"
#include "internal/daemon/sweep_own.h"

namespace vantrel::daemon {

using corvane::Error;

Error dirRefusal(const std::string& resolved, const std::string& home) {
  // An empty path skips this test, since a root length of 0 would equal its size.
  if (!resolved.empty() && corvane::PathRootLength(resolved) == resolved.size()) {
    return Error::Format("refusing to clean the root of a file system: {}", resolved);
  }
  if (auto tree = systemTreeOf(resolved)) {
    return Error::Format("refusing to clean a system directory: {} lies in {}", resolved, *tree);
  }
  if (!home.empty() && corvane::PathSame(resolved, home)) {
    return Error::Format(
        "refusing to clean the home directory itself: {}; add a directory in it, such as ~/Downloads", resolved);
  }
  return {};
}

std::string homeResolved() {
  auto home = corvane::HomeDirectory();
  if (!home) return {};
  const std::string clean = corvane::PathClean(*home);
  auto real = corvane::PathResolve(clean);
  // When links cannot be resolved, the cleaned path still serves.
  return real ? *real : clean;
}

std::string homeShown(std::string_view path, std::string_view home) {
  if (home.empty()) return std::string(path);
  if (path == home) return "~";
  std::string prefix(home);
  // Keeps one separator at the end: home "/" stays "/", so "/srv" gives "~/srv", while "/home/ann"
  // becomes "/home/ann/" and does not match "/home/anna".
  if (prefix.back() == corvane::kPathSeparator) prefix.pop_back();
  prefix.push_back(corvane::kPathSeparator);
  if (path.starts_with(prefix)) {
    std::string out = "~";
    out.push_back(corvane::kPathSeparator);
    out.append(path.substr(prefix.size()));
    return out;
  }
  return std::string(path);
}

}  // namespace vantrel::daemon
