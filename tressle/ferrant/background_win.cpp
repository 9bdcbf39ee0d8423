#include "tressle/ferrant/background.h"

#include <windows.h>

namespace tressle::ferrant {

void backgroundThread() {
  // A failure leaves the thread at its priority, which is only slower.
  (void)::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
}

}  // namespace tressle::ferrant
