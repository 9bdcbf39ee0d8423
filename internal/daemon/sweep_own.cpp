/*
 * Decides which directories a sweep must leave alone: vantrel's own state and other jobs'
 * directories nested in its own. Two lists under one mutex hold the paths as given.
 * ownState::resolve turns such lists into resolved paths with device and inode, and
 * sweep::ownPassed checks a directory against that result, then for a marker file. rootHeld asks
 * about own state only, for the sweep's root and its ancestors.
 */
#include "internal/daemon/sweep_own.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "internal/daemon/sweep_refuse.h"
#include "internal/daemon/sweep_state.h"
#include "internal/state_marker.h"

namespace vantrel::daemon {

namespace {

std::mutex ownMu;
std::vector<std::string> ownList;   // guarded by ownMu
// A multiset, so a directory added twice stays listed until it is dropped twice.
std::multiset<std::string> jobList;  // guarded by ownMu

bool markerIn(const std::string& dir) {
  // An lstat, so a link bearing the marker's name does not count.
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

void jobDirAdd(const std::string& dir) {
  std::lock_guard lock(ownMu);
  jobList.insert(dir);
}

void jobDirDrop(const std::string& dir) {
  std::lock_guard lock(ownMu);
  if (auto it = jobList.find(dir); it != jobList.end()) jobList.erase(it);
}

std::vector<std::string> jobDirs() {
  std::lock_guard lock(ownMu);
  return {jobList.begin(), jobList.end()};
}

bool pathWithin(std::string_view path, std::string_view dir) {
  if (corvane::PathSame(path, dir)) return true;
  if (path.size() <= dir.size()) return false;
  // A root such as "/" already ends in its separator, so the next character is not checked.
  // Elsewhere that check keeps "/etcetera" out of "/etc": the character at index 4 is 'e', not a
  // separator.
  const bool rootDir = corvane::PathRootLength(dir) == dir.size();
  if (!rootDir && !corvane::PathIsSeparator(path[dir.size()])) return false;
  return corvane::PathSame(path.substr(0, dir.size()), dir);
}

ownState ownState::resolve(const std::vector<std::string>& dirs, const std::vector<std::string>& jobs,
                           const std::string& root) {
  ownState out;
  // An entry that is empty, does not resolve or is no directory is left out without an error.
  const auto add = [&out](const std::string& d, std::string job) {
    if (d.empty()) return;
    auto real = corvane::PathResolve(d);
    if (!real) return;
    auto st = corvane::PathStat(*real);
    if (!st || !st->IsDir()) return;
    out.dirs_.push_back({std::move(*real), st->dev, st->ino, std::move(job)});
  };
  // Own directories go in first, with an empty job: named() returns the first match, so one that
  // is also a job counts as own state.
  for (const std::string& d : dirs) add(d, {});
  std::string home;
  bool homeRead = false;
  for (const std::string& j : jobs) {
    // Only a job strictly below this one is passed over; its own directory
    // and the jobs above it are this sweep's or none of its business.
    auto real = corvane::PathResolve(j);
    if (!real || root.empty() || !pathWithin(*real, root) || corvane::PathSame(*real, root)) continue;
    if (!homeRead) {
      home = homeResolved();
      homeRead = true;
    }
    add(*real, homeShown(*real, home));
  }
  return out;
}

std::optional<std::string> ownState::named(const std::string& path, const corvane::FileInfo& info) const {
  for (const dir& d : dirs_) {
    // Device and inode match the directory even under another path; a pair of zeros identifies
    // nothing and leaves only the path to compare.
    if ((d.dev != 0 || d.ino != 0) && info.dev == d.dev && info.ino == d.ino) return d.job;
    if (corvane::PathSame(path, d.path)) return d.job;
  }
  return std::nullopt;
}

std::optional<std::string> ownState::rootHeld(const std::string& root) const {
  for (const dir& d : dirs_) {
    if (d.job.empty() && pathWithin(root, d.path)) return d.path;
  }
  // The root and every directory above it.
  std::string at = root;
  for (;;) {
    if (markerIn(at)) return at;
    const size_t rootLen = corvane::PathRootLength(at);
    if (at.size() <= rootLen) break;
    // Cuts the last name, then the separators before it, but never into the root: "/a/b" becomes
    // "/a", then "/".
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
  if (auto job = own_.named(path, info); job && !job->empty()) {
    if (log_.Enabled(tressle::kDebug)) {
      log_.Debug("another job's directory, passed over", tressle::Str("scope", "ownPassed"),
                 tressle::Str("path", path), tressle::Str("job", *job));
    }
    if (rec_ != nullptr) rec_->passedJob(*job);
    return true;
  }
  // A match here has an empty job, which marks own state.
  bool own = own_.named(path, info).has_value();
  if (!own && fs_) {
    // Looked up below the job's directory handle, never through a link.
    std::string marker(rel);
    marker += corvane::kPathSeparator;
    marker += kStateMarker;
    auto st = fs_->lstat(marker, path);
    // A failed lookup counts as no marker, so the directory is not passed over.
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
