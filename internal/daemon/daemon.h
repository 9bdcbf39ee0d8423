// The daemon: Serve, its start, main wait and stop, and the registry of job
// instances through which every panel request reaches a job.
//
// Serve checks the configuration it is given, opens the store, fails the
// runs an earlier daemon left unfinished, starts one instance task per job,
// serves the control panel and waits for an interrupt, a termination
// request, its stop signal or a failure of the panel's server; then it stops
// every instance and the server in order and returns.
//
// Threads:
//   - Serve, await and stop run on the calling (main) thread.
//   - The registry operations may be called from any thread at any time
//     (the panel's request threads), also while instances start and stop.
//   - mu guards only `instances`. It is never held while an instance's lock
//     or a directory's lock is taken, nor across path resolution, a store
//     request or a wait.
//   - Changes to one job (jobAdd, jobRemove, enabledSet, settingsSet) hold
//     that directory's lock (dirs) around their lookup, store write and
//     change of the instance, so they happen one after the other and the
//     store and the registry agree after each; reads (statuses, runs, logs)
//     and sweepNow take no directory lock.
//   - Nothing is logged while mu or a directory's lock is held: logging can
//     wait (see log_later.h), and every panel request needs mu.
//   - The store is not changed after it is made and is safe for concurrent
//     use; instances lock themselves.
//   - Each instance runs on a detached thread of its own that holds the
//     instance, its stop signal and the task group, and counts itself off
//     the group as its last step; stop (and ~Daemon) wait on the group, so
//     also for instances of jobs removed earlier.
//   - The panel's server thread shares the server and the Daemon with
//     Serve: when a shutdown runs over its grace period, the connections of
//     the requests left are cut and the thread is joined all the same, so
//     none of it runs once Serve returns.
//
// Stop order: the daemon's signal (every instance's with it), the panel's
// server with 5 seconds of grace, every instance task without a limit,
// "daemon stopped". A second SIGINT or SIGTERM is the way out of a stop that
// takes too long: it ends the process at once (see Serve).
#pragma once

#include <cstdint>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/error.h"
#include "corvane/stop.h"
#include "internal/daemon/daemon_dirlock.h"
#include "internal/daemon/instance.h"
#include "internal/daemon/log_later.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/logs.h"
#include "internal/daemon/run.h"
#include "internal/daemon/settings.h"
#include "internal/daemon/store.h"

namespace httplib {
class Server;
}

namespace vantrel::daemon {

// Counts running tasks, each with a name that says what it is; wait()
// blocks until none runs. Shared by the daemon and its tasks, so a task that
// counts itself off never touches a group that is gone.
class taskGroup {
 public:
  // Counts one task on; gives its ticket for done().
  uint64_t add(std::string name);
  // Counts one task off; the last thing a task does with the group.
  void done(uint64_t ticket);
  void wait();
  // The names of the tasks still running, in the order they were added.
  std::vector<std::string> running();

 private:
  std::mutex m;
  std::condition_variable cv;
  uint64_t next = 1;                        // guarded by m
  std::map<uint64_t, std::string> tasks;  // guarded by m
};

class Daemon {
 public:
  // Use newDaemon.
  Daemon(const corvane::Stop& parent, std::string addr, std::shared_ptr<store> st,
         std::string logPassword, std::string logsURL = clickhouseURL());
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;
  // Raises the daemon's stop signal and waits for every instance task.
  ~Daemon();

  const std::string addr;  // the listen address, "host:port" or "[host]:port"

  // The daemon's own stop signal (a child of Serve's); registry store calls
  // run under it.
  const corvane::Stop& ctx() const { return ctx_; }
  // Raises ctx(); every instance's signal is derived from it.
  void cancel() { ctx_.Raise(); }
  // Waits, without a limit, until every instance task has ended.
  void tasksWait() { group->wait(); }
  // The instance tasks, each named for its job ("job /srv/a"); outlives the
  // daemon for whoever holds it.
  std::shared_ptr<taskGroup> tasks() const { return group; }

  // Registry operations; `path` is a directory as a user typed it.
  // With `later`, its records are logged by it (the caller holds a lock).
  void start(const Spec& spec, logLater* later = nullptr);
  std::vector<std::shared_ptr<instance>> held();
  corvane::Result<std::shared_ptr<instance>> lookup(const std::string& path);
  // Sorted by the spec's path, bytewise; Display filled.
  std::vector<Status> statuses();
  // The stored directory of the new job.
  corvane::Result<std::string> jobAdd(const std::string& path);
  corvane::Error jobRemove(const std::string& path);
  corvane::Error enabledSet(const std::string& path, bool enabled);
  corvane::Error settingsSet(const std::string& path, const Settings& table);
  corvane::Error specSave(instance& in, const Spec& spec);
  // The same, its records logged by `later`.
  corvane::Error specSave(instance& in, const Spec& spec, logLater& later);
  corvane::Result<Run> sweepNow(const std::string& path);
  corvane::Result<std::vector<Run>> runs(const corvane::Stop& stop, const std::string& path);
  // The records of the job of `path` ("" for the daemon's own) that `f`
  // asks for, of this machine only (the daemon fills f.host and f.dir).
  corvane::Result<std::vector<Record>> logs(const corvane::Stop& stop, const std::string& path, logFilter f);
  // Opens the job's directory in the desktop's file manager.
  corvane::Error dirOpen(const std::string& path);

