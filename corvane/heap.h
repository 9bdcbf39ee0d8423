// The process's heap: how many allocation arenas its threads share.
//
// With one arena per thread (the C library's default grows them to eight
// per processor) every thread that logs while it works holds the peak of
// its own allocations apart: on a sweep, every walker thread's arena keeps
// the room of the records it built, which another thread frees once they
// are written. A few shared arenas reuse that room instead.
//
// Threads: call before any thread starts; the bound applies to arenas made
// afterwards.
#pragma once

namespace corvane {

// Bounds the arenas to `n`, unless the environment's MALLOC_ARENA_MAX
// chose; does nothing where the heap has no such setting (Windows).
void HeapArenasBound(int n);

}  // namespace corvane
