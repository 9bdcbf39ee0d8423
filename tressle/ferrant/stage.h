// Each logging thread's short list of records on their way into the
// transport's shared queue.
//
// Logging threads meeting at one queue for every record pull its lock and
// its slots from processor to processor, and that costs more than encoding
// the record. So a thread first adds its record to a stage of its own, whose
// lock only that thread and the draining task ever take, and moves its
// stage into the queue a few dozen records at a time. The drain collects
// every stage before it takes a batch, so a record never waits in a stage
// longer than it would have waited in the queue.
//
// Threads: stageSet::mine is called by any thread, for itself. forEach is
// called by the drain, and by a thread logging as it ends. A stage's fields are guarded by its own mu; a thread
// ending marks its stages orphaned, and forEach forgets an orphaned stage
// once it is empty. Lock order: stageSet's mutex before a stage's mu.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "tressle/ferrant/rec.h"

namespace tressle::ferrant {

// Each stage on cache lines of its own: a thread taking its own stage's
// lock for every record must not pull in a line another thread's stage
// writes to.
struct alignas(64) stage {
  // A stage is moved into the queue when it holds this many records or
  // bytes, whichever comes first.
  static constexpr size_t kRecords = 32;
  static constexpr size_t kBytes = 64 * 1024;
  static_assert(kRecords <= 64, "a stage's ranks are the bits of one word");

  // Buffers kept for reuse: at most kRecords, each of at most kSpareCap.
  static constexpr size_t kSpareCap = 4096;

  const std::thread::id owner = std::this_thread::get_id();  // the thread it was made on
  spinMutex mu;
  std::vector<rec> recs;    // guarded by mu; oldest first
  uint64_t lows = 0;        // guarded by mu; bit i set: recs[i] is of rank low
  size_t bytes = 0;         // guarded by mu; sum of the sizes of recs
  std::vector<rec> spares;  // guarded by mu; buffers of dropped records
  bool orphan = false;      // guarded by mu; its thread has ended
  bool detached = false;    // guarded by mu; its stageSet has been destroyed

  // All below require mu.
  bool due() const { return recs.size() >= kRecords || bytes >= kBytes; }
  // Adds a copy of `line`, of rank `rk`, in a spare buffer when the newest
  // spare is big enough, else in a new one. Requires !due(): a stage is
  // moved into the queue as soon as it is due, so it never holds more
  // records than `lows` has bits.
  void add(std::string_view line, rank rk);
  bool low(size_t i) const { return (lows >> i) & 1; }
  // Empties recs after they were moved into the queue; what the queue gave
  // back in their place (the records it dropped) becomes spares, within
  // their bounds, or is freed.
  void clearPublished();
};

// The stages of one transport, one for each thread that has logged to it.
class stageSet {
 public:
  stageSet();
  // Marks every stage detached; threads still holding one let it go.
  ~stageSet();
  stageSet(const stageSet&) = delete;
  stageSet& operator=(const stageSet&) = delete;

  // The calling thread's stage, made on its first call. Null once the
  // thread's own table of stages has been destroyed (a logging call from a
  // thread-exit destructor): the caller then moves the thread's orphaned
  // stages into the queue (forEach, by owner) and queues the record itself.
  stage* mine();

  // Calls f(stage&) with each stage's mu held, then forgets the stages of
  // ended threads that f left empty.
  template <class F>
  void forEach(F&& f) {
    visit(f, false);
  }
  // The same, passing over each stage whose mu is held at that moment (its
  // thread is adding to it or moving it on); answers false when it passed
  // over one.
  template <class F>
  bool forEachFree(F&& f) {
    return visit(f, true);
  }

 private:
  stage* make();
  template <class F>
  bool visit(F& f, bool skipBusy) {
    bool all = true;
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < all_.size();) {
      stage& s = *all_[i];
      std::unique_lock sl(s.mu, std::defer_lock);
      if (skipBusy) {
        if (!sl.try_lock()) {
          all = false;
          ++i;
          continue;
        }
      } else {
        sl.lock();
      }
      f(s);
      const bool gone = s.orphan && s.recs.empty();
      sl.unlock();
      if (gone) {
        all_[i] = std::move(all_.back());
        all_.pop_back();
      } else {
        ++i;
      }
    }
    return all;
  }

  const uint64_t id_;  // unique in the process, never reused
  std::mutex mu_;
  std::vector<std::shared_ptr<stage>> all_;  // guarded by mu_
};

}  // namespace tressle::ferrant
