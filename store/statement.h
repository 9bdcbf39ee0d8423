// Recognising the statements the store server runs.
//
// The server never runs SQL text. A statement is cut into tokens (white
// space and its amount do not matter, keywords are read in any case, names
// exactly) and compared with the fixed shapes of the statements the daemon
// sends; a match gives the statement's kind, the table it names and its
// placeholders `{name:Type}`, whose values arrive separately as query
// parameters and are bound later, never spliced into any text. Anything else
// is refused: a statement that names an unknown table as such, every other
// one as not served.
//
// Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/refusal.h"

namespace vantrel::store {

enum class Kind {
  Insert,            // INSERT INTO <table> FORMAT JSONEachRow
  JobsAll,           // jobs of one host, by path
  JobOne,            // the job of one host and path
  JobDelete,         // DELETE FROM jobs of one host and path
  RunsOfPath,        // runs of one host and path, newest queued first, limited
  RunsUnfinished,    // runs of one host in one of two states
  LogSearch,         // the log search
};

// A placeholder of the statement: its parameter's name and type.
struct Placeholder {
  std::string name;
  std::string type;  // "String", "UInt32" or "Int64"
};

struct Statement {
  Kind kind = Kind::Insert;
  std::string table;  // the table named, without database
  bool write = false;  // an insert or a delete
  // The placeholders in the order of the shape (see the shapes in
  // statement.cpp): host[, path][, limit] | host, state1, state2 |
  // [host][, dir][, run][, before][, after][, level...][, text, text, text], limit.
  std::vector<Placeholder> slots;
  // Log search: a machine, a directory is asked for (else rows without
  // one), a run, time bounds, the level names taken (0 for all), a text the
  // message, path or error holds; oldest first instead of newest.
  bool logHost = false;
  bool logDir = false;
  bool logRun = false;
  bool logBefore = false;
  bool logAfter = false;
  int logLevels = 0;
  bool logText = false;
  bool logAscending = false;
};

// Recognises `sql`. Refusals: SYNTAX_ERROR for an empty statement or one with
// a token the statements never hold; NOT_IMPLEMENTED for any other
// statement that is not one of the shapes. The table is checked later,
// against the database of the request.
Answered<Statement> Recognise(std::string_view sql);

// The table a statement that is not served names after FROM or INTO, or ""
// (to answer UNKNOWN_TABLE before NOT_IMPLEMENTED where the table is the
// fault).
std::string NamedTable(std::string_view sql);

}  // namespace vantrel::store
