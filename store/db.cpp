#include "store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <utility>

#include "store/db_conn.h"
#include "store/dedup.h"
#include "store/process.h"

namespace vantrel::store {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS jobs (
  host TEXT NOT NULL, path TEXT NOT NULL,
  includes TEXT NOT NULL, excludes TEXT NOT NULL,
  archive_after INTEGER NOT NULL, delete_after INTEGER NOT NULL, period INTEGER NOT NULL,
  modtime INTEGER NOT NULL, enabled INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, keep_under INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (host, path)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS runs (
  host TEXT NOT NULL, path TEXT NOT NULL, id TEXT NOT NULL, state TEXT NOT NULL,
  queued INTEGER NOT NULL, started INTEGER, ended INTEGER, error TEXT NOT NULL,
  seen INTEGER NOT NULL, matched INTEGER NOT NULL, archived INTEGER NOT NULL,
  archived_bytes INTEGER NOT NULL, deleted INTEGER NOT NULL, deleted_bytes INTEGER NOT NULL,
  dirs_removed INTEGER NOT NULL, failures INTEGER NOT NULL,
  updated_at INTEGER NOT NULL, capped INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (host, path, id)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS runs_by_queued ON runs (host, path, queued);
CREATE INDEX IF NOT EXISTS runs_by_state ON runs (host, state);
CREATE TABLE IF NOT EXISTS logs (
  ts INTEGER NOT NULL, level TEXT NOT NULL, log TEXT NOT NULL, scope TEXT NOT NULL,
  attrs TEXT NOT NULL, has_dir INTEGER NOT NULL, dir TEXT, run TEXT);
CREATE INDEX IF NOT EXISTS logs_by_ts ON logs (ts);
CREATE INDEX IF NOT EXISTS logs_by_run ON logs (run, ts);
)sql";

// The indexes of the search, which reads one machine's rows of one
// directory (or of none), newest or oldest first.
constexpr const char* kLogIndexes = R"sql(
DROP INDEX IF EXISTS logs_by_dir;
DROP INDEX IF EXISTS logs_without_dir;
CREATE INDEX IF NOT EXISTS logs_by_host_dir ON logs (host, dir, ts);
CREATE INDEX IF NOT EXISTS logs_by_host_without_dir ON logs (host, ts) WHERE has_dir = 0;
)sql";

// ci_has(haystack, needle): 1 when the needle is in the haystack with ASCII
// letters compared in any case, 0 otherwise (also for NULL).
void ciHas(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const auto* h = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* n = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (h == nullptr || n == nullptr) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const std::string_view hay(h, size_t(sqlite3_value_bytes(argv[0])));
  const std::string_view needle(n, size_t(sqlite3_value_bytes(argv[1])));
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                              [&](char a, char b) { return fold(a) == fold(b); });
  sqlite3_result_int(ctx, it != hay.end() || needle.empty() ? 1 : 0);
}

// The log table's name in the deduplication window.
const std::string kLogTable = "logs.vantrel";

constexpr const char* kJobCols =
    "host, path, includes, excludes, archive_after, delete_after, period, modtime, enabled, "
    "updated_at, keep_under";
constexpr const char* kRunCols =
    "host, path, id, state, queued, started, ended, error, seen, matched, archived, "
    "archived_bytes, deleted, deleted_bytes, dirs_removed, failures, updated_at, capped";


}  // namespace


