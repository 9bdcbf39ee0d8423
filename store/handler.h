// The request handler of the store server, apart from HTTP: one request
// (method, query keys, user and key headers, body) in, one answer out, as a
// ClickHouse server set up with vantrel's databases, tables and users would
// answer it.
//
// In order: the user logs in; the query keys and settings are read; the
// statement is recognised (never run as SQL text); its database and table
// must exist; the user must hold the right; a GET may only read; the
// placeholders are bound from the parameters; then the statement runs on
// the SQLite file with those values bound. The body is read only past the
// login: at once when it is the statement itself (no query key), otherwise
// once an insert has passed every check (see body.h). An insert whose
// insert_deduplication_token the table saw among its last 1000 inserts is
// answered as done and keeps nothing (see dedup.h). Every refusal is an error status
// and a ClickHouse exception text, and a refused insert keeps nothing.
//
// Threads: Serve may be called from any number of threads at once.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/body.h"
#include "store/db.h"
#include "store/ingest.h"
#include "store/users.h"
#include "tressle/logger.h"

namespace vantrel::store {

struct Request {
  std::string method = "POST";
  std::vector<std::pair<std::string, std::string>> query;  // decoded keys and values
  std::optional<std::string> user;                          // X-ClickHouse-User
  std::string key;                                          // X-ClickHouse-Key
  Body body;  // read by the handler, after the login
};

struct Answer {
  int status = 200;
  std::string body;
  std::string contentType = "text/plain; charset=UTF-8";
  int code = 0;  // the exception code of a refusal
};

class Handler {
 public:
  Handler(Database& db, Users users) : db_(db), users_(std::move(users)) {}
  Answer Serve(Request r) const;

 private:
  Answered<std::string> run(Request& r, std::string& userName) const;

  Database& db_;
  const Users users_;
  mutable IngestLane logLane_;  // where log rows are read and written
};

}  // namespace vantrel::store
