/*
 * Drives the store's Database through real SQLite files in scratch directories. The upgrade tests
 * build tables of an earlier shape with raw SQLite, close that connection, then open the file
 * twice through Database: the first pass converts it, the second must find the same rows with
 * nothing moved or added again. Further tests check how rows of equal times are ordered and
 * pruned. Two tests swap SQLite's default VFS, which is state of the whole process, so the swap
 * has to come before Database::Open and the normal VFS has to be put back afterwards.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane/env_testing.h"

namespace vantrel::store {
namespace {

// Windows's SQLite has no locking without the shared memory the log needs.
#ifndef _WIN32
TEST(Database, RefusesToOpenWithoutTheWriteAheadLog) {
  // Declared first, so it is destroyed last, after the results below that may hold an open
  // database.
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  const std::filesystem::path file = dir.path / "store.db";

  // SQLite's dot-file locking, its way on file systems without POSIX locks,
  // has no shared memory and so no write-ahead log: made the default, it
  // stands for such a data directory.
  sqlite3_vfs* normal = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* dotfile = sqlite3_vfs_find("unix-dotfile");
  ASSERT_NE(dotfile, nullptr);
  // Registering a VFS that is already registered is allowed; the 1 makes it the default, which
  // connections that name no VFS then get.
  ASSERT_EQ(sqlite3_vfs_register(dotfile, 1), SQLITE_OK);
  auto refused = Database::Open(file);
  // The default is put back before `refused` is checked: a failing ASSERT returns from the test at
  // once, and later tests in this process would otherwise run on dot-file locking.
  ASSERT_EQ(sqlite3_vfs_register(normal, 1), SQLITE_OK);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "write-ahead log on " + file.string() +
                ": SQLite keeps the journal mode \"delete\" instead, and without the log an answered "
                "write could be lost in a crash");

  // Where the log can be had, the same file opens.
  auto opened = Database::Open(file);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
  // Assigning an error destroys the Database the result held, so it is closed here and not when
  // the test's locals go.
  opened = corvane::Fail(corvane::Error::New("closed"));
}
#endif

// The first pass converts a table without host, path and err columns and adds one row; the second
// opens the converted file. Both passes expect the same answers, so a row lost or doubled by
// opening again would show.
TEST(Database, AFileOfTheFirstLogFormGainsTheNewColumnsAndKeepsItsRows) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  const std::filesystem::path file = dir.path / "store.db";
  {
    // The log table as the store made it before rows carried a machine.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    // One row of each kind: has_dir 0 with a NULL dir, and has_dir 1 with a directory. The queries
    // below must keep the two apart.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE logs (ts INTEGER NOT NULL, level TEXT NOT NULL, log TEXT NOT NULL, "
                           "scope TEXT NOT NULL, attrs TEXT NOT NULL, has_dir INTEGER NOT NULL, dir TEXT, run TEXT);"
                           "CREATE INDEX logs_by_dir ON logs (dir, ts);"
                           "INSERT INTO logs VALUES (1, 'INFO', 'old own', 's', '{}', 0, NULL, NULL);"
                           "INSERT INTO logs VALUES (2, 'INFO', 'old job', 's', '{\"dir\":\"/d\"}', 1, '/d', NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Closed before Database::Open, so that no second connection is in the way while the file is
    // converted.
    sqlite3_close(db);
  }
  for (int open = 0; open < 2; ++open) {  // opening again changes nothing more
    auto d = Database::Open(file);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // Only the first pass inserts; a second copy of "new job" would break the exact lists below.
    if (open == 0) {
      LogRow fresh{3, "INFO", "new job", "s", "{}", true, "/d", {}};
      fresh.host = "box";
      // The capital B is there for the text search at the end, which looks for "b.TXT" and can
      // match this row only by its path.
      fresh.path = "a/B.txt";
      ASSERT_FALSE((*d)->InsertLogs({fresh}));
    }
    // Answers only the messages, in the order read. It uses EXPECT because an ASSERT returns
    // without a value and so cannot stand in a lambda that returns one.
    auto logs = [&](std::optional<std::string> host, std::optional<std::string> dir,
                    std::optional<std::string> text = {}) {
      std::vector<std::string> out;
      auto got = (*d)->Logs(LogQuery{.host = host, .dir = dir, .text = text, .limit = 10});
      EXPECT_TRUE(got.has_value());
      if (got) {
        for (const auto& r : *got) out.push_back(r.log);
      }
      return out;
    };
    using L = std::vector<std::string>;
    EXPECT_EQ(logs("", "/d"), L{"old job"});  // old rows read with no machine
    EXPECT_EQ(logs("", std::nullopt), L{"old own"});
    EXPECT_EQ(logs("box", "/d"), L{"new job"});
    // The one row of "box" has a directory, so asking for its rows without one finds nothing.
    EXPECT_EQ(logs("box", std::nullopt), L{});
    // Without a host the rows of both machines come together, newest first: time 3 before time 2.
    EXPECT_EQ(logs(std::nullopt, "/d"), (L{"new job", "old job"}));
    EXPECT_EQ(logs("box", "/d", "b.TXT"), L{"new job"});
  }
}

// The rows of the log table as the previous version kept them (texts
// whole, the search's columns beside), of every shape the compact form
// tells apart.
TEST(Database, RowsOfThePreviousLogTableMoveOnceAndReadBackAsTheyWere) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  const std::filesystem::path file = dir.path / "store.db";
  // One row of the earlier table in the order of its columns; a null pointer stands for SQL NULL,
  // which the host column does not allow, hence the empty string there.
  struct Old {
    int64_t ts;
    const char *level, *log, *scope, *attrs;
    int hasDir;
    const char *dir, *run, *host, *path, *err;
  };
  // The shapes are: a path inside dir, a path outside dir together with an err holding escaped
  // quotes and braces, a "dir" that is a number (has_dir 1 but a NULL dir column), and a row
  // without any directory. The slashes escaped as \/ must come back escaped, since attrs are
  // compared as whole strings. The last two rows share the time 12.
  const Old old[] = {
      {10, "INFO", "file deleted", "fileDelete",
       R"({"age_seconds":2592000.5,"dir":"\/srv\/a","path":"\/srv\/a\/x.o","run":"R1","source":"sweep:1"})", 1,
       "/srv/a", "R1", "h1", "/srv/a/x.o", nullptr},
      {11, "WARN", "cannot delete", "fileDelete",
       R"({"dir":"\/srv\/a","err":"in \"use\", {held}","path":"\/elsewhere\/y"})", 1, "/srv/a", nullptr, "h1",
       "/elsewhere/y", "in \"use\", {held}"},
      {12, "INFO", "dir is a number here", "odd", R"({"dir":5,"g":{"h":[1,2]}})", 1, nullptr, nullptr, "h1",
       nullptr, nullptr},
      {12, "DEBUG", "daemon serving", "Serve", "{}", 0, nullptr, nullptr, "", nullptr, nullptr},
  };
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE logs (ts INTEGER NOT NULL, level TEXT NOT NULL, log TEXT NOT NULL, "
                           "scope TEXT NOT NULL, attrs TEXT NOT NULL, has_dir INTEGER NOT NULL, dir TEXT, run TEXT, "
                           "host TEXT NOT NULL DEFAULT '', path TEXT, err TEXT);"
                           "CREATE INDEX logs_by_ts ON logs (ts);"
                           "CREATE INDEX logs_by_host_dir ON logs (host, dir, ts);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO logs VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)", -1,
                                 &s, nullptr),
              SQLITE_OK);
    for (const Old& o : old) {
      sqlite3_bind_int64(s, 1, o.ts);
      const char* texts[] = {o.level, o.log, o.scope, o.attrs};
      // k from 0 to 3 fills parameters 2 to 5. SQLITE_STATIC makes no copy, which holds here
      // because the texts are literals that outlive the statement.
      for (int k = 0; k < 4; ++k) sqlite3_bind_text(s, 2 + k, texts[k], -1, SQLITE_STATIC);
      sqlite3_bind_int(s, 6, o.hasDir);
      const char* more[] = {o.dir, o.run, o.host, o.path, o.err};
      // k from 0 to 4 fills parameters 7 to 11, so `more` has to keep the order of the columns
      // dir, run, host, path, err.
      for (int k = 0; k < 5; ++k) {
        if (more[k] != nullptr) {
          sqlite3_bind_text(s, 7 + k, more[k], -1, SQLITE_STATIC);
        } else {
          // Bound explicitly, because sqlite3_reset keeps the bindings: a parameter left alone
          // would carry the previous row's text into this one.
          sqlite3_bind_null(s, 7 + k);
        }
      }
      ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
      // A statement that has been stepped must be reset before it takes new bindings.
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
  }
  for (int open = 0; open < 2; ++open) {  // the second open finds nothing to move
    auto d = Database::Open(file);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    auto logs = [&](LogQuery q) {
      std::string out;
      // `q` is a copy, so the limit can be set here for every query; 10 is more than the four
      // rows, and no answer is cut short.
      q.limit = 10;
      auto got = (*d)->Logs(q);
      EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().text());
      if (got) {
        for (const auto& r : *got) out += fmt::format("{} {} {} {} {}\n", r.ts, r.level, r.log, r.scope, r.attrs);
      }
      return out;
    };
    // Formats a row exactly as `logs` does, so the comparisons cover time, level, message, scope
    // and attrs at once.
    auto line = [&](const Old& o) {
      return fmt::format("{} {} {} {} {}\n", o.ts, o.level, o.log, o.scope, o.attrs);
    };
    // Newest first: time 11 comes before time 10.
    EXPECT_EQ(logs({.host = "h1", .dir = "/srv/a"}), line(old[1]) + line(old[0]));
    EXPECT_EQ(logs({.dir = "/srv/a", .run = "R1"}), line(old[0]));
    // The text occurs only in the path "/elsewhere/y", in other letter case; "held" in the next
    // check occurs only in the error.
    EXPECT_EQ(logs({.host = "h1", .dir = "/srv/a", .text = "ELSEWHERE"}), line(old[1]));
    EXPECT_EQ(logs({.host = "h1", .dir = "/srv/a", .text = "held"}), line(old[1]));
    EXPECT_EQ(logs({.host = "h1", .dir = "/srv/a", .text = "x.O"}), line(old[0]));
    EXPECT_EQ(logs({.host = "h1", .dir = "/srv/a", .levels = {"WARN"}}), line(old[1]));
    EXPECT_EQ(logs({.host = "", .dir = std::nullopt}), line(old[3]));
    // Row old[2] is missing although its dir column was NULL: it has a "dir" that is not text,
    // which is not the same as having none. The count of four below shows that it was kept.
    EXPECT_EQ(logs({.dir = std::nullopt}), line(old[3]));
    EXPECT_EQ(logs({.dir = "5"}), "");  // a number is no directory's text
    // A second, raw connection looks at the tables themselves while the Database is still open.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    auto count = [&](const char* sql) {
      sqlite3_stmt* s = nullptr;
      EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
      // A failed prepare or step gives -1, which equals neither expected count. The prepare is
      // only an EXPECT, so `s` may be null here.
      const int64_t n = s != nullptr && sqlite3_step(s) == SQLITE_ROW ? sqlite3_column_int64(s, 0) : -1;
      sqlite3_finalize(s);
      return n;
    };
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'logs'"), 0);
    // Still four after the second open: the rows were neither lost nor moved twice.
    EXPECT_EQ(count("SELECT count(*) FROM log_rows"), 4);
    sqlite3_close(db);
  }
}

// Rows of one microsecond come back in the order they were written
// (newest first: the last written first), across inserts and opens.
TEST(Database, RowsOfOneMicrosecondKeepTheirOrder) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  const std::filesystem::path file = dir.path / "store.db";
  auto row = [](int64_t ts, std::string log) {
    LogRow r{ts, "INFO", std::move(log), "s", "{}", false, {}, {}};
    return r;
  };
  for (int open = 0; open < 2; ++open) {
    auto d = Database::Open(file);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    if (open == 0) {
      ASSERT_FALSE((*d)->InsertLogs({row(5, "a"), row(5, "b"), row(7, "c")}));
      ASSERT_FALSE((*d)->InsertLogs({row(5, "d"), row(7, "e")}));
    } else {
      // The 7 is written before the 5, so "g" has to be sorted by its time first and only then
      // placed after the rows of time 5 from the earlier open.
      ASSERT_FALSE((*d)->InsertLogs({row(7, "f"), row(5, "g")}));
    }
    std::string desc, asc;
    const auto newest = (*d)->Logs(LogQuery{.limit = 10});
    const auto oldest = (*d)->Logs(LogQuery{.ascending = true, .limit = 10});
    ASSERT_TRUE(newest.has_value() && oldest.has_value());
    for (const auto& r : *newest) desc += r.log;
    for (const auto& r : *oldest) asc += r.log;
    // After the first pass the rows of time 5 are a, b, d and those of time 7 are c, e: "abdce"
    // ascending, and its exact reverse "ecdba" newest first. The second pass appends g to the
    // fives and f to the sevens.
    EXPECT_EQ(desc, open == 0 ? "ecdba" : "fecgdba");
    EXPECT_EQ(asc, open == 0 ? "abdce" : "abdgcef");
  }
}

// The pruner's batches: at most the batch, oldest first, only rows before
// the time, equal times split across batches without a row lost or left.
TEST(Database, PruneTakesBatchesOfTheOldestRows) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  auto d = Database::Open(dir.path / "store.db");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  std::vector<LogRow> rows;
  // Each message is the row's own time, so the text collected at the end names the rows that
  // stayed.
  for (int64_t ts : {1, 2, 2, 2, 3, 9, 10}) rows.push_back(LogRow{ts, "INFO", std::to_string(ts), "s", "{}"});
  ASSERT_FALSE((*d)->InsertLogs(rows));
  std::vector<int64_t> gone;
  for (;;) {
    auto n = (*d)->PruneLogs(9, 2);
    ASSERT_TRUE(n.has_value());
    gone.push_back(*n);
    // A batch that is not full means no older rows remain; had their number been a multiple of 2,
    // a last call answering 0 would end the loop.
    if (*n < 2) break;
  }
  // Five rows are earlier than 9, and they go as {1, 2}, {2, 2} and {3}. The three rows of time 2
  // are thus split over two batches.
  EXPECT_EQ(gone, (std::vector<int64_t>{2, 2, 1}));
  std::string left;
  const auto kept = (*d)->Logs(LogQuery{.ascending = true, .limit = 10});
  ASSERT_TRUE(kept.has_value());
  for (const auto& r : *kept) left += r.log + " ";
  EXPECT_EQ(left, "9 10 ");
  // The row at 9 stays, because the bound takes only strictly earlier times.
  EXPECT_EQ(*(*d)->OldestLog(), std::optional<int64_t>(9));
}

// The jobs table here lacks keep_under and the runs table lacks capped. The first pass expects 0
// in both for the old rows and writes values; the second reads them back, which shows that opening
// again does not reset the columns.
TEST(Database, GivesAnEarlierDatabaseTheColumnsItLacks) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  const std::filesystem::path file = dir.path / "store.db";
  {
    // The jobs and runs tables as an earlier version made them, with one job
    // and one run in them.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE jobs (host TEXT NOT NULL, path TEXT NOT NULL, includes TEXT NOT NULL, "
                           "excludes TEXT NOT NULL, archive_after INTEGER NOT NULL, delete_after INTEGER NOT NULL, "
                           "period INTEGER NOT NULL, modtime INTEGER NOT NULL, enabled INTEGER NOT NULL, "
                           "updated_at INTEGER NOT NULL, PRIMARY KEY (host, path)) WITHOUT ROWID;"
                           "INSERT INTO jobs VALUES ('h', '/a', '[]', '[]', 0, 5, 6, 0, 1, 7);"
                           "CREATE TABLE runs (host TEXT NOT NULL, path TEXT NOT NULL, id TEXT NOT NULL, "
                           "state TEXT NOT NULL, queued INTEGER NOT NULL, started INTEGER, ended INTEGER, "
                           "error TEXT NOT NULL, seen INTEGER NOT NULL, matched INTEGER NOT NULL, "
                           "archived INTEGER NOT NULL, archived_bytes INTEGER NOT NULL, deleted INTEGER NOT NULL, "
                           "deleted_bytes INTEGER NOT NULL, dirs_removed INTEGER NOT NULL, "
                           "failures INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                           "PRIMARY KEY (host, path, id)) WITHOUT ROWID;"
                           "INSERT INTO runs VALUES ('h', '/a', 'R', 'done', 1, 2, 3, '', 10, 9, 0, 0, 4, 40, 0, "
                           "0, 3);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  for (int open = 0; open < 2; open++) {  // the second open finds the column there
    auto d = Database::Open(file);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    auto jobs = (*d)->Jobs("h", std::nullopt);
    ASSERT_TRUE(jobs.has_value()) << jobs.error().text();
    ASSERT_EQ(jobs->size(), 1u);
    EXPECT_EQ((*jobs)[0].delete_after, 5);
    // 20'000'000'000 does not fit in 32 bits, so the value also shows that nothing on the way
    // narrows it.
    EXPECT_EQ((*jobs)[0].keep_under, open == 0 ? 0 : 20'000'000'000);
    JobRow r = (*jobs)[0];
    r.keep_under = 20'000'000'000;
    // The stored row has updated_at 7, and an insert replaces it only with the same or a later
    // one: 8 in the first pass, 9 in the second.
    r.updated_at = 8 + open;
    ASSERT_FALSE((*d)->InsertJobs({r}));

    auto runs = (*d)->Runs("h", "/a", 10);
    ASSERT_TRUE(runs.has_value()) << runs.error().text();
    ASSERT_EQ(runs->size(), 1u);
    // The counters start at seen, so index 4 is the fifth, deleted, which the old row holds as 4.
    // Columns read out of step would give 0 or 40 here.
    EXPECT_EQ((*runs)[0].counters[4], 4);  // deleted, in its place
    EXPECT_EQ((*runs)[0].capped, open == 0 ? 0 : 3);
    RunRow run = (*runs)[0];
    run.capped = 3;
    // Later than the stored 3, for the same reason as with the job: 4, then 5.
    run.updated_at = 4 + open;
    ASSERT_FALSE((*d)->InsertRuns({run}));
  }
}

// A VFS over the default one that counts, for write-ahead log files, the
// writes made since their last sync: what a machine's crash could lose.
namespace syncwatch {

// The default VFS from before install(); the forwarding needs it, and remove() makes it the
// default again.
sqlite3_vfs* real = nullptr;
sqlite3_vfs vfs{};
// Shared by every file the watcher opens, so it has static storage and is filled in before the VFS
// is registered.
sqlite3_io_methods methods{};
int unsynced = 0;  // only the test's thread writes (the store's writer runs on it)

struct File {
  // The wrapper is followed in the same allocation by the real VFS's own file object, to which
  // `inner` points.
  sqlite3_file base;  // first: SQLite sees a File as its sqlite3_file
  sqlite3_file* inner;
  bool wal;
};

// The cast is valid because `base` is the first member of File.
sqlite3_file* in(sqlite3_file* f) { return reinterpret_cast<File*>(f)->inner; }

// SQLite hands over szOsFile bytes, which install() made large enough for both objects. The real
// xOpen gets `real` and not the watcher, as it expects its own VFS.
int open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* outFlags) {
  auto* file = reinterpret_cast<File*>(f);
  file->inner = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + sizeof(File));
  file->wal = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = real->xOpen(real, name, file->inner, flags, outFlags);
  // SQLite calls xClose whenever pMethods is set, even after a failed open. It is therefore set
  // only if the real VFS set its own; otherwise xClose would go through a null `inner->pMethods`.
  file->base.pMethods = file->inner->pMethods ? &methods : nullptr;
  return rc;
}

// Has to run before the database is opened, since a connection keeps the VFS it was opened with.
void install() {
  real = sqlite3_vfs_find(nullptr);
  // The entries not replaced below stay the real VFS's functions; the copy carries pAppData along,
  // so they find their data there too.
  vfs = *real;
  vfs.zName = "syncwatch";
  vfs.szOsFile = int(sizeof(File)) + real->szOsFile;
  vfs.xOpen = open;
  // Version 3 tells SQLite that the shared memory methods (version 2) and xFetch and xUnfetch
  // (version 3) are there. Without shared memory the database could not use its write-ahead log.
  // The default VFS has to offer them as well, since the calls are passed straight on.
  methods.iVersion = 3;
  methods.xClose = [](sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); };
  methods.xRead = [](sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return in(f)->pMethods->xRead(in(f), b, n, o); };
  methods.xWrite = [](sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
    // Counted before the write is passed on, so a write that fails counts too. Writes to the main
    // file, such as those of a checkpoint, are left out.
    if (reinterpret_cast<File*>(f)->wal) ++unsynced;
    return in(f)->pMethods->xWrite(in(f), b, n, o);
  };
  methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 n) { return in(f)->pMethods->xTruncate(in(f), n); };
  methods.xSync = [](sqlite3_file* f, int flags) {
    const int rc = in(f)->pMethods->xSync(in(f), flags);
    // Cleared only after the real sync has succeeded; a failed one leaves the writes counted as
    // unsynced.
    if (rc == SQLITE_OK && reinterpret_cast<File*>(f)->wal) unsynced = 0;
    return rc;
  };
  methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* n) { return in(f)->pMethods->xFileSize(in(f), n); };
  methods.xLock = [](sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); };
  methods.xUnlock = [](sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); };
  methods.xCheckReservedLock = [](sqlite3_file* f, int* r) { return in(f)->pMethods->xCheckReservedLock(in(f), r); };
  methods.xFileControl = [](sqlite3_file* f, int op, void* a) { return in(f)->pMethods->xFileControl(in(f), op, a); };
  methods.xSectorSize = [](sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); };
  methods.xDeviceCharacteristics = [](sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); };
  methods.xShmMap = [](sqlite3_file* f, int p, int sz, int e, void volatile** m) {
    return in(f)->pMethods->xShmMap(in(f), p, sz, e, m);
  };
  methods.xShmLock = [](sqlite3_file* f, int o, int n, int fl) { return in(f)->pMethods->xShmLock(in(f), o, n, fl); };
  methods.xShmBarrier = [](sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); };
  methods.xShmUnmap = [](sqlite3_file* f, int d) { return in(f)->pMethods->xShmUnmap(in(f), d); };
  methods.xFetch = [](sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return in(f)->pMethods->xFetch(in(f), o, n, p); };
  methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 o, void* p) { return in(f)->pMethods->xUnfetch(in(f), o, p); };
  sqlite3_vfs_register(&vfs, 1);
}

// The real VFS becomes the default first, because SQLite chooses an arbitrary new default when the
// current one is unregistered.
void remove() {
  sqlite3_vfs_register(real, 1);
  sqlite3_vfs_unregister(&vfs);
}

}  // namespace syncwatch

// Every insert returns only once its transaction is on disk: no write of
// the write-ahead log is left unsynced, whatever was written before it.
TEST(Database, EveryInsertIsSyncedBeforeItReturns) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  syncwatch::install();
  {
    // The inner block closes the database while the watcher is still registered.
    auto d = Database::Open(dir.path / "store.db");
    ASSERT_TRUE(d.has_value()) << d.error().text();
    LogRow row{1797235200000000, "INFO", "file deleted", "sweepRun", "{}", false, {}, {}};
    JobRow job;
    job.host = "h";
    job.path = "/a";
    for (int round = 0; round < 3; ++round) {
      ASSERT_FALSE((*d)->InsertLogs({row, row}));
      // The count runs since the last sync, so it also covers what opening the file or an earlier
      // step wrote to the log.
      EXPECT_EQ(syncwatch::unsynced, 0) << "log insert " << round;
      // The token differs in each round; a repeated one would be taken as seen, and the insert
      // would write no rows.
      ASSERT_FALSE((*d)->InsertLogs({row}, "token" + std::to_string(round)));
      EXPECT_EQ(syncwatch::unsynced, 0) << "log insert with a token " << round;
      // Pruning is not synced on its own; the next insert syncs it too.
      ASSERT_TRUE((*d)->PruneLogs(1797235200000001, 1).has_value());
      // Rising with the round, so that each insert replaces the stored job. This is the first
      // insert after the pruning, and it has to leave the pruning's log writes synced as well.
      job.updated_at = round;
      ASSERT_FALSE((*d)->InsertJobs({job}));
      EXPECT_EQ(syncwatch::unsynced, 0) << "job insert " << round;
    }
  }
  syncwatch::remove();
}

}  // namespace
}  // namespace vantrel::store
