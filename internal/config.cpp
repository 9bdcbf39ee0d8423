/*
 * Binds the Config fields to their sources, fills a Config from them in order of rising
 * precedence, and turns two of its text settings into checked values. Loading itself reports no
 * error; LogShipLevelOf and LogAsyncInsertOf judge the loaded text afterwards and refuse what does
 * not read.
 */
#include "internal/config.h"

#include "corvane/strconv.h"
#include "tressle/tressle.h"

namespace vantrel {

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. An entry without Flag stays off the command line.
const corvane::ConfigTable<Config>& Config::Descriptors() {
  static const corvane::ConfigTable<Config> table{
      corvane::Field("Host", &Config::Host)
          .Default("127.0.0.1")
          .Env("VANTREL_HOST")
          .Flag("host")
          .FlagDesc("address the control panel serves on"),
      corvane::Field("Port", &Config::Port)
          .Default("7789")
          .Env("VANTREL_PORT")
          .Flag("port")
          .FlagDesc("port the control panel serves on"),
      corvane::Field("AllowedHosts", &Config::AllowedHosts)
          .Env("VANTREL_ALLOWED_HOSTS")
          .Flag("allowed-hosts")
          .FlagDesc("further host names the control panel answers to, comma-separated"),
      corvane::Field("DBPassword", &Config::DBPassword).Env("VANTREL_DB_PASSWORD"),
      corvane::Field("FerrantKey", &Config::FerrantKey).Env("VANTREL_LOGS_WO_PASSWORD"),
      corvane::Field("LogsReadPassword", &Config::LogsReadPassword).Env("VANTREL_LOGS_RO_PASSWORD"),
      corvane::Field("LogShipLevel", &Config::LogShipLevel).Default("info").Env("VANTREL_LOG_SHIP_LEVEL"),
      corvane::Field("PanelToken", &Config::PanelToken).Env("VANTREL_PANEL_TOKEN"),
      corvane::Field("LogShipDump", &Config::LogShipDump).Default("false").Env("VANTREL_LOG_SHIP_DUMP"),
      corvane::Field("LogAsyncInsert", &Config::LogAsyncInsert)
          .Default("false")
          .Env("VANTREL_LOG_ASYNC_INSERT"),
      corvane::Field("SpoolDir", &Config::SpoolDir).Env("VANTREL_SPOOL_DIR"),
      corvane::Field("SpoolCap", &Config::SpoolCap).Default("1073741824").Env("VANTREL_SPOOL_CAP"),
  };
  return table;
}

corvane::Result<tressle::Level> LogShipLevelOf(const Config& c) {
  tressle::Level l = tressle::kInfo;
  // Levels rise with severity, so the comparison refuses "warn" and "error" although both are
  // level names. An empty text skips the check and keeps kInfo.
  if (!c.LogShipLevel.empty() && (!tressle::levelByName(c.LogShipLevel, l) || l > tressle::kInfo)) {
    return corvane::Fail(corvane::Error::Format(
        "VANTREL_LOG_SHIP_LEVEL: {} is none of info, debug and dump (the log table keeps every INFO record, "
        "the record of what was deleted)",
        corvane::Quote(c.LogShipLevel)));
  }
  // Comes after the check, so the dump switch cannot hide a bad level: "warn" with dump on is
  // still an error.
  if (c.LogShipDump) l = tressle::kDump;
  return l;
}

corvane::Result<bool> LogAsyncInsertOf(const Config& c) {
  bool on = false;
  if (!c.LogAsyncInsert.empty() && !corvane::parseScalar(corvane::FieldRef(&on), c.LogAsyncInsert)) {
    return corvane::Fail(corvane::Error::Format("VANTREL_LOG_ASYNC_INSERT: {} is neither true nor false",
                                                corvane::Quote(c.LogAsyncInsert)));
  }
  return on;
}

Config ConfigLoad() {
  Config c;
  corvane::LoadConfigDefault(c);
  // Each load overwrites the one before: 9002 in ./.env and 9003 in the environment give Port
  // 9003.
  corvane::LoadConfigLocalEnv(c, 1);
  corvane::LoadConfigProcessEnv(c);
  return c;
}

}  // namespace vantrel
