/*
 * On POSIX escapes need no switching on, and isatty identifies terminals.
 */
#include "tressle/console_escapes.h"

#include <unistd.h>

namespace tressle {

bool consoleEscapesEnable() { return true; }

bool fdTerminal(int fd) { return ::isatty(fd) == 1; }

}  // namespace tressle
