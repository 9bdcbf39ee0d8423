/*
 * Counts records taken in per-thread blocks and sums them on demand; posts, drops and the waiting
 * mark are atomics of each meter. A thread's first record fetches it a block from the shared set,
 * under the set's lock, and its exit gives the block back with the counts still in it. Summing
 * therefore walks the list of all blocks, not just those in use.
 */
#include "tressle/ferrant/meter.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace tressle::ferrant {

namespace {

struct alignas(64) levelBlock {
  std::array<std::atomic<uint64_t>, kMeterLevels> n{};
};

// Every block ever handed out (never freed: a reused block keeps its
// counts), and those whose thread has ended.
struct blockSet {
  std::mutex mu;
  std::vector<std::unique_ptr<levelBlock>> all;  // guarded by mu
  std::vector<levelBlock*> free;                 // guarded by mu
};

blockSet& blocks() {
  static blockSet* s = new blockSet;  // outlives every thread's holder
  return *s;
}

// Locks the set only on a thread's first record and at its exit; in between, get() is a null test.
struct holder {
  levelBlock* b = nullptr;
  levelBlock& get() {
    if (b == nullptr) {
      blockSet& s = blocks();
      std::lock_guard lock(s.mu);
      if (!s.free.empty()) {
        // The lock also orders the ended thread's last store before this thread's first load, so
        // relaxed adds continue from the full count.
        b = s.free.back();
        s.free.pop_back();
      } else {
        s.all.push_back(std::make_unique<levelBlock>());
        b = s.all.back().get();
      }
    }
    return *b;
  }
  ~holder() {
    if (b == nullptr) return;
    blockSet& s = blocks();
    std::lock_guard lock(s.mu);
    s.free.push_back(b);
  }
};

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

size_t meterLevel(Level l) {
  // Levels between the named ones fall to the group below: kInfo + 1 counts as 2, info.
  if (l < kDebug) return 0;
  if (l < kInfo) return 1;
  if (l < kWarn) return 2;
  if (l < kError) return 3;
  return 4;
}

const char* meterLevelName(size_t k) {
  static constexpr const char* names[kMeterLevels] = {"dump", "debug", "info", "warn", "error"};
  return k < kMeterLevels ? names[k] : "error";
}

void shipMeter::taken(Level l) {
  thread_local holder h;
  auto& n = h.get().n[meterLevel(l)];
  // Only this thread writes its block: a plain add, published atomically.
  n.store(n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

std::array<uint64_t, kMeterLevels> shipMeter::takenCounts() {
  std::array<uint64_t, kMeterLevels> sum{};
  blockSet& s = blocks();
  // Keeps a new thread from growing the list during the walk; counts may still move meanwhile.
  std::lock_guard lock(s.mu);
  for (const auto& b : s.all) {
    for (size_t k = 0; k < kMeterLevels; ++k) sum[k] += b->n[k].load(std::memory_order_relaxed);
  }
  return sum;
}

void shipMeter::posted(postResult r) {
  (r == postResult::ok ? postsOk_ : r == postResult::refused ? postsRefused_ : postsFailed_)
      .fetch_add(1, std::memory_order_relaxed);
}

void shipMeter::waiting() {
  // While something waits, a record costs one read here: no clock call and no write to the shared
  // line.
  if (waitingSince_.load(std::memory_order_relaxed) != 0) return;
  int64_t none = 0;
  // Succeeds only from 0, so when two threads race here the first mark stands.
  waitingSince_.compare_exchange_strong(none, steadyNanos(), std::memory_order_relaxed);
}

shipMeter::reading shipMeter::read() const {
  reading r;
  r.droppedLow = droppedLow_.load(std::memory_order_relaxed);
  r.droppedHigh = droppedHigh_.load(std::memory_order_relaxed);
  r.postsOk = postsOk_.load(std::memory_order_relaxed);
  r.postsRefused = postsRefused_.load(std::memory_order_relaxed);
  r.postsFailed = postsFailed_.load(std::memory_order_relaxed);
  if (const int64_t since = waitingSince_.load(std::memory_order_relaxed); since != 0) {
    r.waitingSeconds = static_cast<double>(std::max<int64_t>(steadyNanos() - since, 0)) / 1e9;
  }
  return r;
}

}  // namespace tressle::ferrant
