/*
 * Builds the Prometheus text of one scrape. metricsText copies the sources set by
 * metricsSourcesSet, fills a new Registry from the jobs, the log, the store and the process, and
 * serializes it. The running totals live in the objects being read, not here: every counter starts
 * at zero in the new Registry and gets its whole total in one step. Each of the adding functions
 * must therefore run at most once per Registry, or its counters would double.
 */
#include "internal/daemon/metrics.h"

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "corvane/timeutil.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/display.h"
#include "internal/daemon/instance.h"
#include "internal/daemon/meter.h"
#include "internal/daemon/metrics_process.h"
#include "internal/daemon/store_meter.h"

namespace vantrel::daemon {

namespace {

// Held only to copy or replace the sources, not while a scrape gathers its figures.
std::mutex sourcesMu;
metricsSources sources;  // guarded by sourcesMu

using prometheus::Labels;
using prometheus::Registry;

// The family belongs to the Registry, so the returned reference is valid only as long as `r`
// lives.
prometheus::Family<prometheus::Gauge>& gauge(Registry& r, const char* name, const char* help) {
  return prometheus::BuildGauge().Name(name).Help(help).Register(r);
}
prometheus::Family<prometheus::Counter>& counter(Registry& r, const char* name, const char* help) {
  return prometheus::BuildCounter().Name(name).Help(help).Register(r);
}
prometheus::Family<prometheus::Histogram>& histogram(Registry& r, const char* name, const char* help) {
  return prometheus::BuildHistogram().Name(name).Help(help).Register(r);
}

// The increment is the total itself, as the counter is new. Adding the same labels again gives the
// same counter, so a second call would sum. A total of zero still creates the series, which then
// shows 0 instead of being absent.
void counterAdd(prometheus::Family<prometheus::Counter>& f, const Labels& l, double v) {
  f.Add(l).Increment(v);
}

// A histogram of the counts a durationMeter kept.
void histogramAdd(prometheus::Family<prometheus::Histogram>& f, const Labels& l, const durationCounts& c) {
  // ObserveMultiple wants one count per bucket, not cumulative, and exactly one more than there
  // are bounds: 12 bounds need 13 counts, the last for values past every bound.
  // durationMeter::read gives that layout.
  std::vector<double> perBucket(c.counts.begin(), c.counts.end());
  f.Add(l, c.bounds).ObserveMultiple(perBucket, c.sum);
}

double unixSeconds(const corvane::Time& t) { return static_cast<double>(t.UnixNano()) / 1e9; }

// Registers each family once, then adds one set of series for every job the daemon holds.
void jobsAdd(Registry& r, Daemon& d) {
  auto& enabled = gauge(r, "vantrel_job_enabled", "Whether the job sweeps on its period (1) or is stopped (0).");
  auto& sweeping = gauge(r, "vantrel_job_sweeping", "Whether the job is sweeping now.");
  auto& period = gauge(r, "vantrel_job_period_seconds", "How often the job sweeps.");
  auto& lastRun = gauge(r, "vantrel_job_last_run_timestamp_seconds",
                        "When the job's last settled run ended, in seconds since the Unix epoch.");
  auto& lastOk = gauge(r, "vantrel_job_last_run_success", "Whether the job's last settled run was done (1) or failed (0).");
  auto& nextRun = gauge(r, "vantrel_job_next_run_timestamp_seconds",
                        "When the job's next periodic sweep falls due, in seconds since the Unix epoch.");
  auto& deleted = counter(r, "vantrel_files_deleted_total",
                          "Files deleted by the job's sweeps since the daemon started, by reason (age or size cap).");
  auto& deletedBytes = counter(r, "vantrel_deleted_bytes_total", "Bytes of the files the job's sweeps deleted.");
  auto& archived = counter(r, "vantrel_files_archived_total", "Files the job's sweeps moved into its archive.");
  auto& archivedBytes = counter(r, "vantrel_archived_bytes_total", "Bytes of the files the job's sweeps archived.");
  auto& dirs = counter(r, "vantrel_dirs_removed_total", "Empty directories the job's sweeps removed.");
  auto& failures = counter(r, "vantrel_clean_failures_total",
                           "Entries or directories the job's sweeps could not clean.");
  auto& runs = counter(r, "vantrel_runs_total", "Runs of the job settled since the daemon started, by state.");
  auto& lengths = histogram(r, "vantrel_sweep_duration_seconds", "How long the job's sweeps took.");

  const std::string home = homeDir();
  for (const auto& in : d.held()) {
    const Status s = in->status();
    const instanceMeter m = in->meterRead();
    // Only this label tells jobs apart. Equal labels mean the same series, where a later gauge
    // value would overwrite the earlier one and counters would add up.
    const Labels job{{"dir", pathDisplay(s.Path, home)}};
    enabled.Add(job).Set(s.Enabled ? 1 : 0);
    sweeping.Add(job).Set(s.Phase == Phase::Sweeping ? 1 : 0);
    period.Add(job).Set(corvane::Seconds(s.Period));
    // Unknown before the job's first settled run, and while its next sweep
    // is due at once.
    if (!s.LastEnd.IsZero()) {
      // Leaving the series out matters: a 0 would read as a run that ended in 1970.
      lastRun.Add(job).Set(unixSeconds(s.LastEnd));
      lastOk.Add(job).Set(s.LastErr.empty() ? 1 : 0);
    }
    // A zero time is left out here too, so an alert on overdue sweeps must allow for a missing
    // series.
    if (!s.NextRun.IsZero()) nextRun.Add(job).Set(unixSeconds(s.NextRun));
    Labels age = job, cap = job;
    age.emplace("reason", "age");
    cap.emplace("reason", "size cap");
    // Deleted includes the files removed for the size cap, so these are taken off to keep the
    // reasons disjoint: 10 deleted with 3 capped gives age 7 and size cap 3, and the sum over
    // reasons is again 10. This relies on Capped never exceeding Deleted.
    counterAdd(deleted, age, static_cast<double>(m.Total.Deleted - m.Total.Capped));
    counterAdd(deleted, cap, static_cast<double>(m.Total.Capped));
    counterAdd(deletedBytes, job, static_cast<double>(m.Total.DeletedBytes));
    counterAdd(archived, job, static_cast<double>(m.Total.Archived));
    counterAdd(archivedBytes, job, static_cast<double>(m.Total.ArchivedBytes));
    counterAdd(dirs, job, static_cast<double>(m.Total.DirsRemoved));
    counterAdd(failures, job, static_cast<double>(m.Total.Failures));
    Labels done = job, failed = job;
    done.emplace("state", "done");
    failed.emplace("state", "failed");
    counterAdd(runs, done, static_cast<double>(m.Done));
    counterAdd(runs, failed, static_cast<double>(m.Failed));
    histogramAdd(lengths, job, m.Lengths);
  }
}

void logAdd(Registry& r, const logReading& l) {
  // Matched to l.records by position, lowest level first, so index 3 is "warn". The order must
  // follow that array, and it may not hold more entries than there are names.
  static constexpr const char* kLevels[] = {"dump", "debug", "info", "warn", "error"};
  auto& records = counter(r, "vantrel_log_records_total", "Log records the shipping sink took, by level.");
  for (size_t k = 0; k < l.records.size(); ++k) counterAdd(records, {{"level", kLevels[k]}}, l.records[k]);
  auto& dropped = counter(r, "vantrel_log_records_dropped_total",
                          "Log records given up unshipped: level debug counts those below INFO (DEBUG and DUMP), "
                          "level info those of INFO and above.");
  // The level label is coarser here than in vantrel_log_records_total. To compare the two, sum
  // dump and debug there against "debug", and info, warn and error against "info".
  counterAdd(dropped, {{"level", "debug"}}, static_cast<double>(l.droppedLow));
  counterAdd(dropped, {{"level", "info"}}, static_cast<double>(l.droppedHigh));
  gauge(r, "vantrel_log_spool_bytes", "Bytes of log records the spool keeps until they ship.")
      .Add({})
      .Set(static_cast<double>(l.spoolBytes));
  gauge(r, "vantrel_log_spool_limit_bytes", "The most bytes the log spool keeps (its cap).")
      .Add({})
      .Set(static_cast<double>(l.spoolLimit));
  gauge(r, "vantrel_log_spool_oldest_record_age_seconds",
        "How long log records have waited to ship: the time since the spool last held nothing unshipped.")
      .Add({})
      .Set(l.oldestAgeSeconds);
  auto& posts = counter(r, "vantrel_log_posts_total",
                        "Posts of the log to the store, by result: ok, refused (another status) or failed (no answer).");
  counterAdd(posts, {{"result", "ok"}}, static_cast<double>(l.postsOk));
  counterAdd(posts, {{"result", "refused"}}, static_cast<double>(l.postsRefused));
  counterAdd(posts, {{"result", "failed"}}, static_cast<double>(l.postsFailed));
}

// The store meter is process-wide, so no Daemon is needed; one read supplies both the results and
// the durations.
void storeAdd(Registry& r) {
  const storeMeter::counts c = storeMeter::process().read();
  auto& requests = counter(r, "vantrel_store_requests_total",
                           "The daemon's requests to the store, by result: ok, refused (another status) or failed "
                           "(no answer).");
  counterAdd(requests, {{"result", "ok"}}, static_cast<double>(c.ok));
  counterAdd(requests, {{"result", "refused"}}, static_cast<double>(c.refused));
  counterAdd(requests, {{"result", "failed"}}, static_cast<double>(c.failed));
  // No labels: the durations of all results share one histogram.
  histogramAdd(histogram(r, "vantrel_store_request_duration_seconds", "How long the daemon's requests to the store took."),
               {}, c.lengths);
}

void processAdd(Registry& r) {
  const auto p = processRead();
  // Without a reading the process series are left out and the rest of the scrape still goes ahead.
  if (!p) return;
  // These names carry no vantrel_ prefix because they are the standard process metrics of
  // Prometheus clients, which common dashboards expect.
  counterAdd(counter(r, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds."), {},
             p->cpuSeconds);
  gauge(r, "process_resident_memory_bytes", "Resident memory size in bytes.").Add({}).Set(p->residentBytes);
  // Optional values are left out when unknown, since a 0 would look like a measurement.
  if (p->virtualBytes) {
    gauge(r, "process_virtual_memory_bytes", "Virtual memory size in bytes.").Add({}).Set(*p->virtualBytes);
  }
  gauge(r, "process_open_fds", "Number of open file descriptors.").Add({}).Set(p->openFds);
  if (p->maxFds) gauge(r, "process_max_fds", "Maximum number of open file descriptors.").Add({}).Set(*p->maxFds);
  gauge(r, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.")
      .Add({})
      .Set(p->startTimeSeconds);
}

}  // namespace

// Replaces all sources at once. A scrape that has already made its copy finishes with the old
// ones.
void metricsSourcesSet(metricsSources s) {
  std::lock_guard lock(sourcesMu);
  sources = std::move(s);
}

std::string metricsText(Daemon& d) {
  metricsSources src;
  {
    // The lock ends with this block, before src.log() runs: a slow log reading then cannot block
    // metricsSourcesSet or other scrapes.
    std::lock_guard lock(sourcesMu);
    src = sources;
  }
  // A Registry per call means concurrent scrapes share no metrics, and a job the daemon no longer
  // holds vanishes from the next scrape without any series being removed.
  Registry r;
  // The information is in the labels; the constant 1 lets a query join them to other series by
  // multiplying.
  gauge(r, "vantrel_build_info", "The daemon's version and source revision; always 1.")
      .Add({{"version", src.version}, {"revision", src.revision}})
      .Set(1);
  jobsAdd(r, d);
  // Until a log source is set, the vantrel_log_ series are absent, not zero.
  if (src.log) logAdd(r, src.log());
  storeAdd(r);
  processAdd(r);
  return prometheus::TextSerializer().Serialize(r.Collect());
}

}  // namespace vantrel::daemon
