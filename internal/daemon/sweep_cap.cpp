// The size cap of a sweep: after the age rules, the oldest included files go
// until the rest add up to no more than the job's keep_under; the archive's
// files go before the tree's.
#include <algorithm>
#include <cerrno>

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
  if (capHeld_.size() >= capBound_ && (capHeld_.empty() || !before(c, capHeld_.front()))) {
    capHeapDropped_ = true;
    return;
  }
  if (capHeld_.size() >= capBound_) {
    // The one that goes last makes room in place: the heap never grows
    // past the bound (nor reallocates there).
    std::pop_heap(capHeld_.begin(), capHeld_.end(), before);
    capHeldBytes_ -= capHeld_.back().size;
    capHeld_.pop_back();
    capHeapDropped_ = true;
  }
  capHeldBytes_ += c.size;
  capHeld_.push_back(std::move(c));
  std::push_heap(capHeld_.begin(), capHeld_.end(), before);
  capHeldMost_ = std::max(capHeldMost_, capHeld_.size());
}

void sweep::capHeldReset(bool fill) {
  // Made here, on the caller's thread, at its full size: grown by the
  // walkers, the heap's buffers would stay behind in their threads' memory
  // pools from one walk to the next.
  capHeld_.clear();
  if (fill) {
    capHeld_.reserve(capBound_);
  } else {
    capHeld_.shrink_to_fit();
  }
  capHeldBytes_ = 0;
}

void sweep::capLinkMeet(const std::string& path, const FileInfo& info, Duration age, bool inArchive) {
  capLinked& e = capLinks_[{info.dev, info.ino}];
  if (e.names.empty()) {
    e.c = capped{inArchive, age, path, info.size, info.dev, info.ino, info.mtime,
                 spec_.Modtime ? info.mtime : info.atime, info.nlink, {}};
  }
  e.names.emplace_back(inArchive, path);
}

void sweep::capLinksFold(bool first) {
  for (auto& [id, e] : capLinks_) {
    // A name the walk did not meet (outside the job's directory, excluded,
    // or not included) keeps the bytes on disk whatever the cap removes.
    if (e.names.size() != e.c.nlink) {
      capLinksUnreached_++;
      continue;
    }
    // The file takes the place of its name that comes first.
    std::sort(e.names.begin(), e.names.end(), [](const auto& a, const auto& b) {
      return a.first != b.first ? a.first : a.second < b.second;
    });
    capped c = std::move(e.c);
    c.inArchive = e.names.front().first;
    c.path = e.names.front().second;
    for (size_t i = 1; i < e.names.size(); i++) c.links.push_back(std::move(e.names[i].second));
    if (!first) {
      (void)capPlace(c, false);
      continue;
    }
    capTotal_ += c.size;
    if (c.inArchive) capArchiveBytes_ += c.size;
    capAgeMin_[c.inArchive] = std::min(capAgeMin_[c.inArchive], c.age);
    capAgeMax_[c.inArchive] = std::max(capAgeMax_[c.inArchive], c.age);
    if (capHeld_.size() >= capBound_) capDropped_ = true;
    capHold(std::move(c));
  }
  capLinks_.clear();
}

void sweep::capOffer(const std::string& path, const FileInfo& info, Duration age, bool inArchive) {
  std::lock_guard lock(capMu_);
  // A file of several names counts once, when the walks have ended.
  if (info.nlink > 1) {
    capLinkMeet(path, info, age, inArchive);
    return;
  }
  capTotal_ += info.size;
  if (inArchive) capArchiveBytes_ += info.size;
  capAgeMin_[inArchive] = std::min(capAgeMin_[inArchive], age);
  capAgeMax_[inArchive] = std::max(capAgeMax_[inArchive], age);
  if (capHeld_.size() >= capBound_) capDropped_ = true;
  capHold(capped{inArchive, age, path, info.size, info.dev, info.ino, info.mtime,
                 spec_.Modtime ? info.mtime : info.atime, info.nlink, {}});
}

