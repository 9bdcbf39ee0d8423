// What the shipping sink counts for the daemon's metrics: the records it
// took by level, those it gave up by level, its posts by result, and since
// when records have waited to ship.
//
// Records taken are counted per logging thread, each thread in a block of
// its own (its own cache line), so that counting costs a logging thread no
// shared write; a thread's block is reused by a later thread once it ends,
// counts and all, so the sums stay whole. Everything else is atomics.
//
// Threads: every call from any thread at once; reads never wait on a
// logging thread or the poster.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>

#include "tressle/level.h"

namespace tressle::ferrant {

// The level groups counted: below DEBUG (DUMP), DEBUG, INFO, WARN, ERROR
// and above, in that order.
inline constexpr size_t kMeterLevels = 5;
size_t meterLevel(Level l);
// "dump", "debug", "info", "warn" or "error".
const char* meterLevelName(size_t k);

// How a post ended: a status 2xx, another status, or no answer.
enum class postResult { ok, refused, failed };

class shipMeter {
 public:
  // A record of level `l` taken by the sink (counted for the whole
  // process: the sinks of one process share the count).
  static void taken(Level l);
  static std::array<uint64_t, kMeterLevels> takenCounts();

  // A record given up: of rank high (INFO and above) or low.
  void dropped(bool high) { (high ? droppedHigh_ : droppedLow_).fetch_add(1, std::memory_order_relaxed); }
  void posted(postResult r);

  // A record is waiting to ship: marks now unless something already waits.
  void waiting();
  // The poster found nothing left to ship.
  void caughtUp() { waitingSince_.store(0, std::memory_order_relaxed); }

  struct reading {
    uint64_t droppedLow = 0, droppedHigh = 0;
    uint64_t postsOk = 0, postsRefused = 0, postsFailed = 0;
    double waitingSeconds = 0;  // since the oldest record waiting was taken; 0 when none waits
  };
  reading read() const;

 private:
  // Lines apart: the mark is read for every record, while a full queue
  // counts a drop for every record from every logging thread.
  alignas(64) std::atomic<int64_t> waitingSince_{0};  // steady_clock nanoseconds, 0: none waits
  alignas(64) std::atomic<uint64_t> droppedLow_{0}, droppedHigh_{0};
  std::atomic<uint64_t> postsOk_{0}, postsRefused_{0}, postsFailed_{0};
};

}  // namespace tressle::ferrant
