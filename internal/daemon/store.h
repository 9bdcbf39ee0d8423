// The job and run store: the `store` interface through which the daemon
// reaches its jobs and runs, and its ClickHouse implementation.
//
// Jobs and runs live in the tables `jobs` and `runs` of the database
// "vantrel", shared by every machine and scoped by this machine's host name.
// Rows are never changed in place: every jobPut and every save inserts a
// whole new row, and the reading statements use FINAL so that the server
// gives the latest row of each job (host and path) and each run (id). Only
// jobDrop removes rows (every row of one job; its runs stay).
//
// Every statement goes as one HTTP POST to the server's base URL with the
// statement, its parameters and the fixed settings in the query string, the
// user and password in headers, and a limit of 15 seconds per request. No
// request is retried; every failure is given to the caller once.
//
// Every row written carries an updated_at later than any this store wrote or
// read for the same job or run before, whatever the wall clock does
// (store_versions.h).
//
// Threads: a clickhouseStore is never changed after it is made, apart from
// its row versions, which lock themselves; any number of tasks may call any
// operation at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/error.h"
#include "corvane/http.h"
#include "corvane/stop.h"
#include "corvane/timeutil.h"
#include "internal/daemon/jobs.h"
#include "internal/daemon/run.h"
#include "internal/daemon/run_store.h"
#include "internal/daemon/store_versions.h"

namespace vantrel::daemon {

// The server's base URL this program was built with.
const std::string& clickhouseURL();

// Limit of one store request, answer included.
inline constexpr corvane::Duration kStoreRequestLimit = 15 * corvane::kSecond;

// Statement parameters: each name of a `{name:Type}` placeholder and its
// value as text.
using queryParams = std::map<std::string, std::string>;

// A parameter value in the escaped text form the server reads: a backslash
// doubled, tab, line feed and carriage return as \t, \n and \r; every other
// character unchanged.
std::string paramEscape(std::string_view v);

// The operations on jobs and runs that the daemon holds (the run half is
// runStore, which the instances hold).
class store : public runStore {
 public:
  // Removes every row of the job of directory `dir`; its runs stay.
  virtual corvane::Error jobDrop(const corvane::Stop& stop, const std::string& dir) = 0;
  // Whether a job of this machine has directory `dir`.
  virtual corvane::Result<bool> jobHeld(const corvane::Stop& stop, const std::string& dir) = 0;
  // Writes the job's whole specification as its newest row.
  virtual corvane::Error jobPut(const corvane::Stop& stop, const Spec& spec) = 0;
  // Every job of this machine, by path.
  virtual corvane::Result<std::vector<Spec>> jobs(const corvane::Stop& stop) = 0;
};

// A row of `jobs`; the JSON keys follow the fields' order.
struct jobRow {
  std::string Host;
  std::string Path;
  std::optional<std::vector<std::string>> Includes;  // written null when absent
  std::optional<std::vector<std::string>> Excludes;
  corvane::Duration ArchiveAfter{0};
  corvane::Duration DeleteAfter{0};
  corvane::Duration Period{0};
  bool Modtime = false;
  int64_t KeepUnder = 0;  // bytes; absent in rows written before the size cap: 0
  bool Enabled = false;
  corvane::Time UpdatedAt;
};

// A row of `runs`; the JSON keys follow the fields' order.
struct runRow {
  std::string Host;
  std::string Path;
  std::string ID;
  RunState State = RunState::Queued;
  corvane::Time Queued;
  std::optional<corvane::Time> Started;  // null while the run's Started is unset
  std::optional<corvane::Time> Ended;    // null while the run's Ended is unset
  std::string Err;
  int64_t Seen = 0;
  int64_t Matched = 0;
  int64_t Archived = 0;
  int64_t ArchivedBytes = 0;
  int64_t Deleted = 0;
  int64_t DeletedBytes = 0;
  int64_t DirsRemoved = 0;
  int64_t Failures = 0;
  int64_t Capped = 0;  // absent in rows written before the size cap: 0
  corvane::Time UpdatedAt;
};

// The JSON object of a row, keys in field order, without a line break. A
// text that is not valid UTF-8 is written with U+FFFD for each invalid byte
// sequence, never refused.
corvane::Result<std::string> rowEncode(const jobRow& r);
corvane::Result<std::string> rowEncode(const runRow& r);
// Reads one JSON object into a fresh row: unknown keys are ignored, missing
// keys leave a field zero, null leaves it zero (or unset), and a value of
// the wrong JSON type fails (an integer field takes only a bare integer).
corvane::Result<jobRow> jobRowDecode(std::string_view text);
corvane::Result<runRow> runRowDecode(std::string_view text);

// The row of a run as saved by this machine (`host`); updated_at is now
// (save replaces it with the run's next version).
runRow rowFromRun(const std::string& host, const Run& run);

class clickhouseStore final : public store {
 public:
  // A store scoped by `host`, reaching the server at `base_url` as
  // vantrel_app with `password`, each request limited to `limit`, stamping
  // rows with the time `clock` gives.
  clickhouseStore(std::string host, std::string password, std::string base_url,
                  corvane::Duration limit = kStoreRequestLimit, clockFn clock = corvane::Time::Now);

