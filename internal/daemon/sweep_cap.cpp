// The size cap of a sweep: after the age rules, the oldest included files go
// until the rest add up to no more than the job's keep_under; the archive's
// files go before the tree's.
#include <algorithm>

#include "internal/daemon/sweep_state.h"

namespace vantrel::daemon {

using corvane::Duration;
using corvane::Error;
using corvane::FileInfo;
using tressle::Bool;
using tressle::Err;
using tressle::Int;
using tressle::Secs;
using tressle::Str;

namespace {

constexpr const char* kCapGuidance =
    "the file is left where it is and tried again on the next sweep; until then the directory "
    "stays above its size cap";

}  // namespace

namespace {

// Whether the file a goes before the file b.
bool goesBefore(bool aArchived, Duration aAge, std::string_view aPath, bool bArchived,
                Duration bAge, std::string_view bPath) {
  if (aArchived != bArchived) return aArchived;
  if (aAge != bAge) return aAge > bAge;
  return aPath < bPath;
}

}  // namespace

bool sweep::capBefore::operator()(const capped& a, const capped& b) const {
  return goesBefore(a.inArchive, a.age, a.path, b.inArchive, b.age, b.path);
}

void sweep::capOffer(const std::string& path, const FileInfo& info, Duration age, bool inArchive) {
  const capBefore before;
  std::lock_guard lock(capMu_);
  capTotal_ += info.size;
  if (capExcess_ == 0 && capHeld_.size() >= capBound_) {
    // The heap is full: this file is held only when it goes before the
    // last one held, which then makes room.
    capDropped_ = true;
    if (capHeld_.empty()) return;
    const capped& last = capHeld_.front();
    if (!goesBefore(inArchive, age, path, last.inArchive, last.age, last.path)) return;
  }
  capHeld_.push_back(capped{inArchive, age, path, info.size, info.dev, info.ino, info.mtime,
                            spec_.Modtime ? info.mtime : info.atime});
  std::push_heap(capHeld_.begin(), capHeld_.end(), before);
  capHeldBytes_ += info.size;
  const auto drop = [&] {
    std::pop_heap(capHeld_.begin(), capHeld_.end(), before);
    capHeldBytes_ -= capHeld_.back().size;
    capHeld_.pop_back();
  };
  if (capExcess_ == 0) {
    if (capHeld_.size() > capBound_) drop();
    return;
  }
  // The second walk: the last file held goes back whenever the files that
  // go before it already cover the excess.
  while (!capHeld_.empty() && capHeldBytes_ - capHeld_.front().size >= capExcess_) drop();
}

void sweep::capCut(const corvane::Stop& stop) {
  if (spec_.KeepUnder <= 0) return;
  const auto log = log_.With(Str("scope", "capCut"));
  int64_t excess = 0;
  bool again = false;
  {
    std::lock_guard lock(capMu_);
    excess = capTotal_ - spec_.KeepUnder;
    again = excess > 0 && capDropped_ && capHeldBytes_ < excess;
    if (excess <= 0 || again) {
      capHeld_ = {};
      capHeldBytes_ = 0;
    }
    if (again) {
      capTotal_ = 0;
      capExcess_ = excess;
    }
  }
  if (excess <= 0) {
    log.Debug("files fit under the size cap", Int("keep_under_bytes", spec_.KeepUnder));
    return;
  }
  if (again) {
    log.Debug("size cap holds too few of the oldest files, walking again", Int("excess_bytes", excess),
              Int("held", static_cast<int64_t>(capBound_)));
    if (Error err = capRewalk(stop)) {
      log.Debug("second walk ended early, nothing deleted for the cap", Err(err));
      return;
    }
  }
  std::vector<capped> chosen;
  {
    std::lock_guard lock(capMu_);
    // Files gone since the first walk lower what must go.
    if (again) excess = std::min(excess, capTotal_ - spec_.KeepUnder);
    chosen = std::exchange(capHeld_, {});
    capHeldBytes_ = 0;
  }
  std::sort(chosen.begin(), chosen.end(), capBefore{});
  int64_t gone = 0;
  for (const capped& c : chosen) {
    if (gone >= excess || stop.Raised()) return;
    gone += c.size;
    if (Error err = capDelete(c)) {
      log_.Warn("path not cleaned", Str("scope", "capCut"), Str("path", c.path), Err(err),
                Str("guidance", kCapGuidance));
      count([](Tally& t) { t.Failures++; });
    }
  }
}

Error sweep::capRewalk(const corvane::Stop& stop) {
  progress_->stageSet(SweepStage::Walk);
  Error err = walk(
      stop, root_,
      [this](const std::string& path, const FileInfo& info) { return capRevisit(path, info, false); },
      true);
  if (err || archive_.empty()) return err;
  progress_->stageSet(SweepStage::ArchiveWalk);
  if (Error err = archiveWalk(stop, true)) return err;
  for (const auto& m : moved_) {
    if (stop.Raised()) return stop.Reason();
    (void)capRevisit(m.target, m.info, true);
  }
  return Error();
}

std::pair<frandle::walk::WalkState, Error> sweep::capRevisit(const std::string& path,
                                                             const FileInfo& info, bool inArchive) {
  using frandle::walk::WalkState;
  if (!inArchive) {
    // The tree: the same selection as the first walk.
    if (!archive_.empty() && path == archive_) return {WalkState::Skip, Error()};
    std::string buf;
    auto rel = relView(path, buf);
    if (!rel) return {WalkState::Continue, Error()};
    const selection sel = selects(*rel);
    if (sel.err) return {WalkState::Continue, Error()};
    if (sel.excluded) return {WalkState::Skip, Error()};
    if (info.IsDir() || !sel.included) return {WalkState::Continue, Error()};
  } else if (info.IsDir()) {
    return {WalkState::Continue, Error()};
  }
  // What the age rules leave; a file they would move or delete (whose move
  // or deletion failed in the first walk) is not the cap's.
  const Duration a = age(info);
  const bool byDelete = inArchive || archive_.empty();
  const bool left = byDelete ? !(a > spec_.DeleteAfter) : !(a > spec_.ArchiveAfter);
  if (left) capOffer(path, info, a, inArchive);
  return {WalkState::Continue, Error()};
}

Error sweep::capDelete(const capped& c) {
  std::string buf;
  auto rel = relView(c.path, buf);
  if (!rel) return rel.error();
  if (rec_ != nullptr) {
    rec_->deleted(std::string(*rel), c.size, true);
  } else {
    if (!fs_) return fs_.error();
    // The cap chose the file by what the walk saw, maybe a while ago: a file
    // written or replaced since is not the one chosen, and stays.
    auto st = fs_->lstat(*rel, c.path);
    if (!st) return st.error();
    // The age time is checked too: a file read since, when the job ages by
    // access, is younger now than when it was chosen.
    const corvane::Time ageTime = spec_.Modtime ? st->mtime : st->atime;
    if (st->dev != c.dev || st->ino != c.ino || st->size != c.size || !st->mtime.Equal(c.mtime) ||
        !ageTime.Equal(c.ageTime) || !st->IsRegular()) {
      log_.Debug("file changed since the walk met it, left for the next sweep", Str("scope", "capDelete"),
                 Str("path", c.path));
      return Error();
    }
    if (Error err = fs_->unlink(*rel, c.path)) return err;
  }
  log_.Info("file deleted", Str("scope", "capDelete"), Str("path", c.path), Str("reason", "size cap"),
            Secs("age_seconds", c.age), Int("keep_under_bytes", spec_.KeepUnder),
            Bool("in_archive", c.inArchive), Int("bytes", c.size));
  count([&](Tally& t) {
    t.Deleted++;
    t.DeletedBytes += c.size;
    t.Capped++;
  });
  return Error();
}

void sweep::movesReplay(const corvane::Stop& stop) {
  // The archive walk would meet these files in the archive, with the times
  // they had in the tree. They are kept for the cap's second walk.
  std::vector<sweepRecorder::Move> moves = rec_->movesTake();
  for (const auto& m : moves) {
    if (stop.Raised()) return;
    if (Error err = fileDelete(m.target, m.info)) {
      log_.Warn("path not cleaned", Str("scope", "movesReplay"), Str("path", m.target), Err(err));
      count([](Tally& t) { t.Failures++; });
    }
  }
  if (spec_.KeepUnder > 0) moved_ = std::move(moves);
}

}  // namespace vantrel::daemon
