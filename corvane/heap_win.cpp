#include "corvane/heap.h"

namespace corvane {

// The Windows heap has no arenas per thread to bound.
void HeapArenasBound(int) {}

}  // namespace corvane
