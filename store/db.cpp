/*
 * Keeps jobs, runs and log rows in one SQLite file, through a single writer connection and a small
 * pool of readers. Open prepares the file in a fixed order: journal mode, tables, lacking columns,
 * insert tokens, last log time, and then the move of old log rows. Writes take writeMu_, set the
 * sync level and then change rows, the inserts inside one transaction. Log rows hold ids of shared
 * texts, which logsWrite assigns through textId and Logs turns back into text. Reads take a
 * connection from the pool, collect their rows and give it back, so they do not wait for writeMu_.
 */
#include "store/db.h"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <string_view>
#include <utility>

#include "store/db_conn.h"
#include "store/dedup.h"
#include "store/log_pack.h"
#include "store/process.h"

namespace vantrel::store {

namespace {

// Runs on every open, so each statement has to be harmless when its table or index is already
// there. IF NOT EXISTS leaves an existing table in its old form, which is why columnsAdd follows.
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
-- The log rows in their compact form: every text that rows repeat (level,
-- message, scope, machine, directory, run, the attrs' shape) as the id of
-- its row in log_texts; the attrs' values apart (see log_pack.h); the
-- path and error as texts, which the search reads, the path without the
-- directory's text when it starts with it (under_dir 1). dir: NULL without
-- a "dir" path, 0 when it is not a text. Rows are kept in time order under
-- their key, so the pruner and the oldest row need no index of their own;
-- seq orders the rows of one microsecond as they came (0 for the first).
CREATE TABLE IF NOT EXISTS log_texts (id INTEGER PRIMARY KEY, text TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS log_rows (
  ts INTEGER NOT NULL, seq INTEGER NOT NULL,
  level INTEGER NOT NULL, log INTEGER NOT NULL, scope INTEGER NOT NULL, host INTEGER NOT NULL,
  shape INTEGER NOT NULL, vals TEXT NOT NULL, dir INTEGER, run INTEGER, path TEXT,
  under_dir INTEGER NOT NULL, err TEXT,
  PRIMARY KEY (ts, seq)) WITHOUT ROWID;
-- The search reads one machine's rows of one directory (or of none: dir
-- NULL), or of one run, or every machine's rows of none, newest or oldest
-- first.
CREATE INDEX IF NOT EXISTS log_rows_by_host_dir ON log_rows (host, dir, ts, seq);
CREATE INDEX IF NOT EXISTS log_rows_without_dir ON log_rows (ts, seq) WHERE dir IS NULL;
CREATE INDEX IF NOT EXISTS log_rows_by_run ON log_rows (run, ts, seq) WHERE run IS NOT NULL;
)sql";

// ci_has(haystack, needle): 1 when the needle is in the haystack with ASCII
// letters compared in any case, 0 otherwise (also for NULL).
void ciHas(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The text is asked for before its byte count: the first call may convert the value to UTF-8,
  // and the count must be that of the converted text.
  const auto* h = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const auto* n = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
  if (h == nullptr || n == nullptr) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const std::string_view hay(h, size_t(sqlite3_value_bytes(argv[0])));
  const std::string_view needle(n, size_t(sqlite3_value_bytes(argv[1])));
  // Folds A to Z only, so bytes of multi-byte UTF-8 characters pass unchanged and accented letters
  // match only in the same case.
  const auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
  const auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(),
                              [&](char a, char b) { return fold(a) == fold(b); });
  // An empty needle counts as found. Without the second test an empty haystack would answer 0,
  // because the search then returns its end.
  sqlite3_result_int(ctx, it != hay.end() || needle.empty() ? 1 : 0);
}

// The log table's name in the deduplication window.
const std::string kLogTable = "logs.vantrel";

// The order is a contract: jobFrom reads these columns by index and InsertJobs binds them by
// position. A new column has to be added in all three places.
constexpr const char* kJobCols =
    "host, path, includes, excludes, archive_after, delete_after, period, modtime, enabled, "
    "updated_at, keep_under";
// The same contract holds with runFrom and InsertRuns. The eight counters from seen to failures
// must stay together and in order, as both sides handle them in a loop.
constexpr const char* kRunCols =
    "host, path, id, state, queued, started, ended, error, seen, matched, archived, "
    "archived_bytes, deleted, deleted_bytes, dirs_removed, failures, updated_at, capped";


}  // namespace


