// The daemon's registry of job instances.
#include "internal/daemon/daemon.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "corvane/fs.h"
#include "corvane/host.h"
#include "internal/daemon/display.h"
#include "internal/daemon/sweep_own.h"
#include "internal/daemon/sweep_refuse.h"
#include "tressle/logger.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using tressle::Str;

namespace {

nlohmann::json settingsJSON(const Settings& table) {
  // Starting from an explicit object makes an empty table log as {} and not as null, which is what
  // a default json value would give.
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : table) j[k] = v;
  return j;
}

}  // namespace

// Tickets count up from 1 and are not reused, so the map's key order is the order of adding. Two
// tasks may share a name, as when a job is removed and added again while its first task is still
// ending; their tickets keep them apart.
uint64_t taskGroup::add(std::string name) {
  std::lock_guard lock(m);
  const uint64_t ticket = next++;
  tasks.emplace(ticket, std::move(name));
  return ticket;
}

void taskGroup::done(uint64_t ticket) {
  // Notified under the lock: a waiter cannot go on (and let the group go)
  // before this call is done with it.
  std::lock_guard lock(m);
  tasks.erase(ticket);
  if (tasks.empty()) cv.notify_all();
}

void taskGroup::wait() {
  std::unique_lock lock(m);
  // Returns at once when nothing is counted. The group is not closed by this: a task added after
  // the wait returns is not covered by it.
  cv.wait(lock, [&] { return tasks.empty(); });
}

std::vector<std::string> taskGroup::running() {
  std::lock_guard lock(m);
  std::vector<std::string> out;
  out.reserve(tasks.size());
  for (const auto& [ticket, name] : tasks) out.push_back(name);
  return out;
}

// Makes the daemon without any job; instances come from start(). A machine name that cannot be
// read leaves host_ empty and does not fail the construction.
Daemon::Daemon(const corvane::Stop& parent, std::string addr_, std::shared_ptr<store> st,
               std::string logPassword_, std::string logsURL_)
    : addr(std::move(addr_)),
      ctx_(parent.Child()),
      store_(std::move(st)),
      logPassword(std::move(logPassword_)),
      logsURL(std::move(logsURL_)),
      // The name the store keeps the jobs under and the log sink stamps on
      // every record.
      host_(corvane::HostName().value_or("")) {}

Daemon::~Daemon() {
  // Raised before the wait below, which has no time limit: the tasks run until their signals,
  // children of this one, tell them to end.
  ctx_.Raise();
  {
    // Takes back the jobDirAdd of each job still registered. The block ends before the wait, so mu
    // is free while the tasks finish.
    std::lock_guard lock(mu);
    for (const auto& [path, in] : instances) jobDirDrop(path);
  }
  group->wait();
}

std::unique_ptr<Daemon> newDaemon(const corvane::Stop& stop, const std::string& addr,
                                  std::shared_ptr<store> st, const std::string& logPassword,
                                  const std::string& logsURL) {
  tressle::With(Str("scope", "newDaemon")).Debug("daemon made", Str("addr", addr));
  return std::make_unique<Daemon>(stop, addr, std::move(st), logPassword, logsURL);
}