  corvane::Error jobDrop(const corvane::Stop& stop, const std::string& dir) override;
  corvane::Result<bool> jobHeld(const corvane::Stop& stop, const std::string& dir) override;
  corvane::Error jobPut(const corvane::Stop& stop, const Spec& spec) override;
  corvane::Result<std::vector<Spec>> jobs(const corvane::Stop& stop) override;
  corvane::Result<std::vector<Run>> runs(const corvane::Stop& stop, const std::string& dir,
                                         int64_t limit) override;
  corvane::Error save(const corvane::Stop& stop, const Run& run) override;
  corvane::Result<std::vector<Run>> unfinished(const corvane::Stop& stop) override;

  // Runs one statement with its parameters (none: nullptr) and request
  // body (none: empty) and gives the answer's body on status 200. A select
  // logs its success at DUMP (the panel's polls run one every second), any
  // other statement at DEBUG.
  corvane::Result<std::string> send(const corvane::Stop& stop, const std::string& statement,
                                    const queryParams* params, const std::string& body);
  // send, keeping only whether it worked; the answer is logged at DEBUG.
  corvane::Error exec(const corvane::Stop& stop, const std::string& statement,
                      const queryParams* params, const std::string& body);
  // The runs a select of `runs` gives, in the answer's order.
  corvane::Result<std::vector<Run>> runQuery(const corvane::Stop& stop, const std::string& statement,
                                             queryParams params);

  const std::string& host() const { return host_; }

 private:
  const std::string host_;
  const std::string password_;  // vantrel_app's; sent in a header, never logged
  const std::string base_;
  const corvane::Duration limit_;
  corvane::http::Client http_;  // safe for concurrent requests by itself
  rowVersions jobVersions_;     // by job path
  rowVersions runVersions_;     // by run ID
};

// Selects rows of kind Row (jobRow or runRow): the parameter `host` is set
// to the store's host, " FORMAT JSONEachRow" is appended, and the answer's
// values are decoded in order ("decode row %d: %w" for the first that fails).
template <class Row>
corvane::Result<std::vector<Row>> rowsSelect(const corvane::Stop& stop, clickhouseStore& s,
                                             const std::string& statement, queryParams params);
// Inserts one row into `table` (JSONEachRow, one line).
template <class Row>
corvane::Error rowInsert(const corvane::Stop& stop, clickhouseStore& s, const std::string& table,
                         const Row& row);

// The store of this machine (its host name) at the URL of the build, or at
// `base_url`. Fails without a password, before any request.
corvane::Result<std::shared_ptr<clickhouseStore>> newClickhouseStore(const std::string& password);
corvane::Result<std::shared_ptr<clickhouseStore>> newClickhouseStore(const std::string& password,
                                                                     const std::string& base_url);

// Fails every run a previous daemon left queued or running, all with one
// end time; stops at the first run it cannot save. Called once at start,
// before any instance runs.
corvane::Error runsAbandon(const corvane::Stop& stop, runStore& runs);

}  // namespace vantrel::daemon