namespace {

// An integer SQLite wrote as text; 0 for none.
int64_t integerOf(const std::string& text) {
  // Stays 0 when the text has no leading number, since from_chars leaves its target alone on
  // failure. The smallest int64, which Open may read here, parses exactly.
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

void bindOptText(sqlite3_stmt* s, int i, const std::optional<std::string>& v) {
  if (v) {
    bindText(s, i, *v);
  } else {
    sqlite3_bind_null(s, i);
  }
}
std::optional<std::string> colOptText(sqlite3_stmt* s, int i) {
  // Tells NULL from an empty text: the first gives no value, the second an empty string.
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(p ? p : "", size_t(sqlite3_column_bytes(s, i)));
}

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
    auto table = c.text(
        fmt::format("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '{}'", col.table).c_str());
    if (!table) return table.error();
    if (*table == "0") continue;  // the log table of an earlier version, gone already
    // SQLite has no "add column if not exists", so the table is asked first. This also lets an
    // open that was interrupted between two columns carry on with the next.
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
  // IMMEDIATE takes the write lock at the start, so a body that reads before it writes does not
  // fail halfway when it needs the lock. The body must not begin a transaction of its own, as
  // SQLite does not nest them.
  if (auto e = c.exec("BEGIN IMMEDIATE"); e) return e;
  if (auto e = body(); e) {
    (void)c.exec("ROLLBACK");
    return e;
  }
  // A failed COMMIT can leave the transaction open. Rolling it back lets the next BEGIN on this
  // connection succeed.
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
  // Columns 8 to 15: k = 0 reads seen and k = 7 reads failures, so updated_at follows at 16.
  for (int k = 0; k < 8; ++k) r.counters[size_t(k)] = sqlite3_column_int64(s, 8 + k);
  r.updated_at = sqlite3_column_int64(s, 16);
  r.capped = sqlite3_column_int64(s, 17);
  return r;
}

// Steps a bound statement to its end and turns each row into a Row with `from`. An error midway
// drops the rows read so far, so a caller gets the full list or a failure.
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
      // The error is taken before the reset, while the connection still describes the failed step.
      auto e = sqlError(c.db, "read");
      sqlite3_reset(s);
      return corvane::Fail(e);
    }
  }
  // The reset ends the read. A pooled connection left in the middle of a statement would hold its
  // old snapshot and keep the write-ahead log from being fully recycled.
  sqlite3_reset(s);
  return out;
}

}  // namespace

