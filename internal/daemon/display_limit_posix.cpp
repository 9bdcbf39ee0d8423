// The longest path the platform takes, on POSIX systems.
#include <climits>

#include "internal/daemon/display.h"

namespace vantrel::daemon {

// PATH_MAX counts the terminating NUL.
size_t pathMaxBytes() { return PATH_MAX - 1; }

}  // namespace vantrel::daemon
