// Job instances: one scheduler per job.
//
// An instance waits out its job's period or a request, turns each due sweep
// into a run, executes it through the sweep engine on its own task, and
// keeps what the control panel shows of the job: its phase, counters, last
// result and next due time.
//
// Threads:
//   - run() is the body of the instance's own task (one std::thread per
//     instance, started by the daemon); it returns once its stop signal is
//     raised, after settling and saving the run it was executing.
//   - specCurrent, reconfigure, submit, release, status and runList may be
//     called from any other thread at any time, also while run() executes.
//   - mu guards the specification, the phase, the counters, the instants and
//     the held runs. It is never held across a sweep, a wait, a store call,
//     another lock or logging (which can wait: see log_later.h); store calls
//     work on copies of runs.
//   - asked holds at most one pending wake-up; release() never blocks.
//
// Timing: a periodic sweep falls due one period after the start of the one
// before, failed or not; a new instance is due at once; a change of
// specification that leaves the job enabled makes it due at once. Queued
// runs are taken before any waiting, so a sweep asked for on a stopped job
// runs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "corvane/error.h"
#include "corvane/stop.h"
#include "corvane/timeutil.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/log_later.h"
#include "internal/daemon/meter.h"
#include "internal/daemon/run.h"
#include "internal/daemon/run_store.h"
#include "internal/daemon/settings.h"
#include "internal/daemon/sweep_progress.h"
#include "internal/daemon/tally.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

// What an instance is doing; its text form is "stopped", "waiting" or
// "sweeping".
enum class Phase { Stopped, Waiting, Sweeping };

std::string_view PhaseText(Phase p);
void to_json(nlohmann::json& j, Phase p);
void to_json(nlohmann::ordered_json& j, Phase p);

// A job as the panel shows it: its specification, then the instance's state.
struct Status : Spec {
  std::string Display;                   // the directory as the user sees it; filled by the daemon
  vantrel::daemon::Settings Settings;    // the settings form of the specification
  vantrel::daemon::Phase Phase = vantrel::daemon::Phase::Stopped;
  int64_t Sweeps = 0;                    // sweeps begun: the stored ended runs at start, and those since
  int64_t Failures = 0;                  // of them, the sweeps ended with an error
  vantrel::daemon::Tally LastTally;      // counters of the last ended sweep
  corvane::Time LastStart;               // start of the last or current sweep; zero before the first
  corvane::Time LastEnd;                 // end of the last ended sweep, kept during the next; zero before the first
  std::string LastErr;                   // error text of the last ended sweep; "" when it succeeded
  corvane::Time NextRun;                 // next periodic sweep; zero: due at once (or sweeping)
  std::optional<Progress> Live;          // during a sweep: its stage, time and counters so far
};

// The JSON object: the Spec's keys first (path, includes, excludes,
// archive_after, delete_after, period, modtime, enabled), then display,
// settings, phase, sweeps, failures, last_tally, last_start, last_end,
// last_error, next_run and progress (null unless sweeping); all always
// present. The ordered form keeps that
// order; the plain form has the same keys.
void to_json(nlohmann::json& j, const Status& s);
void to_json(nlohmann::ordered_json& j, const Status& s);
nlohmann::ordered_json StatusToJSON(const Status& s);

// What the metrics read of a job beyond its Status: the counters of the
// sweeps ended since this process started (the stored history is not
// counted, so a restart starts them at 0), and the sweeps' lengths.
struct instanceMeter {
  Tally Total;         // every ended sweep's tally, added up
  int64_t Done = 0;    // sweeps settled "done"
  int64_t Failed = 0;  // sweeps settled "failed"
  durationCounts Lengths;
};

// The wake-up signal of an instance: room for exactly one pending wake-up.
class wakeSignal {
 public:
  // Puts a wake-up in without waiting; false when one was already pending
  // (this one is then dropped).
  bool put();
  // Waits for the first of: a pending wake-up (taken, which empties the
  // signal), `stop` raised, or `due` reached (when given). Which one is
  // reported when several are ready is not defined.
  enum class Woken { Timer, Asked, Stopped };
  Woken wait(const corvane::Stop& stop, std::optional<std::chrono::steady_clock::time_point> due);

 private:
  std::mutex m;
  std::condition_variable cv;
  bool pending = false;  // guarded by m
};

class instance {
 public:
  // Use newInstance.
  instance(std::shared_ptr<runStore> store, const Spec& spec);
  instance(const instance&) = delete;
  instance& operator=(const instance&) = delete;

  const std::string path;     // the job's directory; the daemon's key for the instance
  const tressle::Logger log;  // the process-wide logger with dir = path

