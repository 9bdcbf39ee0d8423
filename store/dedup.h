// The insert deduplication of a ClickHouse table with a non-replicated
// deduplication window: an insert carrying a token already seen on the same
// table, among the last kDedupWindow tokens that table got, is answered as
// done and keeps nothing, so that a client's retry of an insert that had in
// fact arrived adds no second copy.
//
// The window lives in the database (the table insert_tokens), and a token
// is written in the transaction of the rows it covers: it is there exactly
// when they are, so a store restarted between a committed insert and the
// client's retry still knows it, and a failed insert leaves it free.
//
// Threads: called by the database inside a write transaction on its writer
// connection, under the database's write lock.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/error.h"
#include "store/db_conn.h"

namespace vantrel::store {

inline constexpr int64_t kDedupWindow = 1000;

// Makes the table of the window when the file has none.
corvane::Error dedupSchema(Conn& c);
// Whether `token` is among the last kDedupWindow tokens of `table`.
corvane::Result<bool> dedupSeen(Conn& c, const std::string& table, const std::string& token);
// Records `token` for `table` and forgets that table's tokens older than
// the window.
corvane::Error dedupRecord(Conn& c, const std::string& table, const std::string& token);

}  // namespace vantrel::store
