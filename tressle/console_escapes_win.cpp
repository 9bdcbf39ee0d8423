// The colours' escapes on a Windows console: its virtual terminal
// processing, switched on for the standard output.
#include <io.h>
#include <windows.h>

#include "tressle/console_escapes.h"

namespace tressle {

// A console answers its mode; the NUL device, which _isatty takes for a
// character device like a console, answers none.
bool fdTerminal(int fd) {
  const auto h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return h != INVALID_HANDLE_VALUE && h != nullptr && GetConsoleMode(h, &mode) != 0;
}

bool consoleEscapesEnable() {
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (out == nullptr || out == INVALID_HANDLE_VALUE || !GetConsoleMode(out, &mode)) return true;
  if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
  return SetConsoleMode(out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

}  // namespace tressle
