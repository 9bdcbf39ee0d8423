// Ctrl-C, Ctrl-Break and the console's close, log-off and shut-down events on
// Windows, taken through SetConsoleCtrlHandler.
//
// The system calls the handler on a thread of its own. The handler only
// counts the event and releases a semaphore, both safe from any thread; the
// watcher thread, as on POSIX, takes each event and hands it to the
// subscribers of the moment (daemon_signals.cpp). Ctrl-C and
// Ctrl-Break are SIGINT and SIGBREAK to the subscribers, the other events
// SIGTERM. For those the process ends as soon as the handler returns, so
// the handler waits there instead: the stop the watcher started ends the
// program, or the system does after its own time.
#include <windows.h>

#include <array>
#include <atomic>
#include <climits>
#include <csignal>

#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_signals.h"

namespace vantrel::daemon {

namespace {

// The signal numbers handed on, by the index the handler counts them at.
constexpr std::array<int, 3> kSignals = {SIGINT, SIGBREAK, SIGTERM};

// Events counted by the handler and not taken by the watcher yet, per
// index of kSignals; the semaphore's count is their sum.
std::array<std::atomic<int>, kSignals.size()> pending{};
HANDLE arrived = CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);

BOOL WINAPI ctrlHandler(DWORD event) {
  size_t index = 2;
  switch (event) {
    case CTRL_C_EVENT: index = 0; break;
    case CTRL_BREAK_EVENT: index = 1; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: index = 2; break;
    default: return FALSE;
  }
  pending[index].fetch_add(1);
  ReleaseSemaphore(arrived, 1, nullptr);
  if (index == 2) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

int signalNext() {
  for (;;) {
    WaitForSingleObject(arrived, INFINITE);
    for (size_t i = 0; i < kSignals.size(); ++i) {
      int n = pending[i].load();
      while (n > 0) {
        if (pending[i].compare_exchange_weak(n, n - 1)) return kSignals[i];
      }
    }
  }
}

void signalsBlock() {
  // A process started in a new process group has Ctrl-C turned off; the
  // daemon takes it whatever started it.
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(ctrlHandler, TRUE);
}

void signalsUnblock() { SetConsoleCtrlHandler(ctrlHandler, FALSE); }

}  // namespace vantrel::daemon
