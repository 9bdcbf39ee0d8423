#include "store/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

namespace vantrel::store {
namespace {

TEST(Database, RefusesToOpenWithoutTheWriteAheadLog) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-db-test-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::filesystem::path dir = tmpl;
  const std::filesystem::path file = dir / "store.db";

  // SQLite's dot-file locking, its way on file systems without POSIX locks,
  // has no shared memory and so no write-ahead log: made the default, it
  // stands for such a data directory.
  sqlite3_vfs* normal = sqlite3_vfs_find(nullptr);
  sqlite3_vfs* dotfile = sqlite3_vfs_find("unix-dotfile");
  ASSERT_NE(dotfile, nullptr);
  ASSERT_EQ(sqlite3_vfs_register(dotfile, 1), SQLITE_OK);
  auto refused = Database::Open(file);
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
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vantrel::store
