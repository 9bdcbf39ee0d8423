/*
 * Keeps the insert tokens of all tables in one SQLite table, numbered by a shared `seq`. A caller
 * asks dedupSeen first and calls dedupRecord only for a new token, since the unique index makes
 * recording a kept token fail.
 */
#include "store/dedup.h"

namespace vantrel::store {

corvane::Error dedupSchema(Conn& c) {
  return c.exec(R"sql(
CREATE TABLE IF NOT EXISTS insert_tokens (
  seq INTEGER PRIMARY KEY, tbl TEXT NOT NULL, token TEXT NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS insert_tokens_by_token ON insert_tokens (tbl, token);
CREATE INDEX IF NOT EXISTS insert_tokens_by_seq ON insert_tokens (tbl, seq);
)sql");
}

corvane::Result<bool> dedupSeen(Conn& c, const std::string& table, const std::string& token) {
  auto s = c.stmt("SELECT 1 FROM insert_tokens WHERE tbl = ?1 AND token = ?2");
  if (!s) return corvane::Fail(s.error());
  bindText(*s, 1, table);
  bindText(*s, 2, token);
  const int rc = sqlite3_step(*s);
  // Reset before any return, so the cached statement does not hold its read open.
  sqlite3_reset(*s);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return corvane::Fail(sqlError(c.db, "read"));
  return rc == SQLITE_ROW;
}

corvane::Error dedupRecord(Conn& c, const std::string& table, const std::string& token) {
  auto add = c.stmt("INSERT INTO insert_tokens (tbl, token) VALUES (?1, ?2)");
  if (!add) return add.error();
  bindText(*add, 1, table);
  bindText(*add, 2, token);
  if (auto e = stepDone(c, *add); e) return e;
  // Every token of the table from the (window + 1)-th newest down.
  auto forget = c.stmt(
      "DELETE FROM insert_tokens WHERE tbl = ?1 AND seq <= (SELECT seq FROM insert_tokens "
      "WHERE tbl = ?1 ORDER BY seq DESC LIMIT 1 OFFSET ?2)");
  if (!forget) return forget.error();
  bindText(*forget, 1, table);
  // With 1000 tokens or fewer the subselect is NULL and nothing is deleted; the 1001st makes it
  // find the oldest, which goes.
  sqlite3_bind_int64(*forget, 2, kDedupWindow);
  return stepDone(c, *forget);
}

}  // namespace vantrel::store