bool sweep::capPlace(const capped& c, bool asMet) {
  capFound& f = capFound_;
  f.total += c.size;
  if (capLo_ && capAtOrBefore(c.inArchive, c.age, c.path, *capLo_)) {
    bool goes = false;
    if (capMode_ == capWalk::Delete) {
      // It goes now when the bytes this walk has met after it already
      // exceed the cap; otherwise it waits for the walk's end. A preview
      // changes nothing, so the tree it walks is the one its line was
      // drawn on: every file before the line goes.
      const size_t slot = capSlot(c.inArchive, c.age);
      goes = asMet && (rec_ != nullptr || capProved(slot, c.size, f.total - c.size - f.before));
      capSums_.add(slot, c.size);
      if (!goes) capHold(c);
    }
    f.before += c.size;
    return goes;
  }
  if (!capHi_ || capAtOrBefore(c.inArchive, c.age, c.path, *capHi_)) {
    f.within += c.size;
    f.withinFiles++;
    if (capMode_ == capWalk::Count) {
      const size_t b = capBucket(c.age);
      f.bucketBytes[b] += c.size;
      f.bucketFiles[b]++;
    } else {
      capHold(c);
    }
  }
  return false;
}

void sweep::capMeet(const std::string& path, const FileInfo& info, Duration age, bool inArchive) {
  const capped c{inArchive, age, path, info.size, info.dev, info.ino, info.mtime,
                 spec_.Modtime ? info.mtime : info.atime, info.nlink, {}};
  bool goes = false;
  {
    std::lock_guard lock(capMu_);
    if (info.nlink > 1) {
      capLinkMeet(path, info, age, inArchive);
      return;
    }
    goes = capPlace(c, true);
  }
  // Proved: it goes, whatever the rest of the walk finds. The deletion
  // re-checks the file against what this walk just saw.
  if (goes) {
    capDeleteOrReport(c);
  }
}

namespace {

__extension__ typedef unsigned __int128 wide;

// The first distance from the oldest age that falls in bucket j of n over
// w ages: ceil(j*w/n).
wide bucketFrom(size_t j, wide w, size_t n) { return (wide(j) * w + n - 1) / n; }

}  // namespace

void sweep::capSums::add(size_t slot, int64_t v) {
  all += v;
  for (size_t i = slot + 1; i < t.size(); i += i & (~i + 1)) t[i] += v;
}

int64_t sweep::capSums::after(size_t slot) const {
  int64_t upto = 0;  // slots 0..slot
  for (size_t i = std::min(slot + 1, t.size() - 1); i > 0; i -= i & (~i + 1)) upto += t[i];
  return all - upto;
}

size_t sweep::capSlot(bool inArchive, Duration age) const {
  // The archive's files come before the tree's; a slot holds one or more
  // ages, older first, so a file of a later slot always comes after one of
  // an earlier slot (files of one slot are not told apart).
  if (inArchive != capPart_) return 0;
  const size_t n = capSums_.t.size() - 2;  // the age slots, 1..n
  if (age >= capSlotHi_) return 1;
  if (age <= capSlotLo_) return n;
  const wide d = wide(capSlotHi_.count()) - wide(capSlotLo_.count()) + 1;
  const wide from = wide(capSlotHi_.count()) - wide(age.count());
  return 1 + static_cast<size_t>(from * n / d);
}

bool sweep::capProved(size_t slot, int64_t size, int64_t afterLine) const {
  // The rule lets a file go when the files at or after it add up to more
  // than the cap. Those met so far are a part of them: the file itself,
  // every file met past the lower line, and the files of later slots.
  return afterLine + capSums_.after(slot) + size > spec_.KeepUnder;
}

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
    capPart_ = part;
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
      capHeldReset(mode != capWalk::Count);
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