void Daemon::start(const Spec& spec, logLater* later) {
  const auto log = tressle::With(Str("scope", "start"), Str("dir", spec.Path));
  // Declared ahead of the lock on mu, so it is destroyed after that lock is released, on the early
  // returns too. A caller that holds a directory's lock passes its own collector, which has to
  // outlive that lock in the same way.
  logLater mine;
  logLater& records = later != nullptr ? *later : mine;
  // A job stored before the rules that refuse its directory: kept as it is
  // (a removal is the user's to make), but its sweeps fail without touching
  // anything (dirRefusal in the sweep).
  if (auto real = corvane::PathResolve(spec.Path)) {
    // A refusal is recorded but does not stop the start: the instance is still registered and
    // shown. When the path does not resolve, this check is skipped.
    if (Error refused = dirRefusal(*real, homeResolved())) {
      records.add([log, refused] {
        log.Error("the job's directory is refused, it sweeps nothing", tressle::Err(refused),
                  Str("guidance", "the job stays stored and shown, and each of its sweeps fails without touching "
                                  "a file; remove it in the panel and add a directory below it instead"));
      });
    }
  }
  std::lock_guard lock(mu);
  // The key is the stored path, compared as exact text. The first instance stays and the spec
  // given here is dropped, so changed settings have to go through specSave.
  if (instances.contains(spec.Path)) {
    records.add([log] { log.Debug("an instance already cleans this directory, leaving it"); });
    return;
  }
  std::shared_ptr<instance> in = newInstance(store_, spec);
  // A child signal for each job lets a removal end this job alone, while the daemon's signal still
  // reaches it. RaiseWith gives the removal a reason of its own. cancel is set before the instance
  // enters the map, so whoever finds it there can call it.
  const corvane::Stop own = ctx_.Child();
  in->cancel = [own] { own.RaiseWith(jobRemoved()); };
  instances.emplace(spec.Path, in);
  jobDirAdd(spec.Path);
  // Counted before the thread exists. If the thread counted itself on, a wait could see an empty
  // group and return while the task was about to begin.
  const uint64_t ticket = group->add("job " + spec.Path);
  try {
    // The task holds what it uses (the instance, its signal, the group), so
    // nothing it touches goes away under it, also after a removal.
    std::thread([in, own, g = group, ticket] {
      in->run(own);
      g->done(ticket);
    }).detach();
  } catch (const std::system_error& e) {
    // Undoes the three steps above. Without done() here the ticket would stay counted and the
    // destructor would wait forever.
    instances.erase(spec.Path);
    jobDirDrop(spec.Path);
    group->done(ticket);
    records.add([log, what = std::string(e.what())] {
      log.Error("cannot start the job's task", Str("err", what),
                Str("guidance", "the job is stored but does not sweep until the daemon is restarted; "
                                "the machine is short of threads or memory"));
    });
    return;
  }
  // The count is copied now, under mu, because the record may be written after the lock is gone.
  records.add([log, n = static_cast<int64_t>(instances.size())] {
    log.Debug("instance running", tressle::Int("instances", n));
  });
}

// A copy of the registry, so callers can resolve paths and take instance locks without holding mu.
// The shared pointers keep an instance usable even if its job is removed meanwhile, so a result
// may already be out of date.
std::vector<std::shared_ptr<instance>> Daemon::held() {
  std::lock_guard lock(mu);
  std::vector<std::shared_ptr<instance>> out;
  out.reserve(instances.size());
  for (const auto& [path, in] : instances) out.push_back(in);
  return out;
}

// Compares directories in the form dirMatch gives, not the map's keys, since the typed path may be
// spelled differently from the stored one. That takes a walk over the jobs instead of a map
// search.
Result<std::shared_ptr<instance>> Daemon::lookup(const std::string& path) {
  const auto log = tressle::With(Str("scope", "lookup"), Str("path", path));
  auto want = dirMatch(path);
  if (!want) return Fail(want.error());
  for (const auto& in : held()) {
    auto have = dirMatch(in->path);
    // A job whose directory cannot be brought into that form ends the search with its error: it
    // cannot be ruled out as the one asked for.
    if (!have) return Fail(have.error());
    if (pathSame(*have, *want)) {
      // Every poll of the panel looks its job up: tracing only.
      log.Dump("job found", Str("dir", in->path), Str("matched", *want));
      return in;
    }
  }
  log.Dump("no job cleans this directory", Str("matched", *want));
  return Fail(Error::Format("not a cleaned directory: {}", *want));
}

// Compares the instance as well as the path. After a removal and a new add the path is registered
// again but with another instance, and a caller still holding the earlier one must get false.
bool Daemon::registered(const std::shared_ptr<instance>& in) {
  std::lock_guard lock(mu);
  auto it = instances.find(in->path);
  return it != instances.end() && it->second == in;
}

