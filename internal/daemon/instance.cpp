/*
 * Runs one job's schedule on its own task and reports what the job is doing. The loop in run()
 * first seeds the counters from the stored runs, then takes a queued run and executes it, or idles
 * until the period, a request or the stop signal ends the wait. An elapsed period only queues a
 * run, so periodic and requested sweeps take the same path through execute(). Other threads reach
 * the task through state guarded by mu and through the one-slot wake-up signal; they change the
 * state first and wake the task after, so it finds the change when it looks again.
 */
#include "internal/daemon/instance.h"

#include <array>
#include <exception>

#include "internal/daemon/sweep.h"

namespace vantrel::daemon {

using corvane::Duration;
using corvane::Error;
using corvane::Time;
using Clock = std::chrono::steady_clock;
using tressle::Bool;
using tressle::Int;
using tressle::Secs;
using tressle::Str;
using tressle::TimeVal;

namespace {

// Indexed by the numeric value of Phase, so the order here must follow the enumerators:
// Phase::Sweeping is 2 and gives "sweeping".
constexpr std::array<std::string_view, 3> kPhaseTexts = {"stopped", "waiting", "sweeping"};

constexpr std::string_view kRunFailedGuidance =
    "nothing in the directory was cleaned past this point; fix what the error names and press sweep "
    "now, or wait for the next period";

// A stop needs nothing of the operator: the run is settled with what it did.
constexpr std::string_view kRunStoppedGuidance =
    "what the sweep did before the stop stays done and is counted in its run; the next start of the "
    "daemon sweeps the job again (a stopped job once sweep now is pressed)";
constexpr std::string_view kRunRemovedGuidance =
    "what the sweep did before the removal stays done and is counted in its run; nothing more is swept "
    "in the directory";

// The keys of the Spec first, in the record's order, then the status's own;
// built directly in either form, so no text goes through an encoder here.
template <class J>
void statusWrite(J& j, const Status& s) {
  // The cast picks the Spec overload; passing the Status itself would choose the overload that
  // calls this function and recurse without end.
  to_json(j, static_cast<const Spec&>(s));
  j["display"] = s.Display;
  // Set to an empty object first, so a job without settings still gives {} and not null.
  j["settings"] = J::object();
  for (const auto& [k, v] : s.Settings) j["settings"][k] = v;
  j["phase"] = std::string(PhaseText(s.Phase));
  j["sweeps"] = s.Sweeps;
  j["failures"] = s.Failures;
  j["last_tally"] = s.LastTally;
  j["last_start"] = corvane::FormatRFC3339(s.LastStart);
  j["last_end"] = corvane::FormatRFC3339(s.LastEnd);
  j["last_error"] = s.LastErr;
  j["next_run"] = corvane::FormatRFC3339(s.NextRun);
  if (s.Live) {
    j["progress"] = *s.Live;
  } else {
    j["progress"] = nullptr;
  }
}

}  // namespace

// A value outside the enumerators gives "unknown" instead of reading past the table; a negative
// one turns into a huge index and fails the same test.
std::string_view PhaseText(Phase p) {
  auto i = static_cast<size_t>(p);
  return i < kPhaseTexts.size() ? kPhaseTexts[i] : std::string_view("unknown");
}

// Without these overloads the JSON library would write the enum as its number. Each of the two
// JSON types needs its own.
void to_json(nlohmann::json& j, Phase p) { j = std::string(PhaseText(p)); }
void to_json(nlohmann::ordered_json& j, Phase p) { j = std::string(PhaseText(p)); }

void to_json(nlohmann::json& j, const Status& s) { statusWrite(j, s); }
void to_json(nlohmann::ordered_json& j, const Status& s) { statusWrite(j, s); }

nlohmann::ordered_json StatusToJSON(const Status& s) {
  nlohmann::ordered_json j;
  statusWrite(j, s);
  return j;
}

// One shared value, made on first use, so that the code raising the stop and the code testing its
// reason mean the same error.
const Error& jobRemoved() {
  static const Error e = Error::New("the job was removed");
  return e;
}

Error sweepStopped(const Error& reason) {
  if (reason.Is(jobRemoved())) return Error::New("stopped: the job was removed during the sweep");
  return Error::New("stopped: the daemon stopped during the sweep");
}

// ---- the wake-up signal ----

bool wakeSignal::put() {
  // The flag is set under m, which closes the gap between a waiter's test of it and its going to
  // sleep. The flag outlasts the notification, so a wake-up put in while nobody waits ends the
  // next wait at once.
  std::lock_guard lock(m);
  if (pending) return false;
  pending = true;
  cv.notify_all();
  return true;
}

wakeSignal::Woken wakeSignal::wait(const corvane::Stop& stop, std::optional<Clock::time_point> due) {
  // The stop signal has a condition of its own; its callback knocks on
  // this one. The callback is unregistered (and waited for, should it be
  // running) only after the lock below is released.
  auto knock = stop.OnRaise([this] {
    // Taking m matters even though nothing is changed here: a raise that falls between the
    // waiter's test of Raised() and its sleep has to wait until the waiter sleeps, and so its
    // notification is not lost.
    std::lock_guard lock(m);
    cv.notify_all();
  });
  std::unique_lock lock(m);
  for (;;) {
    // The tests run before the first sleep and after every return from one, so a past deadline or
    // an early wake-up needs no special case. Stop is tested first, which leaves a pending wake-up
    // in place; a wake-up in turn goes before the timer.
    if (stop.Raised()) return Woken::Stopped;
    if (pending) {
      pending = false;
      return Woken::Asked;
    }
    if (due && Clock::now() >= *due) return Woken::Timer;
    if (due) {
      cv.wait_until(lock, *due);
    } else {
      cv.wait(lock);
    }
  }
}

// ---- the instance ----

instance::instance(std::shared_ptr<runStore> s, const Spec& sp)
    : path(sp.Path), log(tressle::With(Str("dir", sp.Path))), spec(sp), store(std::move(s)) {}

std::shared_ptr<instance> newInstance(std::shared_ptr<runStore> store, const Spec& spec) {
  tressle::With(Str("scope", "newInstance"), Str("dir", spec.Path))
      .Debug("instance made", Bool("enabled", spec.Enabled), Secs("period_seconds", spec.Period),
             Secs("delete_after_seconds", spec.DeleteAfter), Secs("archive_after_seconds", spec.ArchiveAfter));
  return std::make_shared<instance>(std::move(store), spec);
}

void instance::run(const corvane::Stop& stop) {
  auto l = log.With(Str("scope", "run"));
  l.Info("instance started");
  // Runs before the loop because it overwrites the counters and last result. It leaves nextRun at
  // zero, so an enabled job is due at once after a restart too.
  statusSeed(stop);
  while (!stop.Raised()) {
    if (auto r = take()) {
      execute(stop, r);
      continue;
    }
    l.Debug("nothing to run, waiting");
    idle(stop);
  }
  phaseSet(Phase::Stopped);
  l.Info("instance stopped", Int("sweeps", status().Sweeps), Str("err", stop.Reason().text()));
}

void instance::execute(const corvane::Stop& stop, const heldRun& run) {
  Run claimed;
  {
    std::lock_guard lock(mu);
    // The fields of a held run are guarded by mu, so the ID and start time used for logging below
    // come from a copy.
    claimed = *run;
  }
  auto l = log.With(Str("scope", "execute"), Str("run", claimed.ID));
  auto progress = std::make_shared<sweepProgress>();
  // The sweep works on this copy of the specification; a reconfigure() during the sweep does not
  // alter the sweep under way.
  const Spec s = sweepBegin(progress);
  l.Info("run started");
  Tally tally;
  Error err;
  try {
    // The pair is assigned only once sweepRun has returned, so after an exception the tally is
    // still all zeros.
    std::tie(tally, err) = sweepRun(stop, log.With(Str("run", claimed.ID)), s, progress);
  } catch (const std::exception& e) {
    // The sweep reports its failures as values; should something escape
    // anyway, the run still ends as failed instead of taking the task down.
    err = Error::Format("sweep: {}", e.what());
  }
  // A sweep the stop signal ended says so, whichever step it was in; its
  // tally keeps what it did before.
  const bool stopped = err && stop.Raised();
  // Both conditions count: a sweep that completed without error is settled as done even if the
  // stop was raised meanwhile, and an error without a stop keeps its own text.
  if (stopped) err = sweepStopped(stop.Reason());
  sweepEnd(tally, err);
  finish(run, err, tally);
  if (stopped) {
    l.Warn("run failed", Str("err", err.text()),
           Str("guidance", stop.Reason().Is(jobRemoved()) ? kRunRemovedGuidance : kRunStoppedGuidance),
           Int("deleted", tally.Deleted), Int("archived", tally.Archived));
    return;
  }
  if (err) {
    l.Error("run failed", Str("err", err.text()), Str("guidance", kRunFailedGuidance));
    return;
  }
  l.Info("run done", Secs("took_seconds", Time::Now().Sub(claimed.Started)), Int("deleted", tally.Deleted),
         Int("deleted_bytes", tally.DeletedBytes), Int("archived", tally.Archived), Int("failures", tally.Failures));
}

void instance::idle(const corvane::Stop& stop) {
  auto l = log.With(Str("scope", "idle"));
  // A change made after this read is not missed: its wake-up stays pending, the wait below ends at
  // once, and run() comes back here to read the schedule again.
  const auto [enabled, next] = schedule();
  if (!enabled) {
    l.Debug("job stopped, waiting to be asked");
    phaseSet(Phase::Stopped);
    waitFor(stop, std::nullopt);
    return;
  }
  // A next time in the past, or the zero time, gives a negative difference, which becomes no wait
  // at all. With a period of 60 minutes, a sweep begun at 10:00 and ended at 11:30 was next due at
  // 11:00; the -30 minutes become 0 and the next sweep is queued right away.
  Duration wait = next.Sub(Time::Now());
  if (wait < Duration::zero()) wait = Duration::zero();
  l.Debug("job started, waiting out its period", TimeVal("next_run", next), Secs("wait_seconds", wait));
  phaseSet(Phase::Waiting);
  // The period timer is a deadline of this one wait: it ends with the wait
  // on every way out and needs no stopping of its own.
  const auto now = Clock::now();
  // The wait is compared with the room left on the clock before it is added, since the sum itself
  // could overflow.
  const auto room = Clock::time_point::max() - now;
  const auto due = std::chrono::duration_cast<Clock::duration>(wait) < room
                       ? now + std::chrono::duration_cast<Clock::duration>(wait)
                       : Clock::time_point::max();  // periods of centuries saturate
  if (waitFor(stop, due)) {
    l.Debug("period elapsed, queueing a sweep");
    queue();
  }
}

std::pair<bool, Time> instance::schedule() {
  bool enabled;
  Time next;
  {
    std::lock_guard lock(mu);
    enabled = spec.Enabled;
    next = nextRun;
  }
  log.With(Str("scope", "schedule")).Debug("schedule read", Bool("enabled", enabled), TimeVal("next_run", next));
  return {enabled, next};
}

// True only when the period elapsed, the one case in which the caller has to queue a run. After a
// request the caller just returns and the main loop looks at the queue and the schedule again.
bool instance::waitFor(const corvane::Stop& stop, std::optional<Clock::time_point> timer) {
  auto l = log.With(Str("scope", "waitFor"));
  switch (asked.wait(stop, timer)) {
    case wakeSignal::Woken::Timer:
      l.Debug("wait ended, the period elapsed");
      return true;
    case wakeSignal::Woken::Asked:
      l.Debug("wait ended, the job was asked for something");
      return false;
    case wakeSignal::Woken::Stopped:
      break;
  }
  l.Debug("wait ended, the daemon is stopping");
  return false;
}

Spec instance::sweepBegin(std::shared_ptr<sweepProgress> progress) {
  auto l = log.With(Str("scope", "sweepBegin"));
  std::optional<corvane::Stop> preview;
  Spec out;
  {
    // Declared before the lock and so destroyed after it, which keeps the records added to it from
    // being logged under mu.
    logLater later;
    std::lock_guard lock(mu);
    out = sweepBeginLocked(std::move(progress), later);
    // Read under the same lock that sets Phase::Sweeping. A preview that claimed its slot earlier
    // is seen here, and a later one is refused by previewBegin(), so none slips between. The slot
    // stays claimed until previewEnd().
    preview = previewStop;
  }
  // A preview never runs during a sweep: the one running is cut short.
  if (preview) {
    l.Debug("sweep begins, the running preview is cut short");
    preview->Raise();
  }
  return out;
}

Spec instance::sweepBeginLocked(std::shared_ptr<sweepProgress> progress, logLater& later) {
  auto l = log.With(Str("scope", "sweepBegin"));
  live = std::move(progress);
  phase = Phase::Sweeping;
  sweeps += 1;
  start = Time::Now();
  nextRun = Time();
  // The record may run after mu is released, so it carries copies of the values and does not read
  // the members.
  later.add([l, n = sweeps, t = start] { l.Debug("sweep begun", Int("sweeps", n), TimeVal("start", t)); });
  return spec;
}

void instance::sweepEnd(const Tally& tally, const Error& err) {
  auto l = log.With(Str("scope", "sweepEnd"));
  logLater later;
  std::lock_guard lock(mu);
  live.reset();
  phase = Phase::Waiting;
  end = Time::Now();
  lastErr = err;
  lastTally = tally;
  // Counted from the start, so the length of a sweep does not shift the schedule: begun at 10:00
  // with a period of 60 minutes and ended at 10:20, it leaves 40 minutes to wait.
  nextRun = start.Add(spec.Period);
  if (err) failures += 1;
  // total, done and failed cover this process only, while failures above continues from the stored
  // runs; the two failure counts can therefore differ.
  total += tally;
  (err ? failed : done) += 1;
  lengths.observe(corvane::Seconds(end.Sub(start)));
  later.add([l, failed = static_cast<bool>(err), n = failures, next = nextRun] {
    l.Debug("sweep ended", Bool("failed", failed), Int("failures", n), TimeVal("next_run", next));
  });
}

// Adds to the counters in `s`, so the caller passes them at zero. The first ended run met supplies
// the last result, which is why the order matters: for running, failed, done the outcome is 2
// sweeps, 1 failure and the failed run's error.
void statusFromRuns(Status& s, const std::vector<Run>& newestFirst) {
  bool last = false;
  for (const Run& r : newestFirst) {
    if (!r.finished()) continue;
    s.Sweeps += 1;
    if (r.State == RunState::Failed) s.Failures += 1;
    if (last) continue;
    last = true;
    s.LastTally = r.Tally;
    s.LastStart = r.Started;
    s.LastEnd = r.Ended;
    s.LastErr = r.Err;
  }
}

// The jobs table reads the same history after a restart as the runs pane:
// the counters and the last result start from the stored runs. Called on
// the task before its first sweep, so no sweep of this life is counted
// twice.
void instance::statusSeed(const corvane::Stop& stop) {
  auto l = log.With(Str("scope", "statusSeed"));
  auto stored = store->runs(stop, path, kRunSeedLimit);
  if (!stored) {
    l.Warn("cannot read the job's runs", Str("err", stored.error().text()),
           Str("guidance", "the jobs table counts this job's sweeps from zero until the daemon is restarted; "
                           "the runs pane still lists them once the store answers"));
    return;
  }
  Status s;
  statusFromRuns(s, *stored);
  std::lock_guard lock(mu);
  sweeps = s.Sweeps;
  failures = s.Failures;
  lastTally = s.LastTally;
  start = s.LastStart;
  end = s.LastEnd;
  // An empty text must become an empty Error, since status() tests lastErr for truth to tell
  // success from failure.
  lastErr = s.LastErr.empty() ? Error() : Error::New(s.LastErr);
  l.Debug("status read from the stored runs", Int("sweeps", sweeps), Int("failures", failures));
}

void instance::phaseSet(Phase p) {
  auto l = log.With(Str("scope", "phaseSet"));
  logLater later;
  std::lock_guard lock(mu);
  // Added before the assignment below, because it captures the old phase.
  later.add([l, from = phase, p] { l.Debug("phase set", Str("from", PhaseText(from)), Str("to", PhaseText(p))); });
  phase = p;
}

Spec instance::specCurrent() {
  auto l = log.With(Str("scope", "specCurrent"));
  logLater later;
  std::lock_guard lock(mu);
  later.add([l, enabled = spec.Enabled] { l.Dump("settings read", Bool("enabled", enabled)); });
  return spec;
}

void instance::reconfigure(const Spec& next, logLater* later) {
  auto l = log.With(Str("scope", "reconfigure"));
  bool changed;
  {
    std::lock_guard lock(mu);
    // Compared before spec is overwritten. An equal specification neither moves the due time nor
    // wakes the task; disabling the job does wake it, so that it drops its period timer.
    changed = !(next == spec);
    spec = next;
    if (changed && next.Enabled) nextRun = Time::Now();
  }
  // The wake-up now: the records may wait for the caller's locks to go.
  const bool woken = changed && asked.put();
  nlohmann::json form = nlohmann::json::object();
  if (changed) {
    for (const auto& [k, v] : settings(next)) form[k] = v;
  }
  // Everything is captured by value, since with `later` the records run after this function has
  // returned.
  auto records = [l, changed, woken, enabled = next.Enabled, form = std::move(form),
                  r = log.With(Str("scope", "release"))] {
    l.Debug("settings taken", Bool("changed", changed), Bool("due_now", changed && enabled));
    if (!changed) return;
    l.Info("job changed", Bool("enabled", enabled), tressle::Json("settings", form));
    r.Debug(woken ? "wait released" : "a release is already pending");
  };
  if (later != nullptr) {
    later->add(std::move(records));
  } else {
    records();
  }
}

Run instance::submit() {
  // Queued before the wake-up, so the woken task finds the run. If the task is busy sweeping, it
  // may take the run without using up the wake-up; the next wait then ends at once and the loop
  // simply goes round again.
  Run r = queue();
  release();
  log.With(Str("scope", "submit")).Debug("sweep asked for", Str("run", r.ID));
  return r;
}

void instance::release() {
  auto l = log.With(Str("scope", "release"));
  if (asked.put()) {
    l.Debug("wait released");
  } else {
    l.Debug("a release is already pending");
  }
}

Status instance::status() {
  Status s;
  std::shared_ptr<sweepProgress> progress;
  {
    std::lock_guard lock(mu);
    static_cast<Spec&>(s) = spec;
    s.Phase = phase;
    s.Sweeps = sweeps;
    s.Failures = failures;
    s.LastTally = lastTally;
    s.LastStart = start;
    s.LastEnd = end;
    s.LastErr = lastErr ? lastErr.text() : std::string();
    s.NextRun = nextRun;
    // The shared pointer keeps the progress record alive for the snapshot below, even if
    // sweepEnd() drops the instance's own reference in between.
    progress = live;
  }
  // The counters are copied under the progress record's own lock, outside
  // the instance's.
  if (progress) s.Live = progress->snapshot(Time::Now());
  s.Settings = settings(s);
  return s;
}

instanceMeter instance::meterRead() {
  instanceMeter m;
  {
    std::lock_guard lock(mu);
    m.Total = total;
    m.Done = done;
    m.Failed = failed;
  }
  // Read without mu, as the meter is made of atomics; a sweep that ends just before this line can
  // already be in Lengths but not yet in the counters copied above.
  m.Lengths = lengths.read();
  return m;
}

corvane::Error instance::previewBegin(const corvane::Stop& stop) {
  std::lock_guard lock(mu);
  if (phase == Phase::Sweeping) {
    return Error::New("the job is sweeping; ask again when the sweep has ended");
  }
  if (previewStop) return Error::New("a preview of this job is already running");
  previewStop = stop;
  return {};
}

// Call it only after a previewBegin() that succeeded: it clears the slot without asking whose
// claim it is, so a refused caller would end another preview's claim.
void instance::previewEnd() {
  std::lock_guard lock(mu);
  previewStop.reset();
}

}  // namespace vantrel::daemon