namespace {

void bindOpt(sqlite3_stmt* s, int i, const std::optional<int64_t>& v) {
  if (v) {
    sqlite3_bind_int64(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}
std::string colText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, size_t(sqlite3_column_bytes(s, i))) : std::string();
}
std::optional<int64_t> colOpt(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int64(s, i);
}

// Adds to the tables of a database made by an earlier version the columns
// it lacks, each with its default.
corvane::Error columnsAdd(Conn& c) {
  struct column {
    const char* table;
    const char* name;
    const char* definition;
  };
  // Columns the tables gained after their first form; a file made before
  // gets them on open, its rows with the default (no size cap; no machine,
  // no path, no error in the log), so they stay readable.
  static constexpr column kAdded[] = {
      {"jobs", "keep_under", "keep_under INTEGER NOT NULL DEFAULT 0"},
      {"runs", "capped", "capped INTEGER NOT NULL DEFAULT 0"},
      {"logs", "host", "host TEXT NOT NULL DEFAULT ''"},
      {"logs", "path", "path TEXT"},
      {"logs", "err", "err TEXT"},
  };
  for (const column& col : kAdded) {
    auto has = c.text(fmt::format("SELECT count(*) FROM pragma_table_info('{}') WHERE name = '{}'",
                                  col.table, col.name)
                          .c_str());
    if (!has) return has.error();
    if (*has != "0") continue;
    if (auto e = c.exec(fmt::format("ALTER TABLE {} ADD COLUMN {}", col.table, col.definition).c_str()); e) {
      return e;
    }
  }
  return {};
}


// Runs `body` inside one transaction on `c`; rolls back when it fails.
template <class F>
corvane::Error inTransaction(Conn& c, F&& body) {
  if (auto e = c.exec("BEGIN IMMEDIATE"); e) return e;
  if (auto e = body(); e) {
    (void)c.exec("ROLLBACK");
    return e;
  }
  if (auto e = c.exec("COMMIT"); e) {
    (void)c.exec("ROLLBACK");
    return e;
  }
  return {};
}

JobRow jobFrom(sqlite3_stmt* s) {
  JobRow r;
  r.host = colText(s, 0);
  r.path = colText(s, 1);
  r.includes = colText(s, 2);
  r.excludes = colText(s, 3);
  r.archive_after = sqlite3_column_int64(s, 4);
  r.delete_after = sqlite3_column_int64(s, 5);
  r.period = sqlite3_column_int64(s, 6);
  r.modtime = sqlite3_column_int64(s, 7) != 0;
  r.enabled = sqlite3_column_int64(s, 8) != 0;
  r.updated_at = sqlite3_column_int64(s, 9);
  r.keep_under = sqlite3_column_int64(s, 10);
  return r;
}

RunRow runFrom(sqlite3_stmt* s) {
  RunRow r;
  r.host = colText(s, 0);
  r.path = colText(s, 1);
  r.id = colText(s, 2);
  r.state = colText(s, 3);
  r.queued = sqlite3_column_int64(s, 4);
  r.started = colOpt(s, 5);
  r.ended = colOpt(s, 6);
  r.error = colText(s, 7);
  for (int k = 0; k < 8; ++k) r.counters[size_t(k)] = sqlite3_column_int64(s, 8 + k);
  r.updated_at = sqlite3_column_int64(s, 16);
  r.capped = sqlite3_column_int64(s, 17);
  return r;
}

template <class Row, class From>
corvane::Result<std::vector<Row>> collect(Conn& c, sqlite3_stmt* s, From from) {
  std::vector<Row> out;
  for (;;) {
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      out.push_back(from(s));
    } else if (rc == SQLITE_DONE) {
      break;
    } else {
      auto e = sqlError(c.db, "read");
      sqlite3_reset(s);
      return corvane::Fail(e);
    }
  }
  sqlite3_reset(s);
  return out;
}

}  // namespace

corvane::Result<std::unique_ptr<Conn>> Database::connOpen() {
  auto c = std::make_unique<Conn>();
  // SQLite takes the name as UTF-8 on every system.
  const std::u8string name = file_.u8string();
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &c->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return corvane::Fail(sqlError(c->db, fmt::format("open {}", file_.string())));
  sqlite3_busy_timeout(c->db, 10000);
  if (sqlite3_create_function_v2(c->db, "ci_has", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, ciHas,
                                 nullptr, nullptr, nullptr) != SQLITE_OK) {
    return corvane::Fail(sqlError(c->db, "register ci_has"));
  }
  if (auto e = c->exec("PRAGMA foreign_keys=OFF; PRAGMA temp_store=MEMORY;"); e) return corvane::Fail(e);
  return c;
}

