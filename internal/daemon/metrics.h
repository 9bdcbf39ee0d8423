// GET /metrics: the daemon's state in the Prometheus text exposition
// format (version 0.0.4), for a scrape with the panel's token.
//
// Each scrape builds a registry of its own from what the daemon already
// keeps: the jobs from the registry's instances (their Status, the tallies
// the jobs table shows, and the counters of the sweeps ended since the
// start), the log sink's counts through the reading the entry hands over,
// the store's requests (store_meter.h) and the process (metrics_process.h).
// A job that is removed is simply absent from the next scrape; a restart
// starts every counter at 0.
//
// Threads: metricsSourcesSet before Serve; metricsText from any request
// task. A scrape takes each instance's lock briefly, copies, and never
// waits on a sweep, a store request or a lock held across I/O.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace vantrel::daemon {

class Daemon;

// The content type of the text format.
inline constexpr const char* kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// What the log sink says of itself, read without waiting on it. Levels in
// the order dump, debug, info, warn, error.
struct logReading {
  std::array<uint64_t, 5> records{};  // records the sink took
  uint64_t droppedLow = 0;            // records below INFO given up
  uint64_t droppedHigh = 0;           // records of INFO and above given up
  uint64_t spoolBytes = 0;
  uint64_t spoolLimit = 0;            // 0: no spool
  double oldestAgeSeconds = 0;        // how long the oldest record waiting has waited
  uint64_t postsOk = 0, postsRefused = 0, postsFailed = 0;
};

struct metricsSources {
  std::string version;   // "v0.1.2"
  std::string revision;  // the source revision, or ""
  std::function<logReading()> log;  // empty: the log families are left out
};
void metricsSourcesSet(metricsSources s);

// The text of one scrape.
std::string metricsText(Daemon& d);

}  // namespace vantrel::daemon
