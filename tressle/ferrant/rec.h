// The unit the shipping queue moves around, and the lock of its short
// critical sections.
//
// rec is a plain value, owned by one holder at a time. spinMutex may be
// locked and unlocked from any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace tressle::ferrant {

// How readily a full queue gives a record up: records below INFO (DEBUG,
// DUMP) are dropped before any record of INFO and above, so that what the
// daemon did (a file deleted, a run failed) outlives its tracing.
enum class rank : unsigned char { low, high };

// One queued record: its JSON line without a line break, and its length,
// in a bare buffer of `cap` bytes; `seq`, its place in the order the queue
// took records in, by which the queue's two ranks are merged back into one
// order when a batch is taken. Kept small so that the ring of a full
// queue stays in the processor's cache; the capacity lets a logging thread
// reuse the buffer of a record the queue dropped instead of freeing memory
// another thread allocated (which the allocator serves under a lock the two
// threads would then share).
struct rec {
  std::unique_ptr<char[]> data;
  size_t size = 0;
  size_t cap = 0;
  uint64_t seq = 0;

  std::string_view line() const { return {data.get(), size}; }
};

// A record holding a copy of `line`, in a new buffer.
rec copyRec(std::string_view line);

// A lock for critical sections of a few dozen instructions (the queue's):
// it spins, with a pause, while the holder is running, and yields the
// processor after a while in case the holder was preempted. BasicLockable.
class spinMutex {
 public:
  void lock() {
    if (!held_.exchange(true, std::memory_order_acquire)) return;
    lockSlow();
  }
  bool try_lock() {
    return !held_.load(std::memory_order_relaxed) && !held_.exchange(true, std::memory_order_acquire);
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  void lockSlow();

  std::atomic<bool> held_{false};
};

}  // namespace tressle::ferrant
