#include "store/process.h"

#include <windows.h>

#include <atomic>
#include <csignal>

#include "corvane/wide_win.h"

namespace vantrel::store {

namespace {

// Set by the console's control handler (with the signal it stands for) or
// by the wake; waited on by stopSignalWait.
HANDLE arrived = CreateEventW(nullptr, TRUE, FALSE, nullptr);
std::atomic<int> signalled{0};

BOOL WINAPI ctrlHandler(DWORD event) {
  int sig = SIGTERM;
  switch (event) {
    case CTRL_C_EVENT: sig = SIGINT; break;
    case CTRL_BREAK_EVENT: sig = SIGBREAK; break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT: break;
    default: return FALSE;
  }
  int none = 0;
  signalled.compare_exchange_strong(none, sig);
  SetEvent(arrived);
  // The process ends when a close, log-off or shut-down handler returns:
  // this one waits, and the server's stop ends the program first.
  if (sig == SIGTERM) Sleep(INFINITE);
  return TRUE;
}

}  // namespace

corvane::Error filePrivateCreate(const std::filesystem::path& file) {
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return corvane::Error::Format("open {}: Windows error {}", file.string(), GetLastError());
  }
  CloseHandle(h);
  return {};
}

void dirPrivate(const std::filesystem::path&) {}

void stopSignalsBlock() {
  SetConsoleCtrlHandler(nullptr, FALSE);
  SetConsoleCtrlHandler(ctrlHandler, TRUE);
}

int stopSignalWait() {
  WaitForSingleObject(arrived, INFINITE);
  return signalled.load();
}

void stopSignalWake() { SetEvent(arrived); }

}  // namespace vantrel::store
