#include "corvane/background.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane {

void BackgroundThread() {
  // On Linux a thread's nice value is its own: the thread's id names it.
  // A failure leaves the thread at its priority, which is only slower.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
}

}  // namespace corvane
