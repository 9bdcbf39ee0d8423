#include "internal/daemon/sweep_own.h"

#include <algorithm>
#include <mutex>

#include "internal/daemon/sweep_state.h"
#include "internal/state_marker.h"

namespace vantrel::daemon {

namespace {

std::mutex ownMu;
std::vector<std::string> ownList;  // guarded by ownMu

// Whether `path` is `dir` or lies below it (both clean, absolute).
bool within(std::string_view path, std::string_view dir) {
  if (corvane::PathSame(path, dir)) return true;
  if (path.size() <= dir.size()) return false;
  const bool rootDir = corvane::PathRootLength(dir) == dir.size();
  if (!rootDir && !corvane::PathIsSeparator(path[dir.size()])) return false;
  return corvane::PathSame(path.substr(0, dir.size()), dir);
}

bool markerIn(const std::string& dir) {
  auto st = corvane::PathLstat(corvane::PathJoin(dir, kStateMarker));
  return st && st->IsRegular();
}

}  // namespace

void ownDirsSet(std::vector<std::string> dirs) {
  std::lock_guard lock(ownMu);
  ownList = std::move(dirs);
}

std::vector<std::string> ownDirs() {
  std::lock_guard lock(ownMu);
  return ownList;
}

ownState ownState::resolve(const std::vector<std::string>& dirs) {
  ownState out;
  for (const std::string& d : dirs) {
    if (d.empty()) continue;
    auto real = corvane::PathResolve(d);
    if (!real) continue;
    auto st = corvane::PathStat(*real);
    if (!st || !st->IsDir()) continue;
    out.dirs_.push_back({std::move(*real), st->dev, st->ino});
  }
  return out;
}

bool ownState::named(const std::string& path, const corvane::FileInfo& info) const {
  for (const dir& d : dirs_) {
    if ((d.dev != 0 || d.ino != 0) && info.dev == d.dev && info.ino == d.ino) return true;
    if (corvane::PathSame(path, d.path)) return true;
  }
  return false;
}

std::optional<std::string> ownState::rootHeld(const std::string& root) const {
  for (const dir& d : dirs_) {
    if (within(root, d.path)) return d.path;
  }
  // The root and every directory above it.
  std::string at = root;
  for (;;) {
    if (markerIn(at)) return at;
    const size_t rootLen = corvane::PathRootLength(at);
    if (at.size() <= rootLen) break;
    size_t cut = at.size();
    while (cut > rootLen && !corvane::PathIsSeparator(at[cut - 1])) --cut;
    while (cut > rootLen && corvane::PathIsSeparator(at[cut - 1])) --cut;
    if (cut == at.size()) break;
    at.resize(std::max(cut, rootLen));
    if (at.empty()) break;
  }
  return std::nullopt;
}

bool sweep::ownPassed(const std::string& path, std::string_view rel, const corvane::FileInfo& info) {
  bool own = own_.named(path, info);
  if (!own && fs_) {
    // Looked up below the job's directory handle, never through a link.
    std::string marker(rel);
    marker += corvane::kPathSeparator;
    marker += kStateMarker;
    auto st = fs_->lstat(marker, path);
    own = st && st->IsRegular();
  }
  if (!own) return false;
  if (log_.Enabled(tressle::kDebug)) {
    log_.Debug("vantrel's own state, passed over", tressle::Str("scope", "ownPassed"), tressle::Str("path", path));
  }
  if (rec_ != nullptr) rec_->passed(std::string(rel));
  return true;
}

}  // namespace vantrel::daemon