// The lookup comes first because the lock goes by the stored path, so two spellings of one
// directory share a lock. Example: a second removal of /srv/a waits here while the first finishes,
// finds its instance unregistered, releases the lock at the end of the round, and the next lookup
// reports that the directory is not cleaned.
Result<Daemon::lockedJob> Daemon::lookupLocked(const std::string& path) {
  while (true) {
    auto in = lookup(path);
    if (!in) return Fail(in.error());
    dirLocks::held held = dirs.lock((*in)->path);
    // Removed (and maybe added again) while this waited: look again, now
    // that no change of that directory can be under way.
    if (registered(*in)) return lockedJob{std::move(*in), std::move(held)};
  }
}

std::vector<Status> Daemon::statuses() {
  const auto ins = held();
  const std::string home = homeDir();
  std::vector<Status> out;
  out.reserve(ins.size());
  for (const auto& in : ins) {
    Status s = in->status();
    s.Display = pathDisplay(s.Path, home);
    out.push_back(std::move(s));
  }
  // Bytewise: std::string compares its characters as unsigned.
  std::sort(out.begin(), out.end(), [](const Status& a, const Status& b) { return a.Path < b.Path; });
  return out;
}

Result<std::string> Daemon::jobAdd(const std::string& path) {
  const auto log = tressle::With(Str("scope", "jobAdd"), Str("path", path));
  auto dir = dirClean(path);
  if (!dir) return dir;
  // One mistyped add and a start would otherwise age out the whole machine
  // or the system's own files.
  const std::string home = homeDir();
  if (Error refused = dirRefusal(*dir, home)) return Fail(refused);
  if (Error refused = archiveRefusal(*dir, home)) return Fail(refused);
  // Must stay above the directory lock: locals are destroyed in reverse order, so the lock is
  // released before the collector goes. The other changing operations declare theirs before
  // lookupLocked for the same reason.
  logLater later;
  const dirLocks::held held = dirs.lock(*dir);
  // Asked under the directory's lock, so two adds of the same directory cannot both find it free.
  // The store is asked, not the registry, so a stored job without a running instance counts too.
  auto has = store_->jobHeld(ctx_, *dir);
  if (!has) return Fail(has.error());
  if (*has) {
    later.add([log, d = *dir] { log.Debug("directory already has a job", Str("dir", d)); });
    return Fail(Error::Format("already cleaned: {}", *dir));
  }
  const Spec spec = specNew(*dir);
  // Stored before it is started: a failed write returns with no instance running for a job the
  // store does not have.
  if (Error e = store_->jobPut(ctx_, spec)) return Fail(e);
  start(spec, &later);
  later.add([log, d = *dir, form = settingsJSON(settings(spec))] {
    log.Info("job added, stopped until started", Str("dir", d), tressle::Json("settings", form));
  });
  return dir;
}

// Checks both directions. With a job for /srv/a, adding /srv/a/archive/b is refused by the first
// test; with a job for /srv/archive/x, adding /srv is refused by the second. A held job whose
// directory cannot be matched is passed over.
Error Daemon::archiveRefusal(const std::string& dir, const std::string& home) {
  for (const auto& in : held()) {
    auto other = dirMatch(in->path);
    if (!other) continue;
    // Whether the job archives now or not: its settings may change.
    if (pathWithin(dir, corvane::PathJoin(*other, "archive"))) {
      return Error::Format("refusing to clean a job's archive: {} lies in the archive of the job for {}", dir,
                           pathDisplay(*other, home));
    }
    if (pathWithin(*other, corvane::PathJoin(dir, "archive"))) {
      return Error::Format("refusing to clean {}: its archive would hold the job for {}", dir,
                           pathDisplay(*other, home));
    }
  }
  return {};
}

Error Daemon::jobRemove(const std::string& path) {
  const auto log = tressle::With(Str("scope", "jobRemove"), Str("path", path));
  logLater later;
  auto job = lookupLocked(path);
  if (!job) return job.error();
  const std::shared_ptr<instance>& in = job->in;
  // The store goes first: if it fails, the job stays registered and running, and the caller gets
  // the error.
  if (Error e = store_->jobDrop(ctx_, in->path)) return e;
  {
    std::lock_guard lock(mu);
    instances.erase(in->path);
    jobDirDrop(in->path);
  }
  // Called after mu is released. It raises the job's signal and does not wait for the task, which
  // stays counted in the group until it ends.
  in->cancel();
  later.add([log, d = in->path] { log.Info("job removed", Str("dir", d)); });
  return {};
}