 private:
  // Why `dir` (a cleaned directory) may not be added beside the jobs held:
  // it lies in a job's archive, or its archive would hold a job.
  corvane::Error archiveRefusal(const std::string& dir, const std::string& home);

  corvane::Stop ctx_;
  const std::shared_ptr<store> store_;
  const std::string logPassword;  // logs_vantrel_ro's; never logged
  const std::string logsURL;      // where the log search goes
  const std::string host_;        // this machine's name, which its shipped records carry
  const std::shared_ptr<taskGroup> group = std::make_shared<taskGroup>();
  // The job of `path` with its directory's lock held, so that it stays
  // registered until the lock goes.
  struct lockedJob {
    std::shared_ptr<instance> in;
    dirLocks::held lock;
  };
  corvane::Result<lockedJob> lookupLocked(const std::string& path);
  bool registered(const std::shared_ptr<instance>& in);

  dirLocks dirs;  // one lock per stored directory; taken before mu
  std::mutex mu;
  std::map<std::string, std::shared_ptr<instance>> instances;  // guarded by mu
};

std::unique_ptr<Daemon> newDaemon(const corvane::Stop& stop, const std::string& addr,
                                  std::shared_ptr<store> st, const std::string& logPassword,
                                  const std::string& logsURL = clickhouseURL());

corvane::Error portValidate(int64_t port);
// "host:port", or "[host]:port" when the host holds a colon.
std::string listenAddr(const std::string& host, int64_t port);

// Sets the panel server's listening socket to reuse an address only in
// TIME_WAIT: never to share a port another program listens on (a second
// daemon must fail to start, not split the requests with the first).
void listenOptionsSet(httplib::Server& srv);

// Binds the panel's server to host:port; an empty host is every interface,
// IPv6 and IPv4 on one socket where the machine has IPv6, IPv4 alone where
// it has not. Port 0 takes a free port. Gives the port bound, or -1 when
// binding fails (listenError says why).
int panelBind(httplib::Server& srv, const std::string& host, int64_t port);

// Why listening on host:port fails, found by trying it (the HTTP library
// answers only that it failed): "address already in use" and the like.
corvane::Error listenError(const std::string& host, int64_t port);

// The store of this machine and its jobs, with abandoned runs failed.
struct opened {
  std::shared_ptr<store> st;
  std::vector<Spec> jobs;
};
corvane::Result<opened> storeOpen(const corvane::Stop& stop, const std::string& dbPassword,
                                  const std::string& baseURL = clickhouseURL());

// Runs the daemon until interrupted (SIGINT, SIGTERM), until `stop` is
// raised, or until the panel's server fails. An empty `host` serves on every
// interface; `allowedHosts` are the Host names the panel answers to beside
// this machine's own, and `panelToken` the token every request must hold
// (see routes). Called once, from the main thread, after signalsBlock().
//
// A signal while it starts cuts the start short: the store requests under
// way are cancelled, no job starts, "daemon stopped" is logged and the
// error says the start was interrupted. The first signal also releases the
// logging library's sinks (tressle::Release): from then on no record waits
// for room, so the stop cannot be held by a log that cannot ship. A second signal at any time after
// the first ends the process at once, with status 128 + the signal's number
// (130 for SIGINT, 143 for SIGTERM), after one ERROR record naming what was
// still running.
corvane::Error Serve(const corvane::Stop& stop, const std::string& host, int64_t port,
                     const std::string& dbPassword, const std::string& logWritePassword,
                     const std::string& logReadPassword, const std::string& panelToken,
                     const std::vector<std::string>& allowedHosts = {});
// Serve with the store and the log table at `baseURL` instead of the
// build's ClickHouse URL (tests run it against a local server).
corvane::Error serveAt(const corvane::Stop& stop, const std::string& host, int64_t port,
                       const std::string& dbPassword, const std::string& logWritePassword,
                       const std::string& logReadPassword, const std::string& panelToken,
                       const std::string& baseURL, const std::vector<std::string>& allowedHosts = {});

// What a second signal calls, after its ERROR record, with the exit status:
// by default it ends the process at once, without running destructors or
// flushing anything. Tests set their own before Serve starts; never while
// it runs.
void serveExitSet(std::function<void(int status)> fn);

// Blocks SIGINT and SIGTERM in the calling thread, so every thread started
// after it inherits the mask and only await's waiting takes them. Call from
// main before any other thread starts.
void signalsBlock();
// Unblocks them again in the calling thread, so a command other than the
// daemon ends on Ctrl-C as usual (threads started meanwhile keep them
// blocked; the signal then goes to this thread). Main thread only.
void signalsUnblock();

}  // namespace vantrel::daemon
