// The daemon's configuration record and its descriptor table: the control
// panel's address, the further Host names it answers to, its token, and the
// three ClickHouse passwords, filled by the configuration loader from defaults,
// ./.env and the .env above it, the process environment and (for all but
// the passwords) the command line.
//
// The passwords and the panel's token have no default and no flag (a flag
// would show in the process list) and are never logged.
// LogShipLevel, LogShipDump, LogAsyncInsert and the log spool's two keys have no flag
// either: the log sink is made before the command line is read.
// Resolved on the main task before the command line is parsed; read-only
// once the command runs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/config.h"
#include "corvane/error.h"
#include "tressle/level.h"

namespace vantrel {

struct Config {
  std::string Host;              // address the control panel serves on
  int64_t Port = 0;              // port the control panel serves on
  std::vector<std::string> AllowedHosts;  // Host names the panel answers to beside this machine's own
  std::string DBPassword;        // password of vantrel_app (jobs and runs)
  std::string FerrantKey;        // password of logs_vantrel_wo (log shipping)
  std::string LogsReadPassword;  // password of logs_vantrel_ro (log pane)
  std::string PanelToken;        // the control panel's token; empty: the one kept in the state directory
  // The lowest level the log table gets: "info" (the default) or "debug"
  // (see LogShipLevelOf). Read when the sink is made, before the command
  // line, so it has no flag.
  std::string LogShipLevel;
  // Ship DUMP records too (every read of the panel's polls writes some),
  // and DEBUG with them. No flag, as above.
  bool LogShipDump = false;
  // Log posts as asynchronous inserts (see LogAsyncInsertOf): for a server
  // that many machines post to. Kept as text so that a value that does not
  // read is an error, not the default. No flag, as above.
  std::string LogAsyncInsert;
  std::string SpoolDir;          // the log spool's directory; empty: the user's state directory
  int64_t SpoolCap = 0;          // most bytes the log spool keeps

  static const corvane::ConfigTable<Config>& Descriptors();
};

// The lowest level shipped to the log table: LogShipLevel read as "info",
// "debug" or "dump" in any case (empty: info), lowered to DUMP by
// LogShipDump. WARN and ERROR are refused: the log is the record of what
// was deleted, and those records are INFO.
corvane::Result<tressle::Level> LogShipLevelOf(const Config& c);

// LogAsyncInsert read as a boolean ("true", "false", "1", "0", "t", "f" in
// the loader's cases; empty: false).
corvane::Result<bool> LogAsyncInsertOf(const Config& c);

// A Config from its defaults, ./.env and the .env one directory above, and
// the process environment; the command line is applied later.
Config ConfigLoad();

}  // namespace vantrel
