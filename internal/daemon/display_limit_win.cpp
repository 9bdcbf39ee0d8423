// The longest path the platform takes, on Windows.
#include "internal/daemon/display.h"

namespace vantrel::daemon {

// The wide calls take 32,767 UTF-16 units with the "\\?\" prefix the
// file-system layer adds; a path of at most this many UTF-8 bytes never has
// more units than bytes.
size_t pathMaxBytes() { return 32767 - 4 - 1; }

}  // namespace vantrel::daemon
