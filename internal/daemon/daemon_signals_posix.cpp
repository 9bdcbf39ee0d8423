// SIGINT and SIGTERM on POSIX: blocked in every thread, taken by the
// watcher thread with sigwait.
#include <pthread.h>
#include <signal.h>

#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_signals.h"

namespace vantrel::daemon {

namespace {

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

int signalNext() {
  const sigset_t set = stopSignals();
  // Blocked here too, whatever the starting thread had: sigwait needs it.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  while (true) {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) return sig;
  }
}

void signalsBlock() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void signalsUnblock() {
  const sigset_t set = stopSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

}  // namespace vantrel::daemon
