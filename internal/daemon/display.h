// Directory paths: the one written form under which the daemon keeps and
// finds a job, the form the panel shows, and handing a directory to the
// desktop's file manager.
//
// Forms of a path:
//   - matched form (dirMatch): absolute, cleaned, its existing part resolved
//     through links; a part that does not exist stays as typed. Two ways of
//     writing one existing directory give the same matched form.
//   - cleaned directory (dirClean): a matched form that exists and is a
//     directory; the path a job is stored and registered under.
//   - display form (pathDisplay): the home directory shown as "~".
//
// A leading "~" or "~/" is the home directory of the daemon's user; "~name"
// is refused. Other relative paths are taken against the daemon's working
// directory. Nothing
// is cached: every call resolves against the file system as it is now.
//
// Threads: every function may be called from any thread at any time; none
// holds state of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/error.h"

namespace vantrel::daemon {

// The matched form of a directory as a user typed it. Errors: "directory is
// required" for the empty text, "~name is not expanded: only a leading ~ or
// ~/ stands for the home directory", "path too long: N bytes, the limit is M"
// when the path as typed or made absolute is longer than the platform
// takes, "resolve %s: %w" when the path cannot be made absolute.
corvane::Result<std::string> dirMatch(const std::string& path);

// The matched form of an absolute path: the longest existing ancestor
// resolved through links, the rest appended as given. Never fails: when no
// part resolves it answers the path cleaned. Logs at most one record per
// call, however many parts are missing.
std::string existingResolve(const std::string& absolute);

// The cleaned directory of a path as typed. Errors: those of dirMatch,
// "stat %s: %w" when the matched form cannot be read (a missing directory),
// "not a directory: %s", and "the directory's path is not valid UTF-8: %s"
// (the bytes that are not escaped as \xNN): the panel, the store and the
// log carry paths as UTF-8 text and could not name such a directory again.
corvane::Result<std::string> dirClean(const std::string& path);

// The matched form of the user's home directory, or "" when it cannot be
// found (logged at ERROR; paths are then shown in full).
std::string homeDir();

// `path` with `home` replaced by "~" when it is the home or lies below it;
// unchanged otherwise and when `home` is empty.
std::string pathDisplay(std::string_view path, std::string_view home);

// How long pathOpen waits for the opener to exit before it takes the
// opener as having handed the path on.
inline constexpr std::chrono::milliseconds kOpenerWait{3000};

// Hands `path` to the desktop's opener without a shell, once it has checked
// that `path` is still a directory, a final link not followed, and that
// there is a desktop to open it in. Waits up to `wait` for the opener to
// exit; one still running then is let be (a failure it ends with later is
// logged). Errors: "stat %s: %w" when `path` cannot be read, "not a
// directory: %s" when it is anything else (a link included), "no desktop
// to open it in", "open %s: %w" when the opener cannot be started or exits
// with an error within `wait`.
corvane::Error pathOpen(const std::string& path, std::chrono::milliseconds wait = kOpenerWait);

// ---- Path steps (display.cpp, over corvane's file-system layer) -----------

// `path` made absolute against the working directory and cleaned.
corvane::Result<std::string> pathAbsolute(const std::string& path);
// The canonical form of an existing path (every link followed; on Windows
// each part as stored and the drive letter upper case); fails when a part
// does not exist.
corvane::Result<std::string> pathCanonical(const std::string& path);
// Everything before the last separator; a root is its own parent.
std::string pathParent(const std::string& path);
// Whether two matched forms name one directory: ignoring letter case on
// Windows, byte for byte elsewhere.
bool pathSame(std::string_view a, std::string_view b);
// Whether `path` (a cleaned directory) is the root of a file system: "/",
// a drive ("C:\") or a share.
bool pathIsRoot(std::string_view path);

// ---- Platform layer (display_posix.cpp, display_win.cpp) ------------------

// The longest path, in bytes, the platform's calls take.
size_t pathMaxBytes();
// The user's home directory as the platform gives it (not yet cleaned).
corvane::Result<std::string> homeLookup();
// The platform's name as pathOpen logs it ("linux", "windows", ...).
std::string_view platformName();
// The empty error when a desktop can take a path: on Linux and the other
// systems whose opener is xdg-open, "no desktop to open it in" when neither
// DISPLAY nor WAYLAND_DISPLAY is set; none elsewhere.
corvane::Error desktopCheck();
// Starts the desktop's opener on `path` without a shell and waits up to
// `wait` for it to exit: "%s exited with status %d" or "%s was ended by
// signal %d" when it failed within that time. On POSIX the child is reaped
// in the background (a failure after `wait` logged at WARN); it gets only the
// environment a desktop program needs (display, session bus, runtime
// directory, home, PATH and locale), never the daemon's passwords, and no
// descriptor of the daemon: 0 to 2 are /dev/null, every other one is closed.
// On Windows it is rundll32's file-protocol handler, started with no
// inherited handle and its own console-less process, and not waited for
// (its exit status says nothing of the shell's success).
corvane::Error openerStart(const std::string& path, std::chrono::milliseconds wait);

}  // namespace vantrel::daemon