void sweep::capDeleteHeld(const corvane::Stop& stop, int64_t total) {
  std::vector<capped> chosen;
  {
    std::lock_guard lock(capMu_);
    chosen = std::exchange(capHeld_, {});
    capHeldBytes_ = 0;
  }
  std::sort(chosen.begin(), chosen.end(), capBefore{});
  // The walk that met these files may have ended a while ago: each held
  // file is read again, and one gone or changed since counts as it is now
  // (a changed file stays; its bytes still count).
  std::vector<int64_t> now(chosen.size());
  // Read in path order, so that neighbours share their directories' handles.
  std::vector<size_t> byPath(chosen.size());
  for (size_t i = 0; i < byPath.size(); i++) byPath[i] = i;
  std::sort(byPath.begin(), byPath.end(),
            [&](size_t a, size_t b) { return chosen[a].path < chosen[b].path; });
  for (const size_t i : byPath) {
    const capped& c = chosen[i];
    now[i] = c.size;
    std::string buf;
    auto rel = relView(c.path, buf);
    // A preview changes nothing and may hold files it only moved in its
    // record: it reads nothing again.
    if (!rel || !fs_ || rec_ != nullptr) continue;
    auto st = fs_->lstat(*rel, c.path);
    if (!st) {
      if (corvane::ErrnoOf(st.error()) == ENOENT) now[i] = -1;  // gone
      continue;  // anything else: the deletion meets it and reports it
    }
    if (!capSame(c, *st)) now[i] = st->IsRegular() ? -2 - st->size : -2;
  }
  for (size_t i = 0; i < chosen.size(); i++) {
    if (now[i] == -1) total -= chosen[i].size;
    if (now[i] <= -2) total += (-2 - now[i]) - chosen[i].size;
  }
  const int64_t excess = total - spec_.KeepUnder;
  int64_t gone = 0;  // the bytes before the next file, in the order
  for (size_t i = 0; i < chosen.size(); i++) {
    if (gone >= excess || stop.Raised()) return;
    const capped& c = chosen[i];
    if (now[i] == -1) continue;
    if (now[i] <= -2) {
      gone += -2 - now[i];
      log_.Debug("file changed since the walk met it, left for the next sweep",
                 Str("scope", "capDelete"), Str("path", c.path));
      continue;
    }
    gone += c.size;
    capDeleteOrReport(c);
  }
}

bool sweep::capLastWalk(const corvane::Stop& stop, bool& again) {
  const auto log = log_.With(Str("scope", "capCut"));
  const int64_t cappedBefore = tally().Capped;
  {
    std::lock_guard lock(capMu_);
    capMode_ = capWalk::Delete;
    capFound_ = {};
    capHeldReset(true);
    capHeapDropped_ = false;
    // The slots span the ages before the lower line in its part, as the
    // first walks found them; files beyond go to the nearest end.
    capSlotHi_ = capAgeMax_[capPart_];
    capSlotLo_ = capLo_ && capLo_->inArchive == capPart_ ? capLo_->age : capAgeMin_[capPart_];
    if (capSlotLo_ > capSlotHi_) capSlotLo_ = capSlotHi_;
    const wide ages = wide(capSlotHi_.count()) - wide(capSlotLo_.count()) + 1;
    capSums_.reset(1 + static_cast<size_t>(std::min(ages, wide(kCapBound))));
  }
  if (Error err = capRewalk(stop)) {
    log.Debug("size cap's last walk ended early", Err(err));
    return false;
  }
  capFound f;
  std::vector<capped> held;
  {
    std::lock_guard lock(capMu_);
    f = std::exchange(capFound_, {});
    held = std::exchange(capHeld_, {});
    capHeldBytes_ = 0;
    again = capHeapDropped_;
  }
  std::sort(held.begin(), held.end(), capBefore{});
  pause();
  // The walk's total is known now: of the held files, those before the
  // line go when proved against everything the walk met, those between
  // the lines while the files before them do not yet cover the excess.
  const int64_t excess = f.total - spec_.KeepUnder;
  const int64_t afterLine = f.total - f.before;
  int64_t cum = f.before;
  log.Debug("size cap's last walk ended", Int("excess_bytes", excess), Int("before_bytes", f.before),
            Int("held", static_cast<int64_t>(held.size())), Bool("held_all", !again));
  for (const capped& c : held) {
    if (stop.Raised()) return true;
    bool goes = false;
    if (capLo_ && capAtOrBefore(c.inArchive, c.age, c.path, *capLo_)) {
      std::lock_guard lock(capMu_);
      goes = rec_ != nullptr || capProved(capSlot(c.inArchive, c.age), c.size, afterLine);
    } else {
      if (cum >= excess) break;
      goes = true;
      cum += c.size;
    }
    if (!goes) continue;
    capDeleteOrReport(c);
  }
  // Walk again only when this one made room and left files it could not
  // hold.
  again = again && rec_ == nullptr && tally().Capped > cappedBefore;
  return true;
}

