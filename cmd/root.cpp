#include "cmd/root.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include "cmd/url.h"
#include "cmd/version.h"
#include "corvane/config.h"
#include "corvane/fs.h"
#include "corvane/heap.h"
#include "internal/config.h"
#include "internal/daemon/api.h"
#include "internal/daemon/daemon.h"
#include "internal/daemon/daemon_notify.h"
#include "internal/daemon/daemon_token.h"
#include "internal/daemon/metrics.h"
#include "internal/daemon/sweep_own.h"
#include "internal/state_marker.h"
#include "internal/version.h"
#include "tressle/cli/cli.h"
#include "tressle/ferrant/ferrant.h"
#include "tressle/ferrant/sink.h"
#include "tressle/logger.h"
#include "tressle/tressle.h"

namespace vantrel::cmd {

const char* const kRootLong =
    "Clean every directory this machine's daemon holds a job for, each on its own\n"
    "period, and serve a control panel for them until interrupted.\n"
    "\n"
    "A job is a directory, the include and exclude patterns that pick what in it is\n"
    "cleaned, and how old a file may get: past archive after it is moved into the\n"
    "directory's archive/, past delete after it is deleted. The panel adds, starts,\n"
    "stops, sweeps and removes jobs and edits their settings; the jobs are kept in\n"
    "ClickHouse.\n"
    "\n"
    "Resolution order, each overriding the one before it:\n"
    "  1) the defaults\n"
    "  2) the .env file of the working directory, then the one of the directory above\n"
    "     it (a variable the nearer file sets is not taken from the farther one)\n"
    "  3) the variables of the process environment\n"
    "  4) command line flags\n"
    "\n"
    "Variables:\n"
    "  VANTREL_HOST              address the control panel serves on, 127.0.0.1 by default\n"
    "  VANTREL_PORT              port the control panel serves on, 7789 by default\n"
    "  VANTREL_ALLOWED_HOSTS     further host names the control panel answers to, comma-separated\n"
    "  VANTREL_DB_PASSWORD       password of vantrel_app, which keeps the run history\n"
    "  VANTREL_LOGS_WO_PASSWORD  password of logs_vantrel_wo, which ships the log\n"
    "  VANTREL_LOGS_RO_PASSWORD  password of logs_vantrel_ro, which the log pane reads with\n"
    "  VANTREL_PANEL_TOKEN       the control panel's token; unset, the first start makes one and\n"
    "                            keeps it in the state directory (vantrel url prints it)\n"
    "  VANTREL_LOG_SHIP_LEVEL    lowest level the log table gets: info (the default) or debug\n"
    "  VANTREL_LOG_SHIP_DUMP     true ships DUMP records to the log table too, and DEBUG with them\n"
    "  VANTREL_LOG_ASYNC_INSERT  true posts the log as asynchronous inserts, for a server many machines post to";

namespace {

#ifdef _WIN32
constexpr const char* kNoSpoolDir = "ferrant: no directory for the log spool: set VANTREL_SPOOL_DIR or LOCALAPPDATA";
#else
constexpr const char* kNoSpoolDir = "ferrant: no directory for the log spool: set VANTREL_SPOOL_DIR, XDG_STATE_HOME or HOME";
#endif

// The log spool's directory: the configured one, else vantrel/ in the
// user's state directory ($XDG_STATE_HOME, or ~/.local/state; on Windows
// %LOCALAPPDATA%); empty when there is no home to put it in.
std::string spoolDir(const Config& cfg) {
  if (!cfg.SpoolDir.empty()) return cfg.SpoolDir;
  return daemon::stateDirUser();
}

// The log shipping sink, with its spool, for the daemon alone. Every record
// of the ship level and above (INFO by default) also goes to the log table,
// through the spool; with no log-write password the sink says so once and
// ships nothing. A bad ship level ends the daemon's start (serveDaemon);
// until then INFO and above ship. A spool that cannot be opened leaves its
// error in *spoolErr.
std::shared_ptr<tressle::Sink> daemonSink(const Config& cfg, corvane::Error* spoolErr) {
  const std::string spool = spoolDir(cfg);
  if (spool.empty() && !cfg.FerrantKey.empty()) *spoolErr = corvane::Error::New(kNoSpoolDir);
  return tressle::ferrant::New(cfg.FerrantKey, "vantrel",
                               {.dir = spool, .cap = static_cast<uint64_t>(std::max<int64_t>(cfg.SpoolCap, 0))},
                               spoolErr, LogShipLevelOf(cfg).value_or(tressle::kInfo),
                               {.async = LogAsyncInsertOf(cfg).value_or(false)});
}

// What GET /metrics says of the log sink: its counts, read through its
// accessors (atomics; nothing waits on the poster or a logging thread).
daemon::logReading logReadingOf(const tressle::ferrant::transport& tr) {
  daemon::logReading l;
  const auto taken = tressle::ferrant::shipMeter::takenCounts();
  std::copy(taken.begin(), taken.end(), l.records.begin());
  const auto m = tr.meter().read();
  l.droppedLow = m.droppedLow;
  l.droppedHigh = m.droppedHigh;
  l.spoolBytes = tr.spoolBytes();
  l.spoolLimit = tr.spoolLimit();
  l.oldestAgeSeconds = m.waitingSeconds;
  l.postsOk = m.postsOk;
  l.postsRefused = m.postsRefused;
  l.postsFailed = m.postsFailed;
  return l;
}

// The daemon's entry; the root command's run action calls it. Nothing
// raises the stop signal: the daemon watches for interruption itself.
corvane::Error serveDaemon(const Config& cfg, const corvane::Error& spoolErr,
                           const std::shared_ptr<tressle::Sink>& sink) {
  // A ship level that does not read would ship other records than asked.
  auto ship = LogShipLevelOf(cfg);
  if (!ship) return ship.error();
  // Likewise a setting of the log's inserts that does not read.
  if (auto async = LogAsyncInsertOf(cfg); !async) return async.error();
  // Records the daemon could not keep are records lost: it does not start
  // without its spool.
  if (spoolErr) return spoolErr;
  daemon::logShipLevelSet(*ship);
  const std::string state = daemon::stateDir();
  auto token = daemon::tokenResolve(cfg.PanelToken, state);
  if (!token) return token.error();
  // No sweep cleans the spool or the state directory that keeps the panel's
  // token, also not a job on a directory above them; the marker tells other
  // daemons (another user's, the system's) too.
  std::vector<std::string> own;
  if (const std::string spool = spoolDir(cfg); !spool.empty()) {
    own.push_back(spool);
    if (auto err = StateMarkWrite(spool)) {
      tressle::With(tressle::Str("scope", "serveDaemon"))
          .Warn("the log spool is not marked as vantrel's own state", tressle::Err(err),
                tressle::Str("guidance", "this daemon never sweeps its spool; another daemon with a job above it "
                                         "would, until the marker can be written"));
    }
  }
  if (!state.empty()) own.push_back(state);
  daemon::ownDirsSet(std::move(own));
  // The watchdog's word on the log poster: its task's sign of life; and
  // what GET /metrics says of the build and the log.
  daemon::metricsSources metrics{.version = std::string(VersionNumber()), .revision = SourceRevision()};
  if (const auto* ship = dynamic_cast<const tressle::ferrant::Sink*>(sink.get()); ship && ship->tr()) {
    daemon::posterAliveSet([tr = ship->tr()] { return tr->posterAlive(); });
    daemon::logLagSet([tr = ship->tr()] { return tr->meter().read().waitingSeconds; });
    metrics.log = [tr = ship->tr()] { return logReadingOf(*tr); };
  }
  daemon::metricsSourcesSet(std::move(metrics));
  return daemon::Serve(corvane::Stop(), cfg.Host, cfg.Port, cfg.DBPassword, cfg.FerrantKey,
                       cfg.LogsReadPassword, *token, cfg.AllowedHosts);
}

}  // namespace

std::unique_ptr<corvane::Command> NewRootCmd() {
  auto cfg = std::make_shared<Config>(ConfigLoad());
  const std::string version = VersionString();

  auto root = std::make_unique<corvane::Command>(
      "vantrel", "Clean directories on a schedule, with a web control panel", kRootLong);
  root->version = version;
  auto spoolErr = std::make_shared<corvane::Error>();
  // Set by the pre-run before the logger is built: whether the command is
  // the daemon.
  auto daemonRuns = std::make_shared<bool>(false);
  // The daemon's shipping sink, once the logger is built.
  auto sink = std::make_shared<std::shared_ptr<tressle::Sink>>();
  root->run = [cfg, spoolErr, sink](corvane::Command&, const std::vector<std::string>&) {
    return serveDaemon(*cfg, *spoolErr, *sink);
  };

  auto configFlags = corvane::DumpConfigFlags(*cfg);
  root->PersistentFlags().Merge(*configFlags);

  root->persistent_pre_run_e = [cfg](corvane::Command& running) -> corvane::Error {
    corvane::Command& top = running.Root();
    // Only the daemon takes interrupts through its own wait; every other
    // command ends on them as usual.
    if (&running != &top) daemon::signalsUnblock();
    corvane::LoadConfigFlags(*cfg, top.PersistentFlags());
    tressle::With(tressle::Str("scope", "NewRootCmd"))
        .Debug("config resolved", tressle::Str("command", running.Name()), tressle::Str("host", cfg->Host),
               tressle::Int("port", cfg->Port), tressle::Bool("db_password_set", !cfg->DBPassword.empty()),
               tressle::Bool("logs_wo_password_set", !cfg->FerrantKey.empty()),
               tressle::Bool("logs_ro_password_set", !cfg->LogsReadPassword.empty()),
               tressle::Bool("panel_token_set", !cfg->PanelToken.empty()));
    // The console batches its lines; what the command prints itself (a
    // version, a completion script) comes after the lines logged so far.
    tressle::Flush();
    return {};
  };

  // Only the daemon ships its log and keeps a spool; every other command
  // (version, completion, url, help) logs to the console alone, so it
  // neither waits for the store nor leaves records in the spool.
  tressle::Option daemonShips = [cfg, spoolErr, daemonRuns, sink](tressle::config& c) {
    if (!*daemonRuns) return;
    *sink = daemonSink(*cfg, spoolErr.get());
    c.sinks.push_back(*sink);
  };
  std::vector<tressle::Option> opts{daemonShips, tressle::Source(!IsReleaseMode(BuildMode()))};
  tressle::cli::Init(*root, std::move(opts));
  root->persistent_pre_run_e = [daemonRuns, logged = std::move(root->persistent_pre_run_e)](
                                   corvane::Command& running) -> corvane::Error {
    *daemonRuns = &running == &running.Root();
    return logged(running);
  };

  root->AddCommand(NewVersionCmd());
  root->AddCommand(NewUrlCmd(cfg));
  return root;
}

int Execute(int argc, char** argv) {
  // Before any thread starts (the log sink starts one as the tree is
  // built), so that every thread inherits the mask and the daemon's wait
  // alone takes SIGINT and SIGTERM.
  daemon::signalsBlock();
  // Deep trees, several sweeps at once and the panel's connections each
  // hold descriptors; the usual soft limit of 1024 is far below what the
  // hard limit allows.
  (void)corvane::FileLimitRaise();
  // Two arenas: a sweep's walker threads then share the room their records
  // take rather than each keeping its own peak (a third of the daemon's
  // resident memory over a large sweep), and lose no measurable time.
  corvane::HeapArenasBound(2);
  corvane::Command::enable_prefix_matching = true;
  auto root = NewRootCmd();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const corvane::Error err = root->Execute(std::move(args));
  if (const corvane::Error ce = tressle::Close()) {
    std::cerr << "logger close failed: " << ce.text() << "\n";
  }
  return err ? 1 : 0;
}

}  // namespace vantrel::cmd
