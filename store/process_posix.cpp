/*
 * Creates owner-only files and directories and turns stop signals into a value one thread waits
 * for. The signals must be blocked before other threads start, since threads inherit the mask.
 */
#include "store/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace vantrel::store {

namespace {

sigset_t stopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);  // the wake
  return set;
}

std::atomic<bool> woken{false};

}  // namespace

corvane::Error filePrivateCreate(const std::filesystem::path& file) {
  // The mode counts only when the file is created; an existing file keeps its own.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return corvane::Error::Wrap(corvane::ErrnoError(errno), "open " + file.string());
  ::close(fd);
  return {};
}

void dirPrivate(const std::filesystem::path& dir) { ::chmod(dir.c_str(), 0700); }

void stopSignalsBlock() {
  const sigset_t set = stopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int stopSignalWait() {
  const sigset_t set = stopSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // SIGUSR1 counts as a wake only once `woken` is set; one sent from elsewhere is ignored.
    if (sig != SIGUSR1) return sig;
    if (woken.load()) return 0;
  }
}

void stopSignalWake() {
  woken.store(true);
  ::kill(::getpid(), SIGUSR1);
}

}  // namespace vantrel::store