corvane::Result<std::unique_ptr<Database>> Database::Open(const std::filesystem::path& file) {
  // Create the file with owner-only rights before SQLite does; its -wal and
  // -shm files take the same mode.
  if (corvane::Error e = filePrivateCreate(file)) return corvane::Fail(e);
  std::unique_ptr<Database> d(new Database(file));
  auto w = d->connOpen();
  if (!w) return corvane::Fail(w.error());
  // The durability promised above rests on the write-ahead log. SQLite
  // answers the journal mode it has afterwards: another one where the file
  // system cannot hold the log (no shared memory or POSIX locks there).
  auto mode = (*w)->text("PRAGMA journal_mode=WAL");
  if (!mode) return corvane::Fail(corvane::Error::Wrap(mode.error(), "set the journal mode"));
  if (*mode != "wal") {
    return corvane::Fail(corvane::Error::Format(
        "write-ahead log on {}: SQLite keeps the journal mode {:?} instead, and without the log an "
        "answered write could be lost in a crash",
        file.string(), *mode));
  }
  if (auto e = (*w)->exec("PRAGMA synchronous=FULL;"); e) return corvane::Fail(e);
  if (auto e = (*w)->exec(kSchema); e) return corvane::Fail(corvane::Error::Wrap(e, "create tables"));
  if (auto e = columnsAdd(**w); e) return corvane::Fail(corvane::Error::Wrap(e, "add columns"));
  if (auto e = (*w)->exec(kLogIndexes); e) return corvane::Fail(corvane::Error::Wrap(e, "create the log indexes"));
  if (auto e = dedupSchema(**w); e) return corvane::Fail(corvane::Error::Wrap(e, "create the insert tokens"));
  d->writer_ = std::move(*w);
  return d;
}

Database::Database(std::filesystem::path file) : file_(std::move(file)) {}
Database::~Database() = default;

