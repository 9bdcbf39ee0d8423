// The process's own figures, as Prometheus clients name them (process_*):
// read from /proc on Linux (metrics_process_linux.cpp) and from the
// process's Win32 calls on Windows (metrics_process_win.cpp).
//
// Threads: any; each call reads afresh and holds no state.
#pragma once

#include <optional>

namespace vantrel::daemon {

struct processReading {
  double cpuSeconds = 0;                  // user and system time
  double residentBytes = 0;
  std::optional<double> virtualBytes;
  double openFds = 0;                     // descriptors (on Windows, handles)
  std::optional<double> maxFds;           // the descriptor limit, where there is one
  double startTimeSeconds = 0;            // since the Unix epoch
};

// Empty when the system would not say.
std::optional<processReading> processRead();

}  // namespace vantrel::daemon
