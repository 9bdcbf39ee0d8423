// The live counters of one sweep, read by the panel while the sweep runs.
//
// A sweepProgress is shared (std::shared_ptr) by the sweep that counts into
// it and by the job's instance that shows it. The sweep's walker threads
// change the tally through count(), each change one short hold of the lock
// of the thread's own share of the counters (a walker counts two or three
// times per file, and a single lock had every walker queue on it); a
// reader adds up the shares, taking each share's lock in turn, so it never
// stops a walker for longer than one counter update, and each change is
// seen whole. Changes are additions only. The stage is a single atomic.
//
// Threads: every method may be called from any thread at any time.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corvane/timeutil.h"
#include "internal/daemon/tally.h"

namespace vantrel::daemon {

// Where a sweep is: walking the job's directory, walking the archive,
// keeping the directory under its size cap (the cap's own walks and
// deletions), or removing empty directories. Text forms "walk", "archive
// walk", "size cap", "directories".
enum class SweepStage { Walk, ArchiveWalk, Directories, SizeCap };

std::string_view SweepStageText(SweepStage s);

// What a reader sees of a running sweep.
struct Progress {
  SweepStage Stage = SweepStage::Walk;
  corvane::Duration Elapsed{0};  // since the sweep began
  vantrel::daemon::Tally Tally;  // the counters so far

  friend bool operator==(const Progress&, const Progress&) = default;
};

// {"stage": text, "elapsed_seconds": real, "tally": {...}}
void to_json(nlohmann::json& j, const Progress& p);
void to_json(nlohmann::ordered_json& j, const Progress& p);

class sweepProgress {
 public:
  // Applies `change`, which only adds, to the calling thread's share of
  // the tally, under that share's lock.
  template <class F>
  void count(F&& change) {
    share& s = shares_[shareIndex()];
    std::lock_guard lock(s.mu);
    change(s.tally);
  }
  Tally tally() const;

  // Set by the sweep when it begins (its "now"), and at each change of stage.
  void begin(corvane::Time began);
  void stageSet(SweepStage s) { stage_.store(static_cast<int>(s), std::memory_order_relaxed); }

  // The stage, the time since the sweep began (measured at `now`) and a
  // copy of the counters.
  Progress snapshot(corvane::Time now) const;

 private:
  static constexpr size_t kShares = 16;
  // A share of the counters, on a cache line of its own.
  struct alignas(64) share {
    mutable std::mutex mu;
    Tally tally;  // guarded by mu
  };
  // The calling thread's share: threads take them in turn as they first count.
  static size_t shareIndex();
  // The shares added up.
  Tally sum() const;

  std::array<share, kShares> shares_;
  mutable std::mutex mu_;
  corvane::Time began_;   // guarded by mu_
  std::atomic<int> stage_{0};
};

}  // namespace vantrel::daemon
