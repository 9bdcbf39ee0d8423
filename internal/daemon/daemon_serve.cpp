// Serve: the daemon's start, its main wait and its stop.
#include <httplib.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/daemon/api.h"
#include "internal/daemon/api_server.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_notify.h"
#include "internal/daemon/daemon_signals.h"
#include "tressle/logger.h"
#include "tressle/tressle.h"

namespace vantrel::daemon {

using corvane::Error;
using corvane::Fail;
using corvane::Result;
using tressle::Bool;
using tressle::Int;
using tressle::Str;

namespace {

// How long stopping waits for the panel's requests in progress.
constexpr auto kShutdownGrace = std::chrono::seconds(5);

// The serve task's state, shared by the task, the signal watcher and the
// main thread.
struct serveTask {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Error> err;  // guarded by m; the server's final error, room for one
  bool finished = false;     // guarded by m; the task is done with the server
  bool started = false;      // guarded by m; the task was started
  bool bound = false;        // guarded by m; the panel's socket listens
  int sig = 0;               // guarded by m; the first SIGINT or SIGTERM, 0 before
  // guarded by m; what is still running, for the record of a second signal
  std::function<std::vector<std::string>()> running;

  // Puts the server's error; never waits, and a second error is dropped.
  void put(const Error& e) {
    std::lock_guard lock(m);
    if (!err) err = e;
    cv.notify_all();
  }
};

std::mutex exitMu;
std::function<void(int)> exitFn = [](int status) { ::_exit(status); };  // guarded by exitMu

// A second signal: one ERROR record naming what still runs, then the end.
void stopCutShort(int sig, const std::vector<std::string>& running) {
  std::string what;
  for (const auto& r : running) what += (what.empty() ? "" : ", ") + r;
  tressle::With(Str("scope", "Serve"))
      .Error("stopping cut short by a second signal", Int("signal", sig),
             Str("running", what.empty() ? "nothing" : what),
             Str("guidance", "the process ended without waiting: a sweep cut off mid-way leaves its run to be "
                             "failed at the next start, and log records not yet shipped are only on the console"));
  std::function<void(int)> fn;
  {
    std::lock_guard lock(exitMu);
    fn = exitFn;
  }
  fn(128 + sig);
}

// The body of the serve task: bind, listen and serve until the server stops.
void serveRun(const std::shared_ptr<panelServer>& srv, const std::string& host, int64_t port,
              const std::string& addr, serveTask& task) {
  const auto log = tressle::With(Str("scope", "Serve"));
  if (panelBind(*srv, host, port) < 0) {
    task.put(listenError(host, port));
    return;
  }
  {
    std::lock_guard lock(task.m);
    task.bound = true;
    task.cv.notify_all();
  }
  // The address with the token is not logged: the log is shipped to a
  // store that readers of other machines share.
  log.Info("serving the control panel", Str("addr", addr), Str("url", "http://" + addr),
           Str("open", "vantrel url prints the address with the panel's token"));
  if (!srv->serve()) task.put(Error::New("the listening socket failed"));
}

// The service manager's side of the main wait: readiness, then the status
// line and the watchdog's pings, each sent outside the task's lock.
class notifyWait {
 public:
  notifyWait(const corvane::Notifier& n, Daemon& d) : n_(n), d_(d), tick_(notifyTick(n)) {}

  bool enabled() const { return n_.enabled(); }
  bool ready() const { return ready_; }
  std::chrono::steady_clock::time_point next() const { return next_; }

  // The panel listens: READY=1 with the first status line.
  void readySend() {
    ready_ = true;
    const health h = healthCheck(d_);
    send("READY=1\nSTATUS=" + h.status);
    status_ = h.status;
    next_ = std::chrono::steady_clock::now() + tick_;
  }
  // A tick: the status when it changed, and WATCHDOG=1 while healthy.
  void tickSend() {
    next_ = std::chrono::steady_clock::now() + tick_;
    const health h = healthCheck(d_);
    std::string msg;
    if (h.healthy && n_.watchdog() > corvane::Duration::zero()) msg = "WATCHDOG=1";
    if (h.status != status_) msg += (msg.empty() ? "" : "\n") + ("STATUS=" + h.status);
    status_ = h.status;
    if (!h.healthy && healthy_ && n_.watchdog() > corvane::Duration::zero()) {
      tressle::With(Str("scope", "await"))
          .Error("watchdog pings withheld", Str("reason", h.status),
                 Str("guidance", "the service manager restarts the daemon once its watchdog interval passes "
                                 "without a ping; a sweep cut off then is failed at the next start"));
    }
    healthy_ = h.healthy;
    if (!msg.empty()) send(msg);
  }
  void stoppingSend() {
    if (n_.enabled()) send("STOPPING=1\nSTATUS=stopping");
  }

