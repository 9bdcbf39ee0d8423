// vantrel-store: the local store server. Answers the ClickHouse HTTP
// requests of the vantrel daemon from a SQLite file, for one machine
// without a ClickHouse server.
//
//   vantrel-store [--listen 127.0.0.1:8123] [--data DIR] [--retention 30]
//                 [--loglevel info] [--no-color]
//
// The passwords of its three users come from VANTREL_DB_PASSWORD,
// VANTREL_LOGS_WO_PASSWORD and VANTREL_LOGS_RO_PASSWORD, read like the
// daemon reads them: ./.env, the .env one directory above, the environment.
// VANTREL_STORE_LOG_MAX (environment; default 1 GB) is the size past which
// the oldest days of the log go.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include <CLI/CLI.hpp>

#include "corvane/notify.h"
#include "internal/config.h"
#include "internal/state_marker.h"
#include "store/db.h"
#include "store/handler.h"
#include "store/process.h"
#include "store/pruner.h"
#include "store/server.h"
#include "store/users.h"
#include "tressle/logger.h"
#include "tressle/tressle.h"

namespace {

struct Flags {
  std::string listen = "127.0.0.1:8123";
  std::string data = "vantrel-store-data";
  int retentionDays = 30;
  std::string loglevel = "info";
  bool noColor = false;
};

// The passwords of the three users, read by the daemon's own configuration
// loader so that both read the same files and variables.
vantrel::store::Users usersLoad() {
  const vantrel::Config c = vantrel::ConfigLoad();
  return vantrel::store::Users::Standard(c.DBPassword, c.FerrantKey, c.LogsReadPassword);
}

int run(const Flags& f) {
  namespace vs = vantrel::store;
  auto log = tressle::With(tressle::Str("scope", "storeMain"));

  auto addr = vs::AddressParse(f.listen);
  if (!addr) {
    std::cerr << "vantrel-store: " << addr.error().text() << "\n";
    return 2;
  }
  if (f.retentionDays < 1) {
    std::cerr << "vantrel-store: --retention must be at least 1 day\n";
    return 2;
  }
  int64_t logMax = vs::kLogMaxDefault;
  if (const char* v = std::getenv("VANTREL_STORE_LOG_MAX"); v != nullptr && *v != '\0') {
    const auto parsed = vs::LogMaxParse(v);
    if (!parsed) {
      std::cerr << "vantrel-store: VANTREL_STORE_LOG_MAX " << v
                << " is no size: give bytes, or a number with kB, MB, GB, KiB, MiB or GiB\n";
      return 2;
    }
    logMax = *parsed;
  }

  std::error_code ec;
  std::filesystem::create_directories(f.data, ec);
  if (ec) {
    log.Error("cannot create the data directory", tressle::Str("dir", f.data),
              tressle::Str("err", ec.message()));
    return 1;
  }
  vs::dirPrivate(f.data);
  // A daemon's job on a directory above the data never cleans it.
  if (auto err = vantrel::StateMarkWrite(f.data)) {
    log.Warn("the data directory is not marked as vantrel's own state", tressle::Str("dir", f.data),
             tressle::Err(err),
             tressle::Str("guidance", "a job on a directory above it would delete the store's files; keep the "
                                      "data directory out of every job's tree"));
  }
  const auto file = std::filesystem::path(f.data) / "store.db";
  auto db = vs::Database::Open(file);
  if (!db) {
    log.Error("cannot open the store", tressle::Str("path", file.string()), tressle::Err(db.error()),
              tressle::Str("guidance",
                           "the store does not start; keep its data directory (--data) on a local "
                           "file system that this user may write, where SQLite can keep its "
                           "write-ahead log"));
    return 1;
  }

  const vs::Users users = usersLoad();
  for (const auto& name : users.WithoutPassword()) {
    log.Warn("user has no password", tressle::Str("user", name),
             tressle::Str("guidance",
                          "nobody can log in as this user; set its password in .env (scripts/store-env "
                          "writes one) and restart the store"));
  }

  vs::Handler handler(**db, users);
  vs::Server server(handler);
  auto port = server.Listen(*addr);
  if (!port) {
    log.Error("cannot listen", tressle::Str("listen", f.listen), tressle::Err(port.error()));
    return 1;
  }
  if (!vs::AddressLoopback(addr->host)) {
    log.Warn("listening beyond this machine", tressle::Str("listen", f.listen),
             tressle::Str("guidance",
                          "other machines can reach the store over plain HTTP, passwords included; "
                          "listen on 127.0.0.1 unless a TLS proxy stands in front"));
  }

  vs::Pruner pruner(**db, std::chrono::hours(24) * f.retentionDays, std::chrono::minutes(1), logMax);
  pruner.Start();

  // Interrupt and termination stop the server; the signals are blocked in
  // every thread and taken here. One that came earlier is pending and taken
  // at once; the server honours a stop asked for before it serves.
  // Under a service manager it is told when the store answers and when
  // it stops (corvane/notify.h); elsewhere nothing is sent.
  corvane::Error notifyErr;
  const corvane::Notifier notifier = corvane::Notifier::FromEnv(&notifyErr);
  if (notifyErr) {
    log.Warn("the service manager's notification socket does not read", tressle::Err(notifyErr),
             tressle::Str("guidance", "the store runs without telling the service manager it is ready; fix the "
                                      "unit's environment (NOTIFY_SOCKET)"));
  }
  std::atomic<bool> stopping{false};
  auto stoppingSend = [&] {
    if (!stopping.exchange(true)) (void)notifier.Send("STOPPING=1");
  };
  std::thread watcher([&] {
    if (vs::stopSignalWait() != 0) {
      stoppingSend();
      server.Stop();
    }
  });

  log.Info("store serving", tressle::Str("listen", addr->host + ":" + std::to_string(*port)),
           tressle::Str("path", file.string()), tressle::Int("retention_days", f.retentionDays),
           tressle::Int("log_max_bytes", logMax));
  // The socket listens: a connection made from now on waits for Run.
  if (corvane::Error e = notifier.Send("READY=1\nSTATUS=serving on " + addr->host + ":" + std::to_string(*port))) {
    log.Warn("the service manager cannot be told the store is ready", tressle::Err(e),
             tressle::Str("guidance", "the store serves all the same; a service manager waiting for it to be "
                                      "ready takes it for failed once its start times out"));
  }
  auto err = server.Run();
  stoppingSend();
  // Wake the watcher when the server ended on its own.
  vs::stopSignalWake();
  watcher.join();
  pruner.Close();
  if (err) {
    log.Error("store stopped", tressle::Err(err));
    return 1;
  }
  log.Info("store stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vantrel::store::stopSignalsBlock();

  Flags f;
  CLI::App app{"vantrel-store: the local store server of vantrel (ClickHouse HTTP interface on SQLite)",
               "vantrel-store"};
  app.add_option("--listen", f.listen, "address to serve on, host:port")->capture_default_str();
  app.add_option("--data", f.data, "directory of the SQLite file")->capture_default_str();
  app.add_option("--retention", f.retentionDays, "days a log row is kept")->capture_default_str();
  app.add_option("--loglevel", f.loglevel, "console log level: error, warn, info, debug, dump")
      ->capture_default_str();
  app.add_flag("--no-color", f.noColor, "console lines without colours");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }

  tressle::Level level = tressle::kInfo;
  if (!tressle::levelByName(f.loglevel, level)) {
    std::cerr << "vantrel-store: unknown log level " << f.loglevel << "\n";
    return 2;
  }
  tressle::Init({[level, &f](tressle::config& c) {
    c.level = level;
    c.colors = !f.noColor;
  }});
  const int rc = run(f);
  (void)tressle::Close();
  return rc;
}
