// The daemon's requests to the store, counted for the metrics: how each
// ended and how long it took, since the process started.
//
// Threads: count and read from any thread at once; atomics only, so a
// scrape never waits on a request in flight.
#pragma once

#include <atomic>
#include <cstdint>

#include "internal/daemon/meter.h"

namespace vantrel::daemon {

// How a request ended: answered 200, answered another status, or no
// answer (no connection, the time limit, a cut answer).
enum class storeResult { ok, refused, failed };

// A request's length: 1 ms to the 15 s limit of one request.
inline constexpr meterBuckets<12> kStoreBuckets{0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                0.1,   0.25,   0.5,   1,    5,     15};

class storeMeter {
 public:
  // The process's one meter, which every store of the process counts into.
  static storeMeter& process();

  void count(storeResult r, double seconds);

  struct counts {
    uint64_t ok = 0;
    uint64_t refused = 0;
    uint64_t failed = 0;
    durationCounts lengths;
  };
  counts read() const;

 private:
  std::atomic<uint64_t> ok_{0}, refused_{0}, failed_{0};
  durationMeter<kStoreBuckets.size()> lengths_{kStoreBuckets};
};

}  // namespace vantrel::daemon
