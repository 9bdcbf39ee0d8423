#include "corvane/background.h"

#include <sched.h>

namespace corvane {

void BackgroundThread() {
  // SCHED_IDLE rather than a higher nice value: the scheduler then also
  // places a waking ordinary thread on a processor that runs only such
  // work as if it were idle, instead of queueing it behind another busy
  // one. A failure leaves the thread at its priority, which is only slower.
  sched_param p{};
  p.sched_priority = 0;
  (void)::sched_setscheduler(0, SCHED_IDLE, &p);
}

}  // namespace corvane
