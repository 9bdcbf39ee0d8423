// Durations counted into fixed buckets, for the metrics a scrape reads.
//
// meterBuckets: the upper bounds, in seconds, ascending. durationMeter
// counts each observation into the first bucket whose bound it does not
// pass (or the last, unbounded one) and sums the observed seconds.
//
// Threads: observe and read may be called from any thread at once; they
// touch only atomics, so a reader never waits on the one observing. A
// read taken while an observation lands may see its count without its
// sum, or the reverse; the next read sees both.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vantrel::daemon {

template <size_t N>
using meterBuckets = std::array<double, N>;

// A snapshot of a durationMeter: the count per bucket (N + 1 of them, the
// last past every bound) and the sum of the seconds observed.
struct durationCounts {
  std::vector<double> bounds;
  std::vector<uint64_t> counts;
  double sum = 0;
};

template <size_t N>
class durationMeter {
 public:
  explicit constexpr durationMeter(const meterBuckets<N>& bounds) : bounds_(bounds) {}

  void observe(double seconds) {
    const size_t k = static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), seconds) -
                                         bounds_.begin());
    counts_[k].fetch_add(1, std::memory_order_relaxed);
    // Sums in nanoseconds: an integer that atomics add exactly.
    const double ns = std::max(seconds, 0.0) * 1e9;
    sumNanos_.fetch_add(static_cast<uint64_t>(ns), std::memory_order_relaxed);
  }

  durationCounts read() const {
    durationCounts c;
    c.bounds.assign(bounds_.begin(), bounds_.end());
    c.counts.reserve(N + 1);
    for (const auto& n : counts_) c.counts.push_back(n.load(std::memory_order_relaxed));
    c.sum = static_cast<double>(sumNanos_.load(std::memory_order_relaxed)) / 1e9;
    return c;
  }

 private:
  const meterBuckets<N> bounds_;
  std::array<std::atomic<uint64_t>, N + 1> counts_{};
  std::atomic<uint64_t> sumNanos_{0};
};

// A sweep's length: 10 ms to an hour.
inline constexpr meterBuckets<12> kSweepBuckets{0.01, 0.05, 0.1, 0.5, 1, 5, 10, 30, 60, 300, 900, 3600};

}  // namespace vantrel::daemon
