// The platform layer of directory paths on POSIX systems: the home
// directory and the desktop's opener.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/host.h"
#include "internal/daemon/display.h"

extern char** environ;

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;

Result<std::string> homeLookup() { return corvane::HomeDirectory(); }

std::string_view platformName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unix";
#endif
}

namespace {

// The program that opens a path in the desktop's file manager.
const char* openerProgram() {
#if defined(__APPLE__)
  return "open";
#else
  return "xdg-open";
#endif
}

// Whether the opener gets the variable `entry` ("NAME=value") of the
// daemon's environment: what a desktop program needs to reach the user's
// session, and nothing else (the daemon's own settings and passwords stay).
bool openerKeeps(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  static constexpr std::string_view kept[] = {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR",
                                              "DBUS_SESSION_BUS_ADDRESS", "HOME", "PATH", "LANG"};
  for (const std::string_view k : kept) {
    if (name == k) return true;
  }
  return name.starts_with("LC_");
}

}  // namespace

Error openerStart(const std::string& path) {
  // An argument vector, never a command line: the path reaches the opener as
  // one argument whatever it holds.
  const char* prog = openerProgram();
  std::vector<char*> argv{const_cast<char*>(prog), const_cast<char*>(path.c_str()), nullptr};

  posix_spawnattr_t attr;
  if (int rc = ::posix_spawnattr_init(&attr); rc != 0) return corvane::ErrnoError(rc);
  // The daemon's threads block the interrupt and termination signals; the
  // opener must not inherit that. Its own process group keeps a Ctrl-C meant
  // for the daemon away from the file manager it starts.
  sigset_t none;
  sigemptyset(&none);
  sigset_t dflt;
  sigemptyset(&dflt);
  sigaddset(&dflt, SIGINT);
  sigaddset(&dflt, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dflt);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (openerKeeps(*e)) env.push_back(*e);
  }
  env.push_back(nullptr);

  // Nothing of the daemon's reaches the opener or the program it starts:
  // not its terminal, not its sockets, whatever their close-on-exec flag.
  posix_spawn_file_actions_t files;
  if (int rc = ::posix_spawn_file_actions_init(&files); rc != 0) {
    ::posix_spawnattr_destroy(&attr);
    return corvane::ErrnoError(rc);
  }
  ::posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addclosefrom_np(&files, 3);

  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, prog, &files, &attr, argv.data(), env.data());
  ::posix_spawn_file_actions_destroy(&files);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return corvane::ErrnoError(rc);

  // Not waited for here; reaped in the background so no zombie is left.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace vantrel::daemon
