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

bool sweep::capAtOrBefore(bool inArchive, Duration age, std::string_view path, const capLine& line) {
  if (inArchive != line.inArchive) return inArchive;
  if (age != line.age) return age > line.age;
  return line.allPaths || path <= line.path;
}

void sweep::capHold(capped c) {
  const capBefore before;
  // When full, the file is held only when it goes before the last one
  // held, which then makes room.
  if (capHeld_.size() >= capBound_ && (capHeld_.empty() || !before(c, capHeld_.front()))) return;
  capHeldBytes_ += c.size;
  capHeld_.push_back(std::move(c));
  std::push_heap(capHeld_.begin(), capHeld_.end(), before);
  if (capHeld_.size() > capBound_) {
    std::pop_heap(capHeld_.begin(), capHeld_.end(), before);
    capHeldBytes_ -= capHeld_.back().size;
    capHeld_.pop_back();
  }
  capHeldMost_ = std::max(capHeldMost_, capHeld_.size());
}

void sweep::capOffer(const std::string& path, const FileInfo& info, Duration age, bool inArchive) {
  std::lock_guard lock(capMu_);
  capTotal_ += info.size;
  if (inArchive) capArchiveBytes_ += info.size;
  capAgeMin_[inArchive] = std::min(capAgeMin_[inArchive], age);
  capAgeMax_[inArchive] = std::max(capAgeMax_[inArchive], age);
  if (capHeld_.size() >= capBound_) capDropped_ = true;
  capHold(capped{inArchive, age, path, info.size, info.dev, info.ino, info.mtime,
                 spec_.Modtime ? info.mtime : info.atime});
}

void sweep::capMeet(const std::string& path, const FileInfo& info, Duration age, bool inArchive) {
  const auto make = [&] {
    return capped{inArchive, age, path, info.size, info.dev, info.ino, info.mtime,
                  spec_.Modtime ? info.mtime : info.atime};
  };
  bool goes = false;
  {
    std::lock_guard lock(capMu_);
    capFound& f = capFound_;
    f.total += info.size;
    if (capLo_ && capAtOrBefore(inArchive, age, path, *capLo_)) {
      f.before += info.size;
      goes = capMode_ == capWalk::Delete;
    } else if (!capHi_ || capAtOrBefore(inArchive, age, path, *capHi_)) {
      f.within += info.size;
      f.withinFiles++;
      if (capMode_ == capWalk::Count) {
        const size_t b = capBucket(age);
        f.bucketBytes[b] += info.size;
        f.bucketFiles[b]++;
      } else {
        capHold(make());
      }
    }
  }
  // Before the line: it goes, whatever the rest of the walk finds. The
  // deletion re-checks the file against what this walk just saw.
  if (goes) {
    if (Error err = capDelete(make())) {
      log_.Warn("path not cleaned", Str("scope", "capCut"), Str("path", path), Err(err),
                Str("guidance", kCapGuidance));
      count([](Tally& t) { t.Failures++; });
    }
  }
}

namespace {

__extension__ typedef unsigned __int128 wide;

// The first distance from the oldest age that falls in bucket j of n over
// w ages: ceil(j*w/n).
wide bucketFrom(size_t j, wide w, size_t n) { return (wide(j) * w + n - 1) / n; }

}  // namespace

size_t sweep::capBucket(Duration age) const {
  const size_t n = capFound_.bucketBytes.size();
  if (age >= capAgeHi_) return 0;
  if (age < capAgeLo_) return n - 1;
  const wide d = wide(capAgeHi_.count()) - wide(capAgeLo_.count()) + 1;
  const wide from = wide(capAgeHi_.count()) - wide(age.count());
  return static_cast<size_t>(from * n / d);
}

