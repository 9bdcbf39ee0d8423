// The SQLite connection of the store's database (db.cpp) and of the
// pieces that write inside its transactions (dedup.cpp).
//
// Threads: a connection is used by one thread at a time.
#pragma once

#include <sqlite3.h>

#include <map>
#include <string>
#include <string_view>

#include "corvane/error.h"

namespace vantrel::store {

inline corvane::Error sqlError(sqlite3* db, std::string_view what) {
  return corvane::Error::Format("{}: {}", what, db ? sqlite3_errmsg(db) : "out of memory");
}

// One SQLite connection and its prepared statements, used by one thread at a
// time.
struct Conn {
  sqlite3* db = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts;

  ~Conn() {
    for (auto& [k, s] : stmts) sqlite3_finalize(s);
    if (db) sqlite3_close(db);
  }
  corvane::Error exec(const char* sql) {
    char* msg = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
      auto e = corvane::Error::Format("sqlite: {}", msg ? msg : "unknown error");
      sqlite3_free(msg);
      return e;
    }
    return {};
  }
  // The first column of the first row that `sql` answers, as text.
  corvane::Result<std::string> text(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) {
      return corvane::Fail(sqlError(db, "prepare"));
    }
    std::string out;
    const int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      if (p) out.assign(p, size_t(sqlite3_column_bytes(s, 0)));
    }
    auto e = rc == SQLITE_ROW || rc == SQLITE_DONE ? corvane::Error() : sqlError(db, "read");
    sqlite3_finalize(s);
    if (e) return corvane::Fail(e);
    return out;
  }
  // The prepared statement of `sql`, reset and unbound.
  corvane::Result<sqlite3_stmt*> stmt(const std::string& sql) {
    auto it = stmts.find(sql);
    if (it != stmts.end()) {
      sqlite3_reset(it->second);
      sqlite3_clear_bindings(it->second);
      return it->second;
    }
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v3(db, sql.c_str(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &s, nullptr) !=
        SQLITE_OK) {
      return corvane::Fail(sqlError(db, "prepare"));
    }
    stmts.emplace(sql, s);
    return s;
  }
};

inline void bindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), int(v.size()), SQLITE_STATIC);
}

// Runs `s` to its end, expecting no rows.
inline corvane::Error stepDone(Conn& c, sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  sqlite3_reset(s);
  if (rc != SQLITE_DONE) return sqlError(c.db, "write");
  return {};
}

}  // namespace vantrel::store