Error Daemon::enabledSet(const std::string& path, bool enabled) {
  const auto log = tressle::With(Str("scope", "enabledSet"), Str("path", path));
  logLater later;
  auto job = lookupLocked(path);
  if (!job) return job.error();
  instance& in = *job->in;
  // Read under the directory's lock and written back whole, so a settings change made at the same
  // time is not overwritten with older values.
  Spec spec = in.specCurrent();
  later.add([log, d = in.path, before = spec.Enabled, enabled] {
    log.Info("job started or stopped", Str("dir", d), tressle::Bool("enabled_before", before),
             tressle::Bool("enabled_after", enabled));
  });
  spec.Enabled = enabled;
  return specSave(in, spec, later);
}

Error Daemon::settingsSet(const std::string& path, const Settings& table) {
  const auto log = tressle::With(Str("scope", "settingsSet"), Str("path", path));
  logLater later;
  auto job = lookupLocked(path);
  if (!job) return job.error();
  instance& in = *job->in;
  const Spec current = in.specCurrent();
  // Works out the new spec from a copy; on an error nothing is stored and the instance keeps its
  // current settings.
  auto [next, err] = settingsApply(current, table);
  if (err) {
    later.add([log, d = in.path, form = settingsJSON(table), err] {
      log.Debug("settings refused", Str("dir", d), tressle::Json("settings", form), tressle::Err(err));
    });
    return err;
  }
  later.add([log, d = in.path, form = settingsJSON(table)] {
    log.Info("settings changed", Str("dir", d), tressle::Json("settings", form));
  });
  return specSave(in, next, later);
}

// For a caller that holds no lock: the collector made here ends with this call.
Error Daemon::specSave(instance& in, const Spec& spec) {
  logLater later;
  return specSave(in, spec, later);
}

Error Daemon::specSave(instance& in, const Spec& spec, logLater& later) {
  const auto log = tressle::With(Str("scope", "specSave"), Str("dir", in.path));
  // A failed write returns before reconfigure, so the instance does not run on settings the store
  // lacks.
  if (Error e = store_->jobPut(ctx_, spec)) return e;
  later.add([log] { log.Debug("settings stored, handing them to the instance"); });
  in.reconfigure(spec, &later);
  return {};
}

Result<Run> Daemon::sweepNow(const std::string& path) {
  auto in = lookup(path);
  if (!in) return Fail(in.error());
  // The job may be removed between the lookup and this call; the shared pointer keeps the instance
  // valid for it.
  Run run = (*in)->submit();
  tressle::With(Str("scope", "sweepNow"), Str("dir", (*in)->path))
      .Info("sweep asked for from the panel", Str("run", run.ID));
  return run;
}

Result<std::vector<Run>> Daemon::runs(const corvane::Stop& stop, const std::string& path) {
  auto in = lookup(path);
  if (!in) return Fail(in.error());
  // Reads run under the caller's signal, so a request that ends can cut its query short. The store
  // calls of jobAdd, jobRemove and specSave use ctx_ instead.
  return (*in)->runList(stop);
}

Result<std::vector<Record>> Daemon::logs(const corvane::Stop& stop, const std::string& path, logFilter f) {
  // Both fields are overwritten whatever the caller put in them, so a request cannot choose
  // another machine or name a directory that has no job. An empty path leaves dir empty.
  f.host = host_;
  f.dir.clear();
  if (!path.empty()) {
    auto in = lookup(path);
    if (!in) return Fail(in.error());
    f.dir = (*in)->path;
  }
  return logsSearch(stop, logPassword, f, logsURL);
}

// The typed path serves just to find the job; what is opened is the stored directory, so a path
// without a job is refused.
Error Daemon::dirOpen(const std::string& path) {
  auto in = lookup(path);
  if (!in) return in.error();
  tressle::With(Str("scope", "dirOpen")).Debug("opening the directory on the desktop", Str("dir", (*in)->path));
  return pathOpen((*in)->path);
}

}  // namespace vantrel::daemon
