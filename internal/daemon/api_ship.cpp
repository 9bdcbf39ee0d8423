// The ship level the log routes report: told once by the entry.
#include <atomic>

#include "internal/daemon/api.h"

namespace vantrel::daemon {

namespace {
std::atomic<tressle::Level> shipLevel{tressle::kInfo};
}  // namespace

void logShipLevelSet(tressle::Level l) { shipLevel.store(l, std::memory_order_relaxed); }

tressle::Level logShipLevel() { return shipLevel.load(std::memory_order_relaxed); }

}  // namespace vantrel::daemon