void sweep::capCut(const corvane::Stop& stop) {
  if (spec_.KeepUnder <= 0) return;
  const auto log = log_.With(Str("scope", "capCut"));
  int64_t excess = 0;
  bool again = false;
  {
    std::lock_guard lock(capMu_);
    capLinksFold(true);
    excess = capTotal_ - spec_.KeepUnder;
    again = excess > 0 && capDropped_ && capHeldBytes_ < excess;
    if (excess <= 0 || again) {
      capHeld_ = {};
      capHeldBytes_ = 0;
    }
  }
  int64_t unreached = 0;
  {
    std::lock_guard lock(capMu_);
    unreached = std::exchange(capLinksUnreached_, 0);
  }
  if (unreached > 0) {
    log.Debug("files with names the size cap does not reach, neither counted nor deleted",
              Int("files", unreached));
  }
  if (excess <= 0) {
    log.Debug("files fit under the size cap", Int("keep_under_bytes", spec_.KeepUnder));
    return;
  }
  progress_->stageSet(SweepStage::SizeCap);
  pause();
  if (!again) {
    capDeleteHeld(stop, excess + spec_.KeepUnder);
    return;
  }
  log.Debug("size cap holds too few of the oldest files, walking again", Int("excess_bytes", excess),
            Int("held", static_cast<int64_t>(capBound_)));
  if (!capNarrow(stop, excess)) return;
  log.Debug("size cap found its line, deleting");
  for (bool again = true; again && !stop.Raised();) {
    if (!capLastWalk(stop, again)) return;
  }
}

Error sweep::capRewalk(const corvane::Stop& stop) {
  pause();
  Error err = [&] {
    Error err = walk(
        stop, root_,
        [this](const std::string& path, const FileInfo& info) { return capRevisit(path, info, false); },
        true);
    if (err || archive_.empty()) return err;
    return archiveWalk(stop, true);
  }();
  std::lock_guard lock(capMu_);
  if (err) {
    capLinks_.clear();
  } else {
    capLinksFold(false);
  }
  return err;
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
  if (!inArchive && rec_ != nullptr && !archive_.empty() && a > spec_.ArchiveAfter) {
    // A preview moves nothing: the file is met where the move would put it.
    std::string buf;
    auto rel = relView(path, buf);
    if (rel && !(a > spec_.DeleteAfter)) capMeet(moveTarget(*rel), info, a, true);
    return {WalkState::Continue, Error()};
  }
  const bool byDelete = inArchive || archive_.empty();
  const bool left = byDelete ? !(a > spec_.DeleteAfter) : !(a > spec_.ArchiveAfter);
  if (left) capMeet(path, info, a, inArchive);
  return {WalkState::Continue, Error()};
}

int64_t sweep::bytesFreed(const FileInfo& info) {
  return bytesFreed(info.dev, info.ino, info.nlink, info.size);
}

