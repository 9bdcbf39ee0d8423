/*
 * Adds each request to one of three outcome counters and its length to a duration meter, all
 * without a lock, so a read during a count may hold one without the other.
 */
#include "internal/daemon/store_meter.h"

namespace vantrel::daemon {

storeMeter& storeMeter::process() {
  static storeMeter m;
  return m;
}

void storeMeter::count(storeResult r, double seconds) {
  (r == storeResult::ok ? ok_ : r == storeResult::refused ? refused_ : failed_)
      .fetch_add(1, std::memory_order_relaxed);
  lengths_.observe(seconds);
}

storeMeter::counts storeMeter::read() const {
  counts c;
  c.ok = ok_.load(std::memory_order_relaxed);
  c.refused = refused_.load(std::memory_order_relaxed);
  c.failed = failed_.load(std::memory_order_relaxed);
  c.lengths = lengths_.read();
  return c;
}

}  // namespace vantrel::daemon