// Opens one connection, for the writer as well as for readers. What belongs to a connection and
// not to the file, such as the busy timeout, ci_has and temp_store, is set here so that both kinds
// have it.
corvane::Result<std::unique_ptr<Conn>> Database::connOpen() {
  auto c = std::make_unique<Conn>();
  // SQLite takes the name as UTF-8 on every system.
  const std::u8string name = file_.u8string();
  // NOMUTEX leaves out SQLite's own lock on the connection, so one thread at a time may use it.
  // For the writer writeMu_ ensures this; a reader belongs to whoever took it from the pool.
  const int rc = sqlite3_open_v2(reinterpret_cast<const char*>(name.c_str()), &c->db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return corvane::Fail(sqlError(c->db, fmt::format("open {}", file_.string())));
  // In milliseconds: a statement that meets another connection's lock retries for up to ten
  // seconds before it fails as busy.
  sqlite3_busy_timeout(c->db, 10000);
  // Functions are registered per connection. A reader without ci_has could not prepare a log
  // search with a text. DETERMINISTIC tells SQLite that equal arguments give equal results.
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
  // In WAL mode FULL syncs the log at each commit, while NORMAL could lose the latest commits in a
  // power cut.
  if (auto e = (*w)->exec("PRAGMA synchronous=FULL;"); e) return corvane::Fail(e);
  // The tables come first, because columnsAdd looks at them and the query for the last time reads
  // log_rows.
  if (auto e = (*w)->exec(kSchema); e) return corvane::Fail(corvane::Error::Wrap(e, "create tables"));
  if (auto e = columnsAdd(**w); e) return corvane::Fail(corvane::Error::Wrap(e, "add columns"));
  if (auto e = dedupSchema(**w); e) return corvane::Fail(corvane::Error::Wrap(e, "create the insert tokens"));
  // An empty table gives the smallest int64, so that any later time counts as new. It is written
  // as a subtraction because SQLite would read the digits 9223372036854775808 as a floating-point
  // number.
  auto last = (*w)->text("SELECT coalesce(max(ts), -9223372036854775807 - 1) FROM log_rows");
  if (!last) return corvane::Fail(corvane::Error::Wrap(last.error(), "read the last log row"));
  // logsMigrate works through writer_ and logsWrite compares with lastTs_, so both are set before
  // the move. With lastTs_ too low, a row could get seq 0 at a time already stored and break the
  // primary key.
  d->writer_ = std::move(*w);
  {
    std::lock_guard lock(d->writeMu_);
    d->lastTs_ = integerOf(*last);
  }
  if (auto e = d->logsMigrate(); e) return corvane::Fail(corvane::Error::Wrap(e, "move the log rows to the compact form"));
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

// Inserts or replaces jobs by (host, path), all of them or none. The row with the later updated_at
// wins and a tie goes to the new one: over a stored 200, an incoming 150 changes nothing and is no
// error, while 200 replaces it.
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
      // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
      // comes before the binds of each row.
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

// Upserts runs by (host, path, id) under the same updated_at rule as InsertJobs, so a late, older
// report cannot overwrite a newer state.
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
      // Parameters count from 1 and columns from 0, so the counters are ?9 to ?16 here and columns
      // 8 to 15 in runFrom.
      for (int k = 0; k < 8; ++k) sqlite3_bind_int64(*s, 9 + k, r.counters[size_t(k)]);
      sqlite3_bind_int64(*s, 17, r.updated_at);
      sqlite3_bind_int64(*s, 18, r.capped);
      if (auto e = stepDone(c, *s); e) return e;
    }
    return {};
  });
}

// Answers the id of a text, adding the text when the file lacks it. It looks in textIds_
// (committed ids), then in `fresh` (ids met in this transaction), then in the table. The caller
// holds writeMu_ and is inside a transaction. New finds go to `fresh` only, since a rollback would
// undo an added text.
corvane::Result<int64_t> Database::textId(Conn& c, std::string_view text, TextIds& fresh) {
  if (auto it = textIds_.find(text); it != textIds_.end()) return it->second;
  if (auto it = fresh.find(text); it != fresh.end()) return it->second;
  auto find = c.stmt("SELECT id FROM log_texts WHERE text = ?1");
  if (!find) return corvane::Fail(find.error());
  // SQLITE_STATIC makes no copy, so the caller's text has to stay alive and unchanged until the
  // step below.
  sqlite3_bind_text(*find, 1, text.data(), int(text.size()), SQLITE_STATIC);
  int rc = sqlite3_step(*find);
  if (rc == SQLITE_ROW) {
    const int64_t id = sqlite3_column_int64(*find, 0);
    sqlite3_reset(*find);
    fresh.emplace(std::string(text), id);
    return id;
  }
  sqlite3_reset(*find);
  if (rc != SQLITE_DONE) return corvane::Fail(sqlError(c.db, "read"));
  auto add = c.stmt("INSERT INTO log_texts (text) VALUES (?1)");
  if (!add) return corvane::Fail(add.error());
  sqlite3_reset(*add);
  sqlite3_bind_text(*add, 1, text.data(), int(text.size()), SQLITE_STATIC);
  if (auto e = stepDone(c, *add); e) return corvane::Fail(e);
  // The id column is the table's rowid, so this is the id of the text just added. It is read
  // before another insert on this connection can change it.
  const int64_t id = sqlite3_last_insert_rowid(c.db);
  fresh.emplace(std::string(text), id);
  return id;
}

// Takes over the ids of a transaction that has committed. For example, with 99,990 ids kept and 20
// fresh ones the sum passes the bound, so the old ones are dropped and 20 remain.
void Database::textsKeep(TextIds& fresh) {
  // Bounded: a run's id is a text of its own, so the ids met grow with the
  // runs; past the bound they are read from the file again.
  constexpr size_t kKeep = 100000;
  if (textIds_.size() + fresh.size() > kKeep) textIds_.clear();
  textIds_.merge(fresh);
  fresh.clear();
}

