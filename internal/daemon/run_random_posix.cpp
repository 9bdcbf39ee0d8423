// Random bytes from the kernel on POSIX (getrandom).
#include <sys/random.h>

#include <cerrno>
#include <random>

#include "internal/daemon/run_random.h"

namespace vantrel::daemon {

// getrandom blocks only until the pool is first seeded and is not cut short
// for requests this small except by signals, which are retried. Should the
// call be missing altogether, the library's random device (itself a kernel
// or processor source) stands in.
void randomFill(std::span<unsigned char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    std::random_device dev;
    for (; got < buf.size(); ++got) buf[got] = static_cast<unsigned char>(dev());
  }
}

}  // namespace vantrel::daemon
