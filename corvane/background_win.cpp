#include "corvane/background.h"

#include <windows.h>

namespace corvane {

void BackgroundThread() {
  // A failure leaves the thread at its priority, which is only slower.
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace corvane
