// The order of the work done when a thread ends, on Windows.
//
// mingw-w64's runtime keeps thread_local variables in storage that the
// compiler's support library frees at a thread's end, and runs the
// destructors of thread_local objects from a list of its own. Both are
// end-of-thread callbacks of the threads library, run in the order in which
// each was first needed. Left to itself, the storage is needed first (the
// first thread_local is looked up before it is built), so it is freed first
// and every thread_local destructor then runs on freed memory: a vector
// frees a pointer read from a reused block, a cache closes handles it no
// longer holds.
//
// Registering a no-op destructor before any other static initialisation
// sets the destructors' callback up first, so at a thread's end they run
// while the storage still holds the thread's values, as on Linux. The
// linker is told to keep this file in every program (see CMakeLists.txt).
//
// One difference remains, at the end of the process only: the first
// thread's thread_local objects are destroyed after the program's static
// objects instead of before. Their destructors touch no static object.
#include <cxxabi.h>

namespace {

void nothing(void*) {}

struct destructorsFirst {
  destructorsFirst() { __cxxabiv1::__cxa_thread_atexit(nothing, nullptr, nullptr); }
};

__attribute__((init_priority(101))) destructorsFirst first;

}  // namespace

// Named by the linker's -u option, which keeps this file in every program.
extern "C" const int vantrel_thread_exit_order = 1;
