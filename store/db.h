// The store's SQLite file: the current row of every job and run, and the log
// rows.
//
// Jobs and runs keep one row per job (host, path) and per run (host, path,
// id): an insert replaces the kept row when its updated_at is the same or
// later, so a read sees what ClickHouse's FINAL gives on a
// ReplacingMergeTree versioned by updated_at (the latest version, the last
// written among equals). Their writes are synced to disk before they return
// (WAL, synchronous FULL), and so are log writes. Each insert is one
// transaction: all its rows or none. Log rows are kept in a compact form
// (texts they repeat interned, see log_pack.h for the attrs) and read back
// as they were written; a file of an earlier version has its log rows
// moved into that form when it is opened.
//
// Threads: every method may be called from any thread at once. Writes take
// the writer connection under `writeMu_`; reads take a connection of their
// own from the pool (WAL lets them run beside the writer).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/error.h"
#include "store/rows.h"

struct sqlite3;

namespace vantrel::store {

struct Conn;

// A log search: rows of one directory (or without one), optionally of one
// machine, of one run, before and after a time, of some levels and holding a
// text in the message, path or error (ASCII letters in any case; other
// characters as they are); newest first, or oldest first.
struct LogQuery {
  std::optional<std::string> host;  // none: rows of every machine
  std::optional<std::string> dir;   // none: rows without a "dir" path
  std::optional<std::string> run;
  std::optional<int64_t> before;  // microseconds; rows strictly earlier
  std::optional<int64_t> after;   // microseconds; rows strictly later
  std::vector<std::string> levels;  // none: every level
  std::optional<std::string> text;
  bool ascending = false;
  int64_t limit = 0;
};

struct LogOut {
  int64_t ts = 0;
  std::string level, log, scope, attrs;
};

class Database {
 public:
  // Opens or creates the file (mode 0600) and its tables. Fails when SQLite
  // cannot keep the file in WAL mode, on which the durability above rests.
  static corvane::Result<std::unique_ptr<Database>> Open(const std::filesystem::path& file);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  corvane::Error InsertJobs(const std::vector<JobRow>& rows);
  corvane::Error InsertRuns(const std::vector<RunRow>& rows);
  // With a token (insert_deduplication_token), rows whose token is among
  // the log table's last 1000 are not written again, and none is given.
  corvane::Error InsertLogs(const std::vector<LogRow>& rows, const std::string& token = "");
  corvane::Error DeleteJob(const std::string& host, const std::string& path);

  // Jobs of a host by path, or the one of a path.
  corvane::Result<std::vector<JobRow>> Jobs(const std::string& host,
                                            const std::optional<std::string>& path);
  // Runs of a host and path, newest queued first, at most `limit`.
  corvane::Result<std::vector<RunRow>> Runs(const std::string& host, const std::string& path,
                                            int64_t limit);
  // Runs of a host in either state.
  corvane::Result<std::vector<RunRow>> RunsInStates(const std::string& host, const std::string& a,
                                                    const std::string& b);
  corvane::Result<std::vector<LogOut>> Logs(const LogQuery& q);

  // Deletes up to `batch` log rows older than `before` (microseconds);
  // answers how many went.
  corvane::Result<int64_t> PruneLogs(int64_t before, int batch);
  // The bytes the file's pages hold, its free pages (which new rows reuse)
  // not counted; the log rows make nearly all of it.
  corvane::Result<int64_t> UsedBytes();
  // The time of the oldest log row (microseconds); none without rows.
  corvane::Result<std::optional<int64_t>> OldestLog();

 private:
  explicit Database(std::filesystem::path file);
  corvane::Result<std::unique_ptr<Conn>> connOpen();
  std::unique_ptr<Conn> readerTake();
  void readerGive(std::unique_ptr<Conn> c);
  corvane::Error syncSet(bool full);  // with writeMu_ held
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextIds = std::unordered_map<std::string, int64_t, TextHash, std::equal_to<>>;
  // With writeMu_ held, inside a transaction: writes the rows in their
  // compact form; the texts it adds to log_texts go into `fresh`, to join
  // textIds_ once the transaction is committed.
  corvane::Error logsWrite(Conn& c, const std::vector<LogRow>& rows, TextIds& fresh);
  corvane::Result<int64_t> textId(Conn& c, std::string_view text, TextIds& fresh);
  void textsKeep(TextIds& fresh);  // with writeMu_ held
  // Moves the rows of the log table of an earlier version into the
  // compact form, in one transaction, and drops that table.
  corvane::Error logsMigrate();

  const std::filesystem::path file_;
  std::mutex writeMu_;
  std::unique_ptr<Conn> writer_;  // guarded by writeMu_
  bool syncFull_ = true;          // guarded by writeMu_
  TextIds textIds_;               // log_texts' rows met; guarded by writeMu_
  int64_t lastTs_ = 0;            // at least the latest log row's time; guarded by writeMu_
  std::mutex poolMu_;
  std::vector<std::unique_ptr<Conn>> readers_;  // guarded by poolMu_
};

}  // namespace vantrel::store
