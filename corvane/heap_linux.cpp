#include "corvane/heap.h"

#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace corvane {

void HeapArenasBound(int n) {
#if defined(__GLIBC__)
  // An environment that sets MALLOC_ARENA_MAX keeps its own choice.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  (void)mallopt(M_ARENA_MAX, n);
#else
  (void)n;
#endif
}

}  // namespace corvane