// Writes rows in compact form. The caller holds writeMu_ and has a transaction open, and passes
// `fresh` to textsKeep only after the commit. An error stops at the failing row and leaves it to
// the caller's rollback to remove the earlier ones.
corvane::Error Database::logsWrite(Conn& c, const std::vector<LogRow>& rows, TextIds& fresh) {
  auto s = c.stmt(
      "INSERT INTO log_rows (ts, seq, level, log, scope, host, shape, vals, dir, run, path, under_dir, err) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
  if (!s) return s.error();
  auto lastSeq = c.stmt("SELECT max(seq) FROM log_rows WHERE ts = ?1");
  if (!lastSeq) return lastSeq.error();
  std::string shape, values;
  for (const LogRow& r : rows) {
    // Splits the attrs into a shape, stored once as a shared text, and the values, stored with the
    // row. It gets the addresses of the row's own columns, and AttrsUnpack gets the same four when
    // Logs reads the row.
    AttrsPack(r.attrs, AttrsColumns{&r.dir, &r.run, &r.path, &r.err}, shape, values);
    int64_t ids[6] = {};
    const std::string_view texts[4] = {r.level, r.log, r.scope, r.host};
    for (size_t k = 0; k < 4; ++k) {
      auto id = textId(c, texts[k], fresh);
      if (!id) return id.error();
      ids[k] = *id;
    }
    auto shapeId = textId(c, shape, fresh);
    if (!shapeId) return shapeId.error();
    // A time later than every row's is the first of its microsecond.
    int64_t seq = 0;
    // With lastTs_ at 90, three rows at time 100 get seq 0, 1 and 2: the first raises lastTs_ to
    // 100, the others look up the highest seq and add one. A late row at 80 also takes the
    // look-up.
    if (r.ts <= lastTs_) {
      sqlite3_reset(*lastSeq);
      sqlite3_bind_int64(*lastSeq, 1, r.ts);
      const int rc = sqlite3_step(*lastSeq);
      if (rc != SQLITE_ROW) {
        sqlite3_reset(*lastSeq);
        return sqlError(c.db, "read");
      }
      // max() over no rows is NULL, not a missing row. The time is then unused and seq stays 0.
      if (sqlite3_column_type(*lastSeq, 0) != SQLITE_NULL) seq = sqlite3_column_int64(*lastSeq, 0) + 1;
      sqlite3_reset(*lastSeq);
    } else {
      lastTs_ = r.ts;  // never lowered: a rolled back row only costs the look-up above
    }
    sqlite3_reset(*s);
    sqlite3_bind_int64(*s, 1, r.ts);
    sqlite3_bind_int64(*s, 2, seq);
    // Level, log, scope and host go to ?3 to ?6, in the order of `texts`.
    for (int k = 0; k < 4; ++k) sqlite3_bind_int64(*s, 3 + k, ids[k]);
    sqlite3_bind_int64(*s, 7, *shapeId);
    bindText(*s, 8, values);
    // Three cases: a text gives its id, a "dir" that is not a text gives 0, and no "dir" gives
    // NULL. SQLite numbers the texts from 1, so 0 matches none of them, and it also keeps such a
    // row out of the searches for rows without a directory.
    if (r.dir) {
      auto id = textId(c, *r.dir, fresh);
      if (!id) return id.error();
      sqlite3_bind_int64(*s, 9, *id);
    } else if (r.hasDir) {
      sqlite3_bind_int64(*s, 9, 0);
    } else {
      sqlite3_bind_null(*s, 9);
    }
    if (r.run) {
      auto id = textId(c, *r.run, fresh);
      if (!id) return id.error();
      sqlite3_bind_int64(*s, 10, *id);
    } else {
      sqlite3_bind_null(*s, 10);
    }
    // With dir "/data/a", the path "/data/a/x.txt" is stored as "/x.txt". No separator is needed
    // after the prefix: "/data/ab" is stored as "b", and putting dir and rest together in Logs
    // gives back the exact path.
    if (r.path && r.dir && r.path->starts_with(*r.dir)) {
      const std::string_view rest = std::string_view(*r.path).substr(r.dir->size());
      // Points into r.path, which outlives the step below. A path equal to its directory gives an
      // empty text, not NULL, so it still reads back as a path.
      sqlite3_bind_text(*s, 11, rest.data(), int(rest.size()), SQLITE_STATIC);
      sqlite3_bind_int(*s, 12, 1);
    } else {
      bindOptText(*s, 11, r.path);
      sqlite3_bind_int(*s, 12, 0);
    }
    bindOptText(*s, 13, r.err);
    if (auto e = stepDone(c, *s); e) return e;
  }
  return {};
}

// Appends log rows, at most once for each non-empty token. The token is recorded in the same
// transaction as the rows, so a failed insert leaves neither and can be sent again with the same
// token. An empty token turns the check off.
corvane::Error Database::InsertLogs(const std::vector<LogRow>& rows, const std::string& token) {
  std::lock_guard lock(writeMu_);
  if (auto e = syncSet(true); e) return e;
  Conn& c = *writer_;
  TextIds fresh;
  auto err = inTransaction(c, [&]() -> corvane::Error {
    if (!token.empty()) {
      auto seen = dedupSeen(c, kLogTable, token);
      if (!seen) return seen.error();
      // A token seen before is a success with nothing written, so repeating an insert that was
      // already stored does no harm.
      if (*seen) return {};
      if (auto e = dedupRecord(c, kLogTable, token); e) return e;
    }
    return logsWrite(c, rows, fresh);
  });
  // Only after a commit: ids from a rolled back transaction are not in the file, and SQLite may
  // give them to other texts later.
  if (!err) textsKeep(fresh);
  return err;
}

// Moves the rows of the old `logs` table into log_rows and drops it, in one transaction. An
// interrupted move leaves the old table whole, and the next open starts it again. Without that
// table there is nothing to do.
corvane::Error Database::logsMigrate() {
  std::lock_guard lock(writeMu_);
  Conn& c = *writer_;
  auto old = c.text("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'logs'");
  if (!old) return old.error();
  if (*old == "0") return {};
  TextIds fresh;
  auto err = inTransaction(c, [&]() -> corvane::Error {
    // Reading by rowid keeps the order of arrival, so rows of the same microsecond get their seq
    // in that order.
    auto s = c.stmt(
        "SELECT ts, level, log, scope, attrs, has_dir, dir, run, host, path, err FROM logs ORDER BY rowid");
    if (!s) return s.error();
    // A batch at a time: the table may hold a gigabyte.
    std::vector<LogRow> batch;
    for (;;) {
      const int rc = sqlite3_step(*s);
      if (rc == SQLITE_ROW) {
        LogRow& r = batch.emplace_back();
        r.ts = sqlite3_column_int64(*s, 0);
        r.level = colText(*s, 1);
        r.log = colText(*s, 2);
        r.scope = colText(*s, 3);
        r.attrs = colText(*s, 4);
        r.hasDir = sqlite3_column_int64(*s, 5) != 0;
        r.dir = colOptText(*s, 6);
        r.run = colOptText(*s, 7);
        r.host = colText(*s, 8);
        r.path = colOptText(*s, 9);
        r.err = colOptText(*s, 10);
      } else if (rc != SQLITE_DONE) {
        auto e = sqlError(c.db, "read the old log rows");
        sqlite3_reset(*s);
        return e;
      }
      // Writes at 10,000 rows and once more for the rest: 25,000 rows go as 10,000, 10,000 and
      // 5,000. When the count divides evenly, the batch is empty at the end and no last write
      // happens.
      if (batch.size() >= 10000 || (rc == SQLITE_DONE && !batch.empty())) {
        if (auto e = logsWrite(c, batch, fresh); e) {
          sqlite3_reset(*s);
          return e;
        }
        batch.clear();
      }
      if (rc == SQLITE_DONE) break;
    }
    // SQLite does not drop a table that a statement is still reading, so the reset has to come
    // before the DROP.
    sqlite3_reset(*s);
    return c.exec("DROP TABLE logs");
  });
  if (!err) textsKeep(fresh);
  return err;
}

// Removes the job alone; its rows in `runs` stay. A job that does not exist is no error, as the
// DELETE simply matches no row.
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

// Hands out an idle reader, or opens one when the pool is empty; null when that fails. The caller
// owns it alone until readerGive. The pool's lock is released before connOpen, so a slow open does
// not hold up other threads.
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

// Takes a reader back for reuse. At most 16 are kept idle, and one more than that is dropped,
// though any number may be in use at once.
void Database::readerGive(std::unique_ptr<Conn> c) {
  constexpr size_t kKeep = 16;
  std::lock_guard lock(poolMu_);
  if (readers_.size() < kKeep) readers_.push_back(std::move(c));
}


// Lists a machine's jobs by path, or only the one at `path`. An unknown job gives an empty list,
// not an error.
corvane::Result<std::vector<JobRow>> Database::Jobs(const std::string& host,
                                                    const std::optional<std::string>& path) {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  const std::string sql = path
      ? fmt::format("SELECT {} FROM jobs WHERE host = ?1 AND path = ?2", kJobCols)
      : fmt::format("SELECT {} FROM jobs WHERE host = ?1 ORDER BY path", kJobCols);
  auto s = c->stmt(sql);
  // On this early return the connection is not given back to the pool; it goes away with `c`, and
  // a later reader opens a new one.
  if (!s) return corvane::Fail(s.error());
  bindText(*s, 1, host);
  if (path) bindText(*s, 2, *path);
  auto out = collect<JobRow>(*c, *s, jobFrom);
  readerGive(std::move(c));
  return out;
}

// Answers the latest queued runs of one job, newest first. SQLite takes a negative limit as no
// limit.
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

// Answers a machine's runs in either of two states, across all its paths. Passing the same state
// twice does not repeat rows.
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

// Searches the log by building a statement from the filters that are set. Each filter has a fixed
// parameter number, ?1 to ?6, with the limit at ?7 and the levels from ?8 on, so leaving one out
// does not shift the others.
corvane::Result<std::vector<LogOut>> Database::Logs(const LogQuery& q) {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  // Fixed pieces only: the values are bound. A text the file has never
  // seen has no id, and the condition on it holds for no row.
  std::string sql =
      "SELECT ts, (SELECT text FROM log_texts WHERE id = level), (SELECT text FROM log_texts WHERE id = log), "
      "(SELECT text FROM log_texts WHERE id = scope), (SELECT text FROM log_texts WHERE id = shape), vals, "
      "(SELECT text FROM log_texts WHERE id = dir), (SELECT text FROM log_texts WHERE id = run), "
      "CASE WHEN under_dir THEN (SELECT text FROM log_texts WHERE id = dir) || path ELSE path END AS full_path, err "
      "FROM log_rows WHERE ";
  // No directory in the query means rows without one, not rows of every directory.
  sql += q.dir ? "dir = (SELECT id FROM log_texts WHERE text = ?1)" : "dir IS NULL";
  if (q.host) sql += " AND host = (SELECT id FROM log_texts WHERE text = ?2)";
  if (q.run) sql += " AND run = (SELECT id FROM log_texts WHERE text = ?3)";
  // Both bounds are exclusive: a row exactly at `before` or `after` is left out.
  if (q.before) sql += " AND ts < ?4";
  if (q.after) sql += " AND ts > ?5";
  if (q.text) {
    // Matches the message, the whole path or the error. full_path is the joined path from the
    // select list, so a match may span the directory and the stored rest. ci_has answers 0 for
    // NULL, so a row without a path or error can still match elsewhere.
    sql += " AND (ci_has((SELECT text FROM log_texts WHERE id = log), ?6) OR ci_has(full_path, ?6) OR ci_has(err, ?6))";
  }
  if (!q.levels.empty()) {
    sql += " AND level IN (SELECT id FROM log_texts WHERE text IN (";
    // Two levels give "?8, ?9", which the loop further down binds in the same order.
    for (size_t k = 0; k < q.levels.size(); ++k) sql += fmt::format("{}?{}", k ? ", " : "", 8 + k);
    sql += "))";
  }
  // seq follows the direction of ts, so one order is the exact reverse of the other even within a
  // microsecond.
  sql += q.ascending ? " ORDER BY ts ASC, seq ASC LIMIT ?7" : " ORDER BY ts DESC, seq DESC LIMIT ?7";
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
  // The row function cannot stop collect, so it notes a row that does not unpack here. One such
  // row fails the whole answer after the read.
  bool damaged = false;
  auto out = collect<LogOut>(*c, *s, [&](sqlite3_stmt* st) {
    LogOut o{sqlite3_column_int64(st, 0), colText(st, 1), colText(st, 2), colText(st, 3), {}};
    const auto dir = colOptText(st, 6), run = colOptText(st, 7), path = colOptText(st, 8),
               err = colOptText(st, 9);
    const std::string shape = colText(st, 4), values = colText(st, 5);
    if (!AttrsUnpack(shape, values, AttrsColumns{&dir, &run, &path, &err}, o.attrs)) damaged = true;
    return o;
  });
  // Given back before the result is judged: collect has reset the statement on either outcome, so
  // the connection is ready for its next user.
  readerGive(std::move(c));
  if (out && damaged) return corvane::Fail(corvane::Error::New("sqlite: a log row's attrs do not fit their shape"));
  return out;
}

// Deletes the oldest log rows before a time, about one batch per call, and answers how many went.
// A caller with more to delete calls again, and writeMu_ is free between the calls for inserts.
corvane::Result<int64_t> Database::PruneLogs(int64_t before, int batch) {
  std::lock_guard lock(writeMu_);
  // The lighter sync level is enough here: a deletion lost in a power cut leaves rows that a later
  // call deletes. Each insert sets FULL again through syncSet.
  if (auto e = syncSet(false); e) return corvane::Fail(e);
  Conn& c = *writer_;
  // The batch's last row by key, then every row up to it: both walk the
  // key, whose order is the time's.
  auto last = c.stmt("SELECT ts, seq FROM log_rows WHERE ts < ?1 ORDER BY ts, seq LIMIT 1 OFFSET ?2");
  if (!last) return corvane::Fail(last.error());
  sqlite3_reset(*last);
  sqlite3_bind_int64(*last, 1, before);
  // The offset counts from 0, so a batch of 1000 skips 999 rows and lands on the thousandth. A
  // batch of zero or less is treated as 1.
  sqlite3_bind_int(*last, 2, std::max(batch, 1) - 1);
  const int rc = sqlite3_step(*last);
  int64_t ts = before, seq = 0;
  // Not full means fewer rows than a batch are older than `before`, so the statement below deletes
  // them all by time alone.
  const bool full = rc == SQLITE_ROW;
  if (full) {
    ts = sqlite3_column_int64(*last, 0);
    seq = sqlite3_column_int64(*last, 1);
  }
  sqlite3_reset(*last);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return corvane::Fail(sqlError(c.db, "read"));
  // Compares the pair, not only ts: when the batch ends at (100, 1), the row (100, 2) stays for
  // the next call.
  auto s = full ? c.stmt("DELETE FROM log_rows WHERE (ts, seq) <= (?1, ?2)")
                : c.stmt("DELETE FROM log_rows WHERE ts < ?1");
  if (!s) return corvane::Fail(s.error());
  sqlite3_reset(*s);
  sqlite3_bind_int64(*s, 1, ts);
  if (full) sqlite3_bind_int64(*s, 2, seq);
  if (auto e = stepDone(c, *s); e) return corvane::Fail(e);
  return sqlite3_changes64(c.db);
}

// Counts the pages in use, without those on the free list. With 1000 pages of 4096 bytes and 200
// of them free it answers 3,276,800, so the number falls after pruning even when the file keeps
// its size.
corvane::Result<int64_t> Database::UsedBytes() {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  auto used = c->text("SELECT (page_count - freelist_count) * page_size FROM pragma_page_count(), "
                      "pragma_freelist_count(), pragma_page_size()");
  readerGive(std::move(c));
  if (!used) return corvane::Fail(used.error());
  return integerOf(*used);
}

// Answers the time of the oldest log row, or no value when the log is empty.
corvane::Result<std::optional<int64_t>> Database::OldestLog() {
  auto c = readerTake();
  if (!c) return corvane::Fail(corvane::Error::New("sqlite: cannot open a reader"));
  auto oldest = c->text("SELECT min(ts) FROM log_rows");
  readerGive(std::move(c));
  if (!oldest) return corvane::Fail(oldest.error());
  // min() over an empty table is NULL and is taken as an empty text here. Without this test
  // integerOf would turn it into 0, a valid time at the Unix epoch.
  if (oldest->empty()) return std::optional<int64_t>();
  return std::optional<int64_t>(integerOf(*oldest));
}

}  // namespace vantrel::store