int64_t sweep::bytesFreed(uint64_t dev, uint64_t ino, uint64_t nlink, int64_t size) {
  if (nlink <= 1) return size;
  std::lock_guard lock(linkMu_);
  // The names it had when first removed from: a name met after an earlier
  // removal sees one less.
  auto [it, made] = linkRemoved_.try_emplace({dev, ino}, nlink, 0);
  return ++it->second.second >= it->second.first ? size : 0;
}

bool sweep::capSame(const capped& c, const FileInfo& st) const {
  // The age time is checked too: a file read since, when the job ages by
  // access, is younger now than when it was chosen.
  const corvane::Time ageTime = spec_.Modtime ? st.mtime : st.atime;
  return st.dev == c.dev && st.ino == c.ino && st.size == c.size && st.mtime.Equal(c.mtime) &&
         ageTime.Equal(c.ageTime) && st.IsRegular();
}

void sweep::capDeleteOrReport(const capped& c) {
  if (Error err = capDelete(c)) {
    log_.Warn("path not cleaned", Str("scope", "capCut"), Str("path", c.path), Err(err),
              Str("guidance", kCapGuidance));
    count([](Tally& t) { t.Failures++; });
  }
}

Error sweep::capDelete(const capped& c) {
  // A file of several names goes with every one of them; its bytes are
  // freed with the last.
  for (size_t i = 0; i <= c.links.size(); i++) {
    const std::string& path = i == 0 ? c.path : c.links[i - 1];
    std::string buf;
    auto rel = relView(path, buf);
    if (!rel) return rel.error();
    int64_t freed = 0;
    if (rec_ != nullptr) {
      freed = bytesFreed(c.dev, c.ino, c.nlink, c.size);
      rec_->deleted(std::string(*rel), freed, true, c.inArchive);
      previewGone(path);
    } else {
      if (!fs_) return fs_.error();
      // The cap chose the file by what the walk saw, maybe a while ago: a
      // file written or replaced since is not the one chosen, and stays.
      auto st = fs_->lstat(*rel, path);
      if (!st) return st.error();
      if (!capSame(c, *st)) {
        log_.Debug("file changed since the walk met it, left for the next sweep",
                   Str("scope", "capDelete"), Str("path", path));
        return Error();
      }
      if (Error err = fs_->unlink(*rel, path)) return err;
      freed = bytesFreed(c.dev, c.ino, c.nlink, c.size);
    }
    log_.Info("file deleted", Str("scope", "capDelete"), Str("path", path), Str("reason", "size cap"),
              Secs("age_seconds", c.age), Int("keep_under_bytes", spec_.KeepUnder),
              Bool("in_archive", c.inArchive), Int("bytes", c.size));
    count([&](Tally& t) {
      t.Deleted++;
      t.DeletedBytes += freed;
      t.Capped++;
    });
  }
  return Error();
}

std::string sweep::moveTarget(std::string_view rel) const {
  // The name the move would take: the same path in the archive, or a free
  // name beside it (as the sweep's move takes).
  auto wanted = relToRoot(corvane::PathJoin(archive_, rel));
  if (!wanted || !fs_) return corvane::PathJoin(archive_, rel);
  return corvane::PathJoin(root_, fs_->freeName(*wanted));
}

Error sweep::movePreview(std::string_view rel, const FileInfo& info) {
  const std::string target = moveTarget(rel);
  std::string buf;
  auto targetRel = relView(target, buf);
  if (!targetRel) return targetRel.error();
  rec_->archived(std::string(rel), info.size, *targetRel);
  previewGone(corvane::PathJoin(root_, rel));
  count([&](Tally& t) {
    t.Archived++;
    t.ArchivedBytes += info.size;
  });
  // The archive walk would meet the file there, with the times it has
  // here (a move keeps them).
  return fileDelete(target, info, false);
}

}  // namespace vantrel::daemon
