/*
 * Checks how Database opens files that are not in the form it wants: one where the write-ahead log
 * cannot be had, and ones whose tables lack later columns. The two upgrade tests build the old
 * tables through plain SQLite, close that handle, then open the file through Database twice. The
 * first pass must add the columns and keep the rows; it also writes a row whose values the second
 * pass must find again.
 */
#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "corvane/env_testing.h"

namespace vantrel::store {
namespace {

// Windows's SQLite has no locking without the shared memory the log needs.
#ifndef _WIN32
TEST(Database, RefusesToOpenWithoutTheWriteAheadLog) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  const std::filesystem::path file = dir.path / "store.db";

  // SQLite's dot-file locking, its way on file systems without POSIX locks,
  // has no shared memory and so no write-ahead log: made the default, it
  // stands for such a data directory.
  sqlite3_vfs* normal = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* dotfile = sqlite3_vfs_find("unix-dotfile");
  ASSERT_NE(dotfile, nullptr);
  ASSERT_EQ(sqlite3_vfs_register(dotfile, 1), SQLITE_OK);
  auto refused = Database::Open(file);
  // The default VFS is shared by the whole process, so it is put back before the result is
  // checked: a failed ASSERT returns from the test at once and would leave later tests on dot-file
  // locking.
  ASSERT_EQ(sqlite3_vfs_register(normal, 1), SQLITE_OK);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(),
            "write-ahead log on " + file.string() +
                ": SQLite keeps the journal mode \"delete\" instead, and without the log an answered "
                "write could be lost in a crash");

  // Where the log can be had, the same file opens.
  auto opened = Database::Open(file);
  EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().text());
  opened = corvane::Fail(corvane::Error::New("closed"));
}
#endif

TEST(Database, AFileOfTheFirstLogFormGainsTheNewColumnsAndKeepsItsRows) {
  const corvane::testing::ScratchDir dir("vantrel-db-test-");
  const std::filesystem::path file = dir.path / "store.db";
  {
    // The log table as the store made it before rows carried a machine.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    // One row has no directory and one has, at times 1 and 2, so the searches below can tell the
    // two kinds apart and check the order.
    ASSERT_EQ(sqlite3_exec(db,
                           "CREATE TABLE logs (ts INTEGER NOT NULL, level TEXT NOT NULL, log TEXT NOT NULL, "
                           "scope TEXT NOT NULL, attrs TEXT NOT NULL, has_dir INTEGER NOT NULL, dir TEXT, run TEXT);"
                           "CREATE INDEX logs_by_dir ON logs (dir, ts);"
                           "INSERT INTO logs VALUES (1, 'INFO', 'old own', 's', '{}', 0, NULL, NULL);"
                           "INSERT INTO logs VALUES (2, 'INFO', 'old job', 's', '{\"dir\":\"/d\"}', 1, '/d', NULL);",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  for (int open = 0; open < 2; ++open) {  // opening again changes nothing more
    auto d = Database::Open(file);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // Log rows are added, not replaced, so inserting on both passes would give two "new job" rows
    // and break the lists expected below.
    if (open == 0) {
      LogRow fresh{3, "INFO", "new job", "s", "{}", true, "/d", {}};
      fresh.host = "box";
      fresh.path = "a/B.txt";
      ASSERT_FALSE((*d)->InsertLogs({fresh}));
    }
    // An absent host searches all machines, while an empty one asks for rows without a machine; an
    // absent dir asks for rows that have no directory, not for all rows.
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
    EXPECT_EQ(logs("box", std::nullopt), L{});
    // Newest first: time 3 comes before time 2, and the row at time 1 has no directory.
    EXPECT_EQ(logs(std::nullopt, "/d"), (L{"new job", "old job"}));
    // The message "new job" does not hold this text; the match comes from the path a/B.txt with
    // ASCII case ignored.
    EXPECT_EQ(logs("box", "/d", "b.TXT"), L{"new job"});
  }
}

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
    // The old row reads 0 in the added column; the second pass reads what the first wrote, a
    // number too large for 32 bits, so a narrower field would show here.
    EXPECT_EQ((*jobs)[0].keep_under, open == 0 ? 0 : 20'000'000'000);
    JobRow r = (*jobs)[0];
    r.keep_under = 20'000'000'000;
    // The kept row has 7, then 8, so writing 8 and 9 is later each time; a lower value would leave
    // the kept row in place and keep_under at 0.
    r.updated_at = 8 + open;
    ASSERT_FALSE((*d)->InsertJobs({r}));

    auto runs = (*d)->Runs("h", "/a", 10);
    ASSERT_TRUE(runs.has_value()) << runs.error().text();
    ASSERT_EQ(runs->size(), 1u);
    // Counting from seen, the columns run matched, archived, archived_bytes, deleted, so index 4
    // holds 4; a shift by one would give 0 or 40.
    EXPECT_EQ((*runs)[0].counters[4], 4);  // deleted, in its place
    EXPECT_EQ((*runs)[0].capped, open == 0 ? 0 : 3);
    RunRow run = (*runs)[0];
    run.capped = 3;
    run.updated_at = 4 + open;
    ASSERT_FALSE((*d)->InsertRuns({run}));
  }
}

}  // namespace
}  // namespace vantrel::store
