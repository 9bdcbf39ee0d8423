// Random bytes from the system's preferred generator on Windows
// (BCryptGenRandom).
#include <windows.h>
#include <bcrypt.h>

#include <random>

#include "internal/daemon/run_random.h"

namespace vantrel::daemon {

void randomFill(std::span<unsigned char> buf) {
  if (BCRYPT_SUCCESS(BCryptGenRandom(nullptr, buf.data(), static_cast<ULONG>(buf.size()),
                                     BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return;
  }
  // The library's random device (itself the system's source) stands in.
  std::random_device dev;
  for (auto& b : buf) b = static_cast<unsigned char>(dev());
}

}  // namespace vantrel::daemon
