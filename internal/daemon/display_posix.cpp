// The platform layer of directory paths on POSIX systems: the home
// directory and the desktop's opener.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "corvane/host.h"
#include "internal/daemon/display.h"
#include "tressle/logger.h"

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

// The opener's exit as its waiter and its reaper share it.
struct openerExit {
  std::mutex mu;
  std::condition_variable cv;
  bool exited = false;  // guarded by mu
  bool waited = false;  // guarded by mu; the waiter has given up or read it
  int status = 0;       // guarded by mu
};

// The empty error for an exit status of 0.
Error exitError(const char* prog, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Error::Format("{} exited with status {}", prog, WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Error::Format("{} was ended by signal {}", prog, WTERMSIG(status));
  return Error::Format("{} ended with wait status {}", prog, status);
}

}  // namespace

Error desktopCheck() {
#if defined(__APPLE__)
  return {};
#else
  // xdg-open reaches the user's session through one of these; without
  // either it has nothing to open the directory in.
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("DISPLAY") || set("WAYLAND_DISPLAY")) return {};
  return Error::New("no desktop to open it in");
#endif
}

Error openerStart(const std::string& path, std::chrono::milliseconds wait) {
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

  // Reaped in the background so no zombie is left; its exit is awaited
  // here for `wait` at most, since an opener may run the file manager
  // itself and stay.
  auto ex = std::make_shared<openerExit>();
  std::thread([pid, ex, prog, path] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    bool late = false;
    {
      std::lock_guard lock(ex->mu);
      ex->exited = true;
      ex->status = status;
      late = ex->waited;
      ex->cv.notify_all();
    }
    if (Error e = exitError(prog, status); e && late) {
      tressle::With(tressle::Str("scope", "openerStart"), tressle::Str("path", path))
          .Warn("the opener failed", tressle::Err(e),
                tressle::Str("guidance", "the directory was not opened; open it from a file manager, or run the "
                                         "opener on it in a terminal to see why"));
    }
  }).detach();
  std::unique_lock lock(ex->mu);
  ex->cv.wait_for(lock, wait, [&] { return ex->exited; });
  ex->waited = true;
  if (!ex->exited) return {};
  return exitError(prog, ex->status);
}

}  // namespace vantrel::daemon
