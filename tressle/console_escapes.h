// Whether the process's console shows the colours' escape sequences.
//
// Threads: any; called when a console handler is built.
#pragma once

namespace tressle {

// Prepares the console of the standard output for escape sequences and
// answers whether the colours can be written. On POSIX terminals they always
// can. A Windows console is switched to its virtual terminal processing; one
// that refuses it (before Windows 10) answers false, and the lines go out
// uncoloured. Output that is no console (a pipe, a file) is written without
// colours anyway (the console handler asks fdTerminal).
bool consoleEscapesEnable();

// Whether the file descriptor `fd` is a terminal (on Windows a console).
bool fdTerminal(int fd);

}  // namespace tressle
