// The run queue of an instance: making, claiming, settling and recording
// the held runs, and the listing that merges them with the stored ones.

#include <algorithm>
#include <unordered_set>

#include "internal/daemon/instance.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using corvane::Time;
using tressle::Bool;
using tressle::Int;
using tressle::Str;
using tressle::TimeVal;

namespace {

// Logged with each failed save; a test compares this text word for word.
constexpr std::string_view kRecordGuidance =
    "the run goes on and the panel shows it while the daemon holds it; check that ClickHouse is "
    "reachable and vantrel_app can insert into runs";

int64_t count(size_t n) { return static_cast<int64_t>(n); }

}  // namespace

// Takes no lock itself: enqueue and claim call it with mu held. It gives the oldest queued run, or
// null.
heldRun instance::queued() {
  for (const auto& r : runs) {
    if (r->State == RunState::Queued) return r;
  }
  return nullptr;
}

// At most one run waits at a time: a request made while one is queued gets a copy of that run and
// false. A running run does not count, so a request during a sweep queues one more behind it.
std::pair<Run, bool> instance::enqueue() {
  auto l = log.With(Str("scope", "enqueue"));
  // Declared ahead of the lock, so it is destroyed after mu is released. The entries given to it
  // capture copies and do not touch the held run.
  logLater later;
  std::lock_guard lock(mu);
  if (auto q = queued()) {
    later.add([l, id = q->ID] { l.Debug("a sweep is already queued, answering with it", Str("run", id)); });
    return {*q, false};
  }
  // The last run is the newest, since runs are appended and trimming takes the oldest finished
  // ones.
  const Time previous = runs.empty() ? Time() : runs.back()->Queued;
  auto r = std::make_shared<Run>(newRun(path, previous));
  runs.push_back(r);
  later.add([l, id = r->ID, queued = r->Queued] { l.Info("sweep queued", Str("run", id), TimeVal("queued", queued)); });
  return {*r, true};
}

Run instance::queue() {
  auto [copy, fresh] = enqueue();
  // Only a new run is saved; a repeated request writes nothing. enqueue has released mu by now, so
  // the store is called without the lock.
  if (fresh) record(copy);
  log.With(Str("scope", "queue")).Debug("queue answered", Str("run", copy.ID), Bool("new", fresh));
  return copy;
}

// Gives the shared run along with a copy made under mu, so that take can log and save without
// reading the shared one. The pointer is null when nothing is queued.
std::pair<heldRun, Run> instance::claim() {
  auto l = log.With(Str("scope", "claim"));
  logLater later;
  std::lock_guard lock(mu);
  auto r = queued();
  if (!r) {
    later.add([l] { l.Debug("nothing queued"); });
    return {nullptr, Run{}};
  }
  r->State = RunState::Running;
  r->Started = Time::Now();
  later.add([l, id = r->ID] { l.Debug("run marked running", Str("run", id)); });
  return {r, *r};
}

heldRun instance::take() {
  auto [held, copy] = claim();
  if (!held) return nullptr;
  log.With(Str("scope", "take"))
      .Debug("queued run taken", Str("run", copy.ID), TimeVal("queued", copy.Queued));
  // The save comes before the return, so a slow store delays the start of the sweep.
  record(copy);
  return held;
}

// A failed save is logged and goes no further: callers get no error, and the run in memory keeps
// its state.
void instance::record(const Run& copy) {
  auto l = log.With(Str("scope", "record"), Str("run", copy.ID), Str("state", RunStateText(copy.State)));
  // A fresh root signal that nobody raises: a stopping daemon still writes
  // the final state of its runs; the client's own time limit bounds the call.
  const Error err = store->save(corvane::Stop(), copy);
  if (err) {
    l.Error("run not recorded in the run store", Str("err", err.text()), Str("guidance", kRecordGuidance));
    return;
  }
  l.Debug("run recorded");
}

Run instance::settle(const heldRun& run, const Error& err, const Tally& tally) {
  auto l = log.With(Str("scope", "settle"));
  logLater later;
  std::lock_guard lock(mu);
  run->Ended = Time::Now();
  // Done is provisional until err is looked at. Both steps happen under mu, so a reader holding it
  // does not see a failed sweep as done.
  run->State = RunState::Done;
  run->Tally = tally;
  if (err) {
    run->State = RunState::Failed;
    run->Err = err.text();
  }
  const size_t before = runs.size();
  // Settling is what adds a finished run, so the list is trimmed here. The caller's shared pointer
  // keeps the run alive for the lines below, whether or not it stays in the list.
  runs = runsKeepRecent(std::move(runs));
  later.add([l, id = run->ID, state = run->State, before, after = runs.size()] {
    l.Debug("run settled", Str("run", id), Str("state", RunStateText(state)), Int("runs_held_before", count(before)),
            Int("runs_held_after", count(after)));
  });
  return *run;
}

void instance::finish(const heldRun& run, const Error& err, const Tally& tally) {
  std::string id;
  {
    // The block ends the lock before settle takes mu again.
    std::lock_guard lock(mu);
    id = run->ID;
  }
  log.With(Str("scope", "finish"), Str("run", id)).Debug("finishing run", Bool("failed", static_cast<bool>(err)));
  // settle returns a copy made under mu, and that copy is saved once the lock is gone.
  record(settle(run, err, tally));
}

std::vector<Run> instance::runsHeld() {
  std::vector<Run> out;
  std::shared_ptr<sweepProgress> progress;
  {
    std::lock_guard lock(mu);
    out.reserve(runs.size());
    for (auto it = runs.rbegin(); it != runs.rend(); ++it) out.push_back(**it);
    // Taken under the same lock as the copies, so the two belong together. Sharing ownership keeps
    // the object alive for the snapshot even if the instance drops it meanwhile.
    progress = live;
  }
  // The running run shows the counters so far, copied outside the
  // instance's lock.
  if (progress) {
    const Progress p = progress->snapshot(corvane::Time::Now());
    for (Run& r : out) {
      // Only the copies are changed; the held run gets its tally from settle.
      if (r.State != RunState::Running) continue;
      r.Tally = p.Tally;
      r.Live = p;
    }
  }
  log.With(Str("scope", "runsHeld")).Dump("held runs copied", Int("runs", count(out.size())));
  return out;
}

// A failing store fails the whole listing, though held runs could be shown. Asking for
// kRunListLimit stored runs is enough: one beyond them has that many newer runs ahead of it and
// could not make the list.
Result<std::vector<Run>> instance::runList(const corvane::Stop& stop) {
  auto stored = store->runs(stop, path, kRunListLimit);
  if (!stored) return Fail(stored.error());
  std::vector<Run> out = runsHeld();
  std::unordered_set<std::string> held;
  for (const auto& r : out) held.insert(r.ID);
  for (auto& r : *stored) {
    // The held copy wins over the stored one, which may lag behind when a save failed or is still
    // under way.
    if (!held.contains(r.ID)) out.push_back(std::move(r));
  }
  // Newest first; stable, so runs made in the same instant keep the held
  // copies ahead of the stored ones.
  std::stable_sort(out.begin(), out.end(), [](const Run& a, const Run& b) { return b.Queued.Before(a.Queued); });
  // 22 held and 100 stored runs with 20 in common make 102, so the two oldest are cut.
  if (out.size() > static_cast<size_t>(kRunListLimit)) out.resize(static_cast<size_t>(kRunListLimit));
  log.With(Str("scope", "runList"))
      .Dump("runs listed", Int("stored", count(stored->size())), Int("held", count(held.size())),
             Int("listed", count(out.size())));
  return out;
}

}  // namespace vantrel::daemon
