#include "tressle/ferrant/rec.h"

#include <cstring>
#include <thread>

namespace tressle::ferrant {

rec copyRec(std::string_view line) {
  // Rounded up, so that a buffer kept for reuse fits the next record of
  // about the same length.
  const size_t cap = (line.size() + 64) & ~size_t{63};
  rec r{std::unique_ptr<char[]>(new char[cap]), line.size(), cap};
  if (!line.empty()) std::memcpy(r.data.get(), line.data(), line.size());
  return r;
}

void spinMutex::lockSlow() {
  int waited = 0;
  for (;;) {
    // Wait by reading only, so that waiting threads do not keep pulling the
    // line from the holder; give the processor up when the wait is long
    // (the holder was likely preempted).
    while (held_.load(std::memory_order_relaxed)) {
      if (++waited < 256) {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      } else {
        std::this_thread::yield();
      }
    }
    if (!held_.exchange(true, std::memory_order_acquire)) return;
  }
}

}  // namespace tressle::ferrant