 private:
  void send(const std::string& msg) {
    // Told once: a socket that does not take one notification is not told
    // of every failure again.
    if (Error e = n_.Send(msg); e && !warned_) {
      warned_ = true;
      tressle::With(Str("scope", "await"))
          .Warn("the service manager cannot be told the daemon's state", tressle::Err(e),
                Str("guidance", "the daemon runs on; under a service manager that waits for it to be ready or "
                                "watches it, it may be taken for failed and restarted"));
    }
  }

  const corvane::Notifier& n_;
  Daemon& d_;
  const corvane::Duration tick_;
  std::chrono::steady_clock::time_point next_{};
  std::string status_;
  bool ready_ = false;
  bool healthy_ = true;
  bool warned_ = false;
};

// The first of: the server's error, an interrupt or termination signal, the
// stop signal. Under a service manager it also tells it of readiness and
// pings its watchdog (notifyWait) meanwhile.
Error await(const corvane::Stop& stop, serveTask& task, const std::string& addr, notifyWait& notify) {
  const auto log = tressle::With(Str("scope", "await"), Str("addr", addr));
  int sig = 0;
  bool cancelled = false;  // guarded by task.m
  std::optional<Error> failed;
  {
    // The registration ends (waiting for a callback in progress) before the
    // variable it writes goes.
    corvane::Stop::Callback onStop = stop.OnRaise([&] {
      std::lock_guard lock(task.m);
      cancelled = true;
      task.cv.notify_all();
    });
    std::unique_lock lock(task.m);
    const auto ended = [&] { return task.err.has_value() || task.sig != 0 || cancelled; };
    while (!ended()) {
      if (!notify.enabled()) {
        task.cv.wait(lock, ended);
        break;
      }
      if (!notify.ready()) {
        task.cv.wait(lock, [&] { return ended() || task.bound; });
        if (ended()) break;
        lock.unlock();
        notify.readySend();
        lock.lock();
        continue;
      }
      if (task.cv.wait_until(lock, notify.next(), ended)) break;
      lock.unlock();
      notify.tickSend();
      lock.lock();
    }
    failed = task.err;
    sig = task.sig;
  }
  if (failed) return Error::Wrapf(*failed, "serve {}", addr);
  if (sig != 0) {
    log.Info("daemon interrupted, stopping", Int("signal", sig));
  } else {
    log.Info("daemon cancelled, stopping");
  }
  return {};
}

// Stops every instance and the server in order. Requests still in progress
// after the grace period have their connections cut, which ends them at
// once (their store requests ended with the daemon's signal); the server's
// task is always joined, so nothing of it runs once Serve returns.
void stop(Daemon& d, panelServer& srv, serveTask& task, std::thread& serving, notifyWait& notify) {
  const auto log = tressle::With(Str("scope", "stop"));
  log.Debug("stopping every job and the panel");
  notify.stoppingSend();
  d.cancel();

  // The server takes the stop once it runs (before that the call would be
  // lost), then finishes the requests in progress; the serve task ends
  // when the last one has.
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  bool asked = false;
  bool finished = !serving.joinable();  // a task that never started
  while (!finished) {
    if (!asked && srv.is_running()) {
      srv.stop();
      asked = true;
    }
    std::unique_lock lock(task.m);
    const auto next = asked ? deadline : std::min(deadline, std::chrono::steady_clock::now() +
                                                                std::chrono::milliseconds(10));
    task.cv.wait_until(lock, next, [&] { return task.finished; });
    finished = task.finished;
    if (finished || std::chrono::steady_clock::now() >= deadline) break;
  }
  if (!finished) {
    srv.connectionsCut();
    if (serving.joinable()) serving.join();
    log.Error("http server did not shut down cleanly", Str("err", "context deadline exceeded"),
              Str("guidance", "requests still in flight after the grace period were dropped; nothing else is lost"));
  } else if (serving.joinable()) {
    serving.join();
  }

  d.tasksWait();
  log.Info("daemon stopped");
}

}  // namespace

Error portValidate(int64_t port) {
  const bool inRange = port >= 1 && port <= 65535;
  tressle::With(Str("scope", "portValidate")).Debug("checking the port", Int("port", port), Bool("in_range", inRange));
  if (!inRange) return Error::Format("port {} is not a port to serve on: set VANTREL_PORT or --port to 1-65535", port);
  return {};
}

std::string listenAddr(const std::string& host, int64_t port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<opened> storeOpen(const corvane::Stop& stop, const std::string& dbPassword, const std::string& baseURL) {
  const auto log = tressle::With(Str("scope", "storeOpen"));
  auto st = newClickhouseStore(dbPassword, baseURL);
  if (!st) return Fail(st.error());
  auto jobs = (*st)->jobs(stop);
  if (!jobs) return Fail(jobs.error());
  log.Debug("jobs read, failing what the last daemon left running", Int("jobs", static_cast<int64_t>(jobs->size())));
  if (Error e = runsAbandon(stop, **st)) return Fail(e);
  return opened{*st, std::move(*jobs)};
}

Error serveAt(const corvane::Stop& stop_, const std::string& host, int64_t port, const std::string& dbPassword,
              const std::string& logWritePassword, const std::string& logReadPassword, const std::string& panelToken,
              const std::string& baseURL, const std::vector<std::string>& allowedHosts) {
  const auto log = tressle::With(Str("scope", "Serve"));
  log.Debug("daemon starting", Str("host", host), Int("port", port),
            Bool("logs_read_password_set", !logReadPassword.empty()), Bool("db_password_set", !dbPassword.empty()));
  if (logWritePassword.empty()) {
    return Error::Format("VANTREL_LOGS_WO_PASSWORD is not set, and the daemon ships its log as logs_{}_wo with it",
                         "vantrel");
  }
  if (Error e = portValidate(port)) return e;
  Error notifyErr;
  const corvane::Notifier notifier = corvane::Notifier::FromEnv(&notifyErr);
  if (notifyErr) {
    log.Warn("the service manager's notification socket does not read", tressle::Err(notifyErr),
             Str("guidance", "the daemon runs without telling the service manager it is ready or alive; fix "
                             "the unit's environment (NOTIFY_SOCKET, WATCHDOG_USEC, WATCHDOG_PID)"));
  }

  // From here until Serve returns, the first signal stops the daemon (and
  // cuts its start short: the store's requests at start run under
  // `starting`), and any later one ends the process.
  auto task = std::make_shared<serveTask>();
  const corvane::Stop starting = stop_.Child();
  task->running = [] { return std::vector<std::string>{"the start: reading the store"}; };
  const signalSubscription onSignal = signalsSubscribe([task, starting](int s) {
    // From the first signal on, no logging thread waits for the log's
    // sinks (a full spool whose store refuses): the stop, and a second
    // signal's record, go through.
    tressle::Release();
    std::unique_lock lock(task->m);
    if (task->sig == 0) {
      task->sig = s;
      task->cv.notify_all();
      lock.unlock();
      starting.Raise();
      return;
    }
    const std::vector<std::string> running = task->running();
    lock.unlock();
    stopCutShort(s, running);
  });
  auto interrupted = [&] {
    std::lock_guard lock(task->m);
    return task->sig;
  };

  auto opened = storeOpen(starting, dbPassword, baseURL);
  if (const int sig = interrupted()) {
    log.Info("daemon interrupted, stopping", Int("signal", sig));
    log.Info("daemon stopped");
    return Error::New("interrupted while starting: no job was started");
  }
  if (!opened) return opened.error();

  const std::string addr = listenAddr(host, port);
  std::shared_ptr<Daemon> d = newDaemon(stop_, addr, opened->st, logReadPassword, baseURL);
  log.Info("starting this machine's jobs", Int("jobs", static_cast<int64_t>(opened->jobs.size())));
  {
    // The task group, not the daemon: the daemon may go before the
    // subscription does.
    std::lock_guard lock(task->m);
    task->running = [g = d->tasks(), t = task.get()] {
      std::vector<std::string> out = g->running();
      // Called with t->m held.
      if (t->started && !t->finished) out.emplace_back("the control panel's server");
      return out;
    };
  }
  for (const Spec& spec : opened->jobs) {
    if (interrupted()) break;
    d->start(spec);
  }

  auto srv = std::make_shared<panelServer>();
  routes(*srv, *d, host, panelToken, allowedHosts);
  listenOptionsSet(*srv);
  std::thread serving;
  try {
    serving = std::thread([srv, d, task, host, port, addr] {
      serveRun(srv, host, port, addr, *task);
      std::lock_guard lock(task->m);
      task->finished = true;
      task->cv.notify_all();
    });
    std::lock_guard lock(task->m);
    task->started = true;
  } catch (const std::system_error& e) {
    task->put(Error::Format("start the server's task: {}", e.what()));
    std::lock_guard lock(task->m);
    task->finished = true;
  }

  notifyWait notify(notifier, *d);
  Error err = await(stop_, *task, addr, notify);
  stop(*d, *srv, *task, serving, notify);
  log.Debug("daemon done", tressle::Err(err));
  return err;
}

void serveExitSet(std::function<void(int status)> fn) {
  std::lock_guard lock(exitMu);
  exitFn = std::move(fn);
}

Error Serve(const corvane::Stop& stop, const std::string& host, int64_t port, const std::string& dbPassword,
            const std::string& logWritePassword, const std::string& logReadPassword, const std::string& panelToken,
            const std::vector<std::string>& allowedHosts) {
  return serveAt(stop, host, port, dbPassword, logWritePassword, logReadPassword, panelToken, clickhouseURL(),
                 allowedHosts);
}

}  // namespace vantrel::daemon
