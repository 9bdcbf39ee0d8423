// The last phase of a sweep: removing candidate directories that are empty
// and unchanged for longer than "delete after", deepest first.
#include <algorithm>

#include "internal/daemon/sweep_state.h"

namespace vantrel::daemon {

using corvane::Duration;
using corvane::Error;
using tressle::Bool;
using tressle::Err;
using tressle::Int;
using tressle::Secs;
using tressle::Str;

namespace {

size_t separators(const std::string& p) {
  return static_cast<size_t>(std::count(p.begin(), p.end(), corvane::kPathSeparator));
}

std::string parentOf(const std::string& path) {
  const size_t at = path.rfind(corvane::kPathSeparator);
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

}  // namespace

void sweep::previewMet(const std::string& path) {
  std::string parent = parentOf(path);
  std::lock_guard lock(mu_);
  met_[std::move(parent)]++;
}

void sweep::previewGone(const std::string& path) {
  std::string parent = parentOf(path);
  std::lock_guard lock(mu_);
  gone_[std::move(parent)]++;
}

bool sweep::previewEmptied(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto met = met_.find(dir);
  if (met == met_.end() || met->second == 0) return false;
  auto gone = gone_.find(dir);
  return gone != gone_.end() && gone->second == met->second;
}

void sweep::dirKeep(const std::string& dir) {
  std::lock_guard lock(mu_);
  dirs_.push_back(dir);
}

void sweep::dirsRemove(const corvane::Stop& stop) {
  const auto log = log_.With(Str("scope", "dirsRemove"));
  // The walks have ended: no other thread touches the list any more.
  std::vector<std::string> dirs = this->dirs();
  // Deeper paths first, so a parent is examined after its children. Equal
  // depths go in path order, which keeps neighbours in one subtree together
  // (their parents' handles are reused).
  std::vector<std::pair<size_t, std::string>> keyed;
  keyed.reserve(dirs.size());
  for (auto& d : dirs) keyed.emplace_back(separators(d), std::move(d));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  for (size_t i = 0; i < keyed.size(); i++) dirs[i] = std::move(keyed[i].second);
  log.Debug("checking directories deepest first", Int("candidates", static_cast<int64_t>(dirs.size())));
  for (const auto& d : dirs) {
    if (stop.Raised()) {
      log.Debug("cancelled before every directory was checked", Err(stop.Reason()));
      return;
    }
    if (Error err = dirRemove(d)) {
      log.Warn("empty directory not removed", Str("path", d), Err(err),
               Str("guidance", "the directory is left where it is and tried again on the next sweep"));
      count([](Tally& t) { t.Failures++; });
    }
  }
  log.Debug("directories checked", Int("candidates", static_cast<int64_t>(dirs.size())));
}

Error sweep::dirRemove(const std::string& dir) {
  const auto log = log_.With(Str("scope", "dirRemove"), Str("path", dir));
  if (!fs_) return fs_.error();
  auto rel = relToRoot(dir);
  if (!rel) return rel.error();
  // A preview takes nothing away: a directory whose every entry this sweep
  // takes is not empty on disk, but the sweep leaves it empty, and changed
  // now: it waits out delete after like any young directory.
  if (rec_ != nullptr && previewEmptied(dir) && !rec_->filled(*rel)) {
    log.Debug("directory emptied by the sweep, removed by a later one");
    rec_->dirLater(*rel);
    previewGone(dir);
    return Error();
  }
  auto st = fs_->lstat(*rel, dir);
  if (!st) return st.error();
  // Directories are aged by modification time, whatever the job says.
  const Duration a = now_.Sub(st->mtime);
  if (!(a > spec_.DeleteAfter)) {
    log.Debug("directory kept, changed more recently than delete after", Secs("age_seconds", a),
              Secs("delete_after_seconds", spec_.DeleteAfter));
    return Error();
  }
  auto [empty, err] = dirEmpty(dir);
  // A preview moves nothing: a directory that a move it wrote down fills is
  // not empty.
  if (empty && !err && rec_ != nullptr && rec_->filled(*rel)) empty = false;
  if (err || !empty) {
    log.Debug("directory kept, not empty", Bool("empty", empty), Err(err));
    return err;
  }
  if (rec_ != nullptr) {
    rec_->dirRemoved(*rel);
    previewGone(dir);
  } else if (Error rerr = fs_->rmdir(*rel, dir)) {
    return rerr;
  }
  log.Info("empty directory removed", Secs("age_seconds", a),
           Secs("delete_after_seconds", spec_.DeleteAfter));
  count([](Tally& t) { t.DirsRemoved++; });
  return Error();
}

std::pair<bool, Error> sweep::dirEmpty(const std::string& dir) {
  const auto log = log_.With(Str("scope", "dirEmpty"), Str("path", dir));
  if (!fs_) return {false, fs_.error()};
  auto rel = relToRoot(dir);
  if (!rel) return {false, rel.error()};
  const corvane::EmptyAnswer a = fs_->empty(*rel, dir);
  if (!a.opened) return {false, a.err};
  if (a.read == 0 && !a.err) {
    log.Debug("directory holds nothing");
    return {true, Error()};
  }
  log.Debug("directory listed", Int("first_entries", a.read), Err(a.err));
  return {a.read == 0, a.err};
}

}  // namespace vantrel::daemon
