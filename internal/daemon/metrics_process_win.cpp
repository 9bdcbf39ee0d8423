/*
 * Reads the process's CPU time, memory, handle count and start time from Win32, and gives no
 * reading at all when one of the calls fails.
 */
#include <windows.h>
#include <psapi.h>

#include <cstdint>

#include "internal/daemon/metrics_process.h"

namespace vantrel::daemon {

namespace {

// A FILETIME as a count of 100 ns.
double ticks(const FILETIME& t) {
  // The high half is widened before the shift, since 32 bits could not hold the result: a high of
  // 1 and a low of 0 give 4294967296.
  return static_cast<double>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

}  // namespace

std::optional<processReading> processRead() {
  HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(self, &created, &exited, &kernel, &user)) return std::nullopt;
  PROCESS_MEMORY_COUNTERS_EX mem{};
  mem.cb = sizeof(mem);
  if (!GetProcessMemoryInfo(self, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&mem), sizeof(mem))) {
    return std::nullopt;
  }
  DWORD handles = 0;
  if (!GetProcessHandleCount(self, &handles)) return std::nullopt;
  // maxFds is not filled in here, so it stays empty.
  processReading r;
  r.cpuSeconds = (ticks(kernel) + ticks(user)) / 1e7;
  r.residentBytes = static_cast<double>(mem.WorkingSetSize);
  r.virtualBytes = static_cast<double>(mem.PrivateUsage);
  r.openFds = static_cast<double>(handles);
  // FILETIME counts from 1601-01-01; the Unix epoch is 11644473600 s later.
  r.startTimeSeconds = ticks(created) / 1e7 - 11644473600.0;
  return r;
}

}  // namespace vantrel::daemon