corvane::Error Database::syncSet(bool full) {
  if (syncFull_ == full) return {};
  if (auto e = writer_->exec(full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL"); e) return e;
  syncFull_ = full;
  return {};
}

corvane::Error Database::InsertJobs(const std::vector<JobRow>& rows) {
  static const std::string sql = fmt::format(
      "INSERT INTO jobs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
      "ON CONFLICT (host, path) DO UPDATE SET includes = excluded.includes, "
      "excludes = excluded.excludes, archive_after = excluded.archive_after, "
      "delete_after = excluded.delete_after, period = excluded.period, "
      "modtime = excluded.modtime, enabled = excluded.enabled, updated_at = excluded.updated_at, "
      "keep_under = excluded.keep_under "
      "WHERE excluded.updated_at >= jobs.updated_at",
      kJobCols);
  std::lock_guard lock(writeMu_);
  if (auto e = syncSet(true); e) return e;
  Conn& c = *writer_;
  return inTransaction(c, [&]() -> corvane::Error {
    auto s = c.stmt(sql);
    if (!s) return s.error();
    for (const JobRow& r : rows) {
      sqlite3_reset(*s);
      bindText(*s, 1, r.host);
      bindText(*s, 2, r.path);
      bindText(*s, 3, r.includes);
      bindText(*s, 4, r.excludes);
      sqlite3_bind_int64(*s, 5, r.archive_after);
      sqlite3_bind_int64(*s, 6, r.delete_after);
      sqlite3_bind_int64(*s, 7, r.period);
      sqlite3_bind_int64(*s, 8, r.modtime);
      sqlite3_bind_int64(*s, 9, r.enabled);
      sqlite3_bind_int64(*s, 10, r.updated_at);
      sqlite3_bind_int64(*s, 11, r.keep_under);
      if (auto e = stepDone(c, *s); e) return e;
    }
    return {};
  });
}

corvane::Error Database::InsertRuns(const std::vector<RunRow>& rows) {
  static const std::string sql = fmt::format(
      "INSERT INTO runs ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
      "?15, ?16, ?17, ?18) ON CONFLICT (host, path, id) DO UPDATE SET state = excluded.state, "
      "queued = excluded.queued, started = excluded.started, ended = excluded.ended, "
      "error = excluded.error, seen = excluded.seen, matched = excluded.matched, "
      "archived = excluded.archived, archived_bytes = excluded.archived_bytes, "
      "deleted = excluded.deleted, deleted_bytes = excluded.deleted_bytes, "
      "dirs_removed = excluded.dirs_removed, failures = excluded.failures, "
      "capped = excluded.capped, updated_at = excluded.updated_at "
      "WHERE excluded.updated_at >= runs.updated_at",
      kRunCols);
  std::lock_guard lock(writeMu_);
  if (auto e = syncSet(true); e) return e;
  Conn& c = *writer_;
  return inTransaction(c, [&]() -> corvane::Error {
    auto s = c.stmt(sql);
    if (!s) return s.error();
    for (const RunRow& r : rows) {
      sqlite3_reset(*s);
      bindText(*s, 1, r.host);
      bindText(*s, 2, r.path);
      bindText(*s, 3, r.id);
      bindText(*s, 4, r.state);
      sqlite3_bind_int64(*s, 5, r.queued);
      bindOpt(*s, 6, r.started);
      bindOpt(*s, 7, r.ended);
      bindText(*s, 8, r.error);
      for (int k = 0; k < 8; ++k) sqlite3_bind_int64(*s, 9 + k, r.counters[size_t(k)]);
      sqlite3_bind_int64(*s, 17, r.updated_at);
      sqlite3_bind_int64(*s, 18, r.capped);
      if (auto e = stepDone(c, *s); e) return e;
    }
    return {};
  });
}

corvane::Error Database::InsertLogs(const std::vector<LogRow>& rows, const std::string& token) {
  static const std::string sql =
      "INSERT INTO logs (ts, level, log, scope, attrs, has_dir, dir, run, host, path, err) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)";
  std::lock_guard lock(writeMu_);
  if (auto e = syncSet(true); e) return e;
  Conn& c = *writer_;
  return inTransaction(c, [&]() -> corvane::Error {
    if (!token.empty()) {
      auto seen = dedupSeen(c, kLogTable, token);
      if (!seen) return seen.error();
      if (*seen) return {};
      if (auto e = dedupRecord(c, kLogTable, token); e) return e;
    }
    auto s = c.stmt(sql);
    if (!s) return s.error();
    for (const LogRow& r : rows) {
      sqlite3_reset(*s);
      sqlite3_bind_int64(*s, 1, r.ts);
      bindText(*s, 2, r.level);
      bindText(*s, 3, r.log);
      bindText(*s, 4, r.scope);
      bindText(*s, 5, r.attrs);
      sqlite3_bind_int64(*s, 6, r.hasDir ? 1 : 0);
      if (r.dir) {
        bindText(*s, 7, *r.dir);
      } else {
        sqlite3_bind_null(*s, 7);
      }
      if (r.run) {
        bindText(*s, 8, *r.run);
      } else {
        sqlite3_bind_null(*s, 8);
      }
      bindText(*s, 9, r.host);
      if (r.path) {
        bindText(*s, 10, *r.path);
      } else {
        sqlite3_bind_null(*s, 10);
      }
      if (r.err) {
        bindText(*s, 11, *r.err);
      } else {
        sqlite3_bind_null(*s, 11);
      }
      if (auto e = stepDone(c, *s); e) return e;
    }
    return {};
  });
}

corvane::Error Database::DeleteJob(const std::string& host, const std::string& path) {
  std::lock_guard lock(writeMu_);
  if (auto e = syncSet(true); e) return e;
  Conn& c = *writer_;
  return inTransaction(c, [&]() -> corvane::Error {
    auto s = c.stmt("DELETE FROM jobs WHERE host = ?1 AND path = ?2");
    if (!s) return s.error();
    bindText(*s, 1, host);
    bindText(*s, 2, path);
    return stepDone(c, *s);
  });
}

std::unique_ptr<Conn> Database::readerTake() {
  {
    std::lock_guard lock(poolMu_);
    if (!readers_.empty()) {
      auto c = std::move(readers_.back());
      readers_.pop_back();
      return c;
    }
  }
  auto c = connOpen();
  return c ? std::move(*c) : nullptr;
}

void Database::readerGive(std::unique_ptr<Conn> c) {
  constexpr size_t kKeep = 16;
  std::lock_guard lock(poolMu_);
  if (readers_.size() < kKeep) readers_.push_back(std::move(c));
}


corvane::Result<std::vector<JobRow>> Database::Jobs(const std::string& host,
                                                    const std::optional<std::string>& path) {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  const std::string sql = path
      ? fmt::format("SELECT {} FROM jobs WHERE host = ?1 AND path = ?2", kJobCols)
      : fmt::format("SELECT {} FROM jobs WHERE host = ?1 ORDER BY path", kJobCols);
  auto s = c->stmt(sql);
  if (!s) return corvane::Fail(s.error());
  bindText(*s, 1, host);
  if (path) bindText(*s, 2, *path);
  auto out = collect<JobRow>(*c, *s, jobFrom);
  readerGive(std::move(c));
  return out;
}

corvane::Result<std::vector<RunRow>> Database::Runs(const std::string& host, const std::string& path,
                                                    int64_t limit) {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  auto s = c->stmt(fmt::format(
      "SELECT {} FROM runs WHERE host = ?1 AND path = ?2 ORDER BY queued DESC LIMIT ?3", kRunCols));
  if (!s) return corvane::Fail(s.error());
  bindText(*s, 1, host);
  bindText(*s, 2, path);
  sqlite3_bind_int64(*s, 3, limit);
  auto out = collect<RunRow>(*c, *s, runFrom);
  readerGive(std::move(c));
  return out;
}

corvane::Result<std::vector<RunRow>> Database::RunsInStates(const std::string& host,
                                                            const std::string& a,
                                                            const std::string& b) {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  auto s = c->stmt(fmt::format(
      "SELECT {} FROM runs WHERE host = ?1 AND state IN (?2, ?3) ORDER BY path, id", kRunCols));
  if (!s) return corvane::Fail(s.error());
  bindText(*s, 1, host);
  bindText(*s, 2, a);
  bindText(*s, 3, b);
  auto out = collect<RunRow>(*c, *s, runFrom);
  readerGive(std::move(c));
  return out;
}

corvane::Result<std::vector<LogOut>> Database::Logs(const LogQuery& q) {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  // Fixed pieces only: the values are bound.
  std::string sql = "SELECT ts, level, log, scope, attrs FROM logs WHERE ";
  sql += q.dir ? "dir = ?1" : "has_dir = 0";
  if (q.host) sql += " AND host = ?2";
  if (q.run) sql += " AND run = ?3";
  if (q.before) sql += " AND ts < ?4";
  if (q.after) sql += " AND ts > ?5";
  if (q.text) sql += " AND (ci_has(log, ?6) OR ci_has(path, ?6) OR ci_has(err, ?6))";
  if (!q.levels.empty()) {
    sql += " AND level IN (";
    for (size_t k = 0; k < q.levels.size(); ++k) sql += fmt::format("{}?{}", k ? ", " : "", 8 + k);
    sql += ")";
  }
  sql += q.ascending ? " ORDER BY ts ASC LIMIT ?7" : " ORDER BY ts DESC LIMIT ?7";
  auto s = c->stmt(sql);
  if (!s) return corvane::Fail(s.error());
  if (q.dir) bindText(*s, 1, *q.dir);
  if (q.host) bindText(*s, 2, *q.host);
  if (q.run) bindText(*s, 3, *q.run);
  if (q.before) sqlite3_bind_int64(*s, 4, *q.before);
  if (q.after) sqlite3_bind_int64(*s, 5, *q.after);
  if (q.text) bindText(*s, 6, *q.text);
  sqlite3_bind_int64(*s, 7, q.limit);
  for (size_t k = 0; k < q.levels.size(); ++k) bindText(*s, int(8 + k), q.levels[k]);
  auto out = collect<LogOut>(*c, *s, [](sqlite3_stmt* st) {
    return LogOut{sqlite3_column_int64(st, 0), colText(st, 1), colText(st, 2), colText(st, 3),
                  colText(st, 4)};
  });
  readerGive(std::move(c));
  return out;
}

corvane::Result<int64_t> Database::PruneLogs(int64_t before, int batch) {
  std::lock_guard lock(writeMu_);
  if (auto e = syncSet(false); e) return corvane::Fail(e);
  Conn& c = *writer_;
  auto s = c.stmt("DELETE FROM logs WHERE rowid IN (SELECT rowid FROM logs WHERE ts < ?1 LIMIT ?2)");
  if (!s) return corvane::Fail(s.error());
  sqlite3_bind_int64(*s, 1, before);
  sqlite3_bind_int(*s, 2, batch);
  if (auto e = stepDone(c, *s); e) return corvane::Fail(e);
  return sqlite3_changes64(c.db);
}

namespace {

// An integer SQLite wrote as text; 0 for none.
int64_t integerOf(const std::string& text) {
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

}  // namespace

corvane::Result<int64_t> Database::UsedBytes() {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  auto used = c->text("SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(), "
                      "pragma_freelist_count(), pragma_page_size()");
  readerGive(std::move(c));
  if (!used) return corvane::Fail(used.error());
  return integerOf(*used);
}

corvane::Result<std::optional<int64_t>> Database::OldestLog() {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  auto oldest = c->text("SELECT min(ts) FROM logs");
  readerGive(std::move(c));
  if (!oldest) return corvane::Fail(oldest.error());
  if (oldest->empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(integerOf(*oldest));
}

}  // namespace vantrel::store
