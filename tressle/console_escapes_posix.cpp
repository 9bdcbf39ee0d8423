/*
 * Answers yes unconditionally, with no query of the terminal.
 */
#include "tressle/console_escapes.h"

namespace tressle {

bool consoleEscapesEnable() { return true; }

}  // namespace tressle