bool sweep::capNarrow(const corvane::Stop& stop, int64_t excess) {
  const auto log = log_.With(Str("scope", "capCut"));
  bool part = false;  // the cut lies among the archive's files
  {
    std::lock_guard lock(capMu_);
    // The part of the order where the cut lies, as the first walks found it.
    part = capArchiveBytes_ >= excess;
    const capLine archiveEnd{true, Duration::min(), std::string(), true};
    capLo_ = part ? std::nullopt : std::optional(archiveEnd);
    capHi_ = part ? std::optional(archiveEnd) : std::nullopt;
    capAgeLo_ = capAgeMin_[part];
    capAgeHi_ = capAgeMax_[part];
    capMode_ = capAgeLo_ < capAgeHi_ ? capWalk::Count : capWalk::Window;
  }
  for (int round = 1;; round++) {
    capWalk mode;
    size_t n = 0;  // buckets, each spanning at least one age
    {
      std::lock_guard lock(capMu_);
      mode = capMode_;
      capFound_ = {};
      if (mode == capWalk::Count) {
        const wide ages = wide(capAgeHi_.count()) - wide(capAgeLo_.count()) + 1;
        n = static_cast<size_t>(std::min(ages, wide(std::clamp<size_t>(capBound_, 2, kCapBound))));
        capFound_.bucketBytes.assign(n, 0);
        capFound_.bucketFiles.assign(n, 0);
      }
      capHeld_ = {};
      capHeldBytes_ = 0;
    }
    if (Error err = capRewalk(stop)) {
      log.Debug("size cap's walk ended early, nothing more deleted for the cap", Err(err));
      return false;
    }
    capFound f;
    {
      std::lock_guard lock(capMu_);
      f = std::exchange(capFound_, {});
    }
    // Every walk counts again: files gone since lower what must go.
    excess = f.total - spec_.KeepUnder;
    log.Debug("size cap narrowed its line", Int("round", round), Int("excess_bytes", excess),
              Int("before_bytes", f.before), Int("within_bytes", f.within),
              Int("within_files", f.withinFiles), Bool("by_path", mode == capWalk::Window));
    if (excess <= 0) return false;
    if (f.before >= excess || f.before + f.within < excess) {
      log.Debug("tree changed between the size cap's walks, nothing more deleted for the cap");
      return false;
    }
    std::lock_guard lock(capMu_);
    if (mode == capWalk::Count) {
      size_t j = 0;
      int64_t cum = f.before;
      while (j + 1 < n && cum + f.bucketBytes[j] < excess) cum += f.bucketBytes[j++];
      const wide d = wide(capAgeHi_.count()) - wide(capAgeLo_.count()) + 1;
      const Duration hi = capAgeHi_ - Duration(static_cast<int64_t>(bucketFrom(j, d, n)));
      const Duration lo = capAgeHi_ - Duration(static_cast<int64_t>(bucketFrom(j + 1, d, n) - 1));
      // The first and last buckets also hold what lies beyond the ages
      // they span (files changed since), so their outer line stays.
      if (j > 0) capLo_ = capLine{part, hi + Duration(1), std::string(), true};
      if (j + 1 < n) capHi_ = capLine{part, lo, std::string(), true};
      capAgeLo_ = lo;
      capAgeHi_ = hi;
      if (f.bucketFiles[j] <= int64_t(capBound_)) return true;
      if (lo == hi) capMode_ = capWalk::Window;
      continue;
    }
    // By path: the held files are the capBound() that go first after the
    // lower line; the cut is among them, or the line moves past them.
    if (capHeld_.empty()) return false;
    const capped& last = capHeld_.front();
    const capLine past{last.inArchive, last.age, last.path, false};
    const bool covered = f.before + capHeldBytes_ >= excess;
    capHeld_ = {};
    capHeldBytes_ = 0;
    if (covered) {
      capHi_ = past;
      return true;
    }
    capLo_ = past;
  }
}

void sweep::capDeleteHeld(const corvane::Stop& stop, int64_t excess) {
  std::vector<capped> chosen;
  {
    std::lock_guard lock(capMu_);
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
  }
  if (excess <= 0) {
    log.Debug("files fit under the size cap", Int("keep_under_bytes", spec_.KeepUnder));
    return;
  }
  progress_->stageSet(SweepStage::SizeCap);
  if (!again) {
    capDeleteHeld(stop, excess);
    return;
  }
  log.Debug("size cap holds too few of the oldest files, walking again", Int("excess_bytes", excess),
            Int("held", static_cast<int64_t>(capBound_)));
  if (!capNarrow(stop, excess)) return;
  log.Debug("size cap found its line, deleting");
  // The last walk: what lies before the lower line goes as it is met; of
  // what lies between the lines, the oldest go once the walk has ended.
  {
    std::lock_guard lock(capMu_);
    capMode_ = capWalk::Delete;
    capFound_ = {};
    capHeld_ = {};
    capHeldBytes_ = 0;
  }
  if (Error err = capRewalk(stop)) {
    log.Debug("size cap's last walk ended early", Err(err));
    return;
  }
  capFound f;
  {
    std::lock_guard lock(capMu_);
    f = std::exchange(capFound_, {});
  }
  capDeleteHeld(stop, f.total - spec_.KeepUnder - f.before);
}

Error sweep::capRewalk(const corvane::Stop& stop) {
  Error err = walk(
      stop, root_,
      [this](const std::string& path, const FileInfo& info) { return capRevisit(path, info, false); },
      true);
  if (err || archive_.empty()) return err;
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
  if (left) capMeet(path, info, a, inArchive);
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