  // Raises the instance's own stop signal (a child of the daemon's) with
  // jobRemoved(). Set once by the daemon before the task starts; used only
  // by the daemon.
  std::function<void()> cancel;

  // The body of the instance's task: takes and executes queued runs, else
  // waits out the period or a request; returns when `stop` is raised.
  void run(const corvane::Stop& stop);

  // A copy of the current specification.
  Spec specCurrent();
  // Takes a specification the store has accepted; wakes the task when it
  // differs from the current one. With `later`, its records are logged by
  // it (the caller holds a lock).
  void reconfigure(const Spec& next, logLater* later = nullptr);
  // Asks for a sweep: the run already queued, or a new one (saved before the
  // task is woken). Gives a copy of that run.
  Run submit();
  // Wakes the task's wait, or leaves one wake-up pending; never blocks.
  void release();
  // What the panel shows; Display is left empty.
  Status status();
  // The counters since the start; takes mu briefly, never waits on I/O.
  instanceMeter meterRead();
  // Held and stored runs merged, newest first, at most kRunListLimit; the
  // store's error when it cannot be read. The running run carries the
  // counters so far.
  corvane::Result<std::vector<Run>> runList(const corvane::Stop& stop);

  // Claims the job's one preview slot: fails with "a preview of this job is
  // already running" or "the job is sweeping; ask again when the sweep has
  // ended". A sweep that begins while the preview runs raises `stop`. End
  // the claim with previewEnd.
  corvane::Error previewBegin(const corvane::Stop& stop);
  void previewEnd();

 private:
  // The main loop's steps.
  void statusSeed(const corvane::Stop& stop);
  void execute(const corvane::Stop& stop, const heldRun& run);
  void idle(const corvane::Stop& stop);
  std::pair<bool, corvane::Time> schedule();
  Spec sweepBegin(std::shared_ptr<sweepProgress> progress);
  Spec sweepBeginLocked(std::shared_ptr<sweepProgress> progress, logLater& later);  // mu held
  void sweepEnd(const Tally& tally, const corvane::Error& err);
  bool waitFor(const corvane::Stop& stop, std::optional<std::chrono::steady_clock::time_point> timer);
  void phaseSet(Phase p);

  // The run queue over the held runs.
  heldRun queued();  // mu held
  std::pair<Run, bool> enqueue();
  Run queue();
  std::pair<heldRun, Run> claim();
  heldRun take();
  void record(const Run& copy);
  Run settle(const heldRun& run, const corvane::Error& err, const Tally& tally);
  void finish(const heldRun& run, const corvane::Error& err, const Tally& tally);
  std::vector<Run> runsHeld();

  std::mutex mu;
  Spec spec;                     // guarded by mu
  Phase phase = Phase::Stopped;  // guarded by mu
  int64_t sweeps = 0;            // guarded by mu
  int64_t failures = 0;          // guarded by mu
  corvane::Time start;           // guarded by mu
  corvane::Time end;             // guarded by mu
  corvane::Error lastErr;        // guarded by mu
  Tally lastTally;               // guarded by mu
  corvane::Time nextRun;         // guarded by mu
  std::shared_ptr<sweepProgress> live;        // guarded by mu; set while sweeping
  std::optional<corvane::Stop> previewStop;   // guarded by mu; set while a preview runs
  std::vector<heldRun> runs;     // guarded by mu, and so is every field of every run in it
  Tally total;                   // guarded by mu; see instanceMeter
  int64_t done = 0;              // guarded by mu
  int64_t failed = 0;            // guarded by mu
  durationMeter<kSweepBuckets.size()> lengths{kSweepBuckets};  // atomics
  const std::shared_ptr<runStore> store;
  wakeSignal asked;
};

// The stored runs read at an instance's start to seed its counters.
inline constexpr int64_t kRunSeedLimit = 10000;

// What the stored runs `newestFirst` say of a job: Sweeps and Failures
// count its ended runs; LastTally, LastStart, LastEnd and LastErr come from
// the newest ended one. The other fields are left as they are.
void statusFromRuns(Status& s, const std::vector<Run>& newestFirst);

// The reason of an instance's stop signal when its job is removed. Any
// other reason is the daemon's own stop.
const corvane::Error& jobRemoved();

// What a sweep that the stop signal ended is settled with: "stopped: the
// daemon stopped during the sweep", or "stopped: the job was removed during
// the sweep" for jobRemoved().
corvane::Error sweepStopped(const corvane::Error& reason);

// A new instance of the job `spec`, in phase "stopped"; its task is not
// started. `store` must stay usable for the instance's life.
std::shared_ptr<instance> newInstance(std::shared_ptr<runStore> store, const Spec& spec);

}  // namespace vantrel::daemon
