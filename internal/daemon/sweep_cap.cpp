// The size cap of a sweep: after the age rules, the oldest included files go
// until the rest add up to no more than the job's keep_under; the archive's
// files go before the tree's.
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

bool sweep::capFirst::operator()(const capped& a, const capped& b) const {
  // True when b goes before a, so the heap's top is the next file to go.
  if (a.inArchive != b.inArchive) return b.inArchive;
  if (a.age != b.age) return b.age > a.age;
  return b.path < a.path;
}

void sweep::capOffer(const std::string& path, const FileInfo& info, Duration age, bool inArchive) {
  std::vector<capped> out;
  {
    std::lock_guard lock(capMu_);
    capped c{inArchive, age, path, info.size, info.dev, info.ino, info.mtime,
             spec_.Modtime ? info.mtime : info.atime};
    if (capLine_ && capFirst{}(*capLine_, c)) {
      // It goes before a file already pushed out: it goes too.
      out.push_back(std::move(c));
    } else {
      capKept_.push(std::move(c));
      capBytes_ += info.size;
    }
    // What leaves the kept set never comes back: every later file only adds
    // to the total, so the files that stay can only get fewer.
    while (capBytes_ > spec_.KeepUnder && !capKept_.empty()) {
      out.push_back(capKept_.top());
      capBytes_ -= out.back().size;
      capKept_.pop();
      capLine_ = out.back();
    }
  }
  for (const capped& c : out) {
    if (Error err = capDelete(c)) {
      log_.Warn("path not cleaned", Str("scope", "capOffer"), Str("path", c.path), Err(err),
                Str("guidance", kCapGuidance));
      count([](Tally& t) { t.Failures++; });
    }
  }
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
  // they had in the tree.
  for (const auto& m : rec_->movesTake()) {
    if (stop.Raised()) return;
    if (Error err = fileDelete(m.target, m.info)) {
      log_.Warn("path not cleaned", Str("scope", "movesReplay"), Str("path", m.target), Err(err));
      count([](Tally& t) { t.Failures++; });
    }
  }
}

}  // namespace vantrel::daemon
