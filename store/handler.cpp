/*
 * Turns one request into one answer: run does the work and returns either the output text or a
 * Refusal, and Serve makes the Answer from it and writes one log line. The checks in run go from
 * login to bound parameters, and each returns at once, so the first fault is the one the client
 * hears of. Past them, a switch on the statement's kind calls the database with the bound values
 * and writes the rows it gets with the request's settings. Log inserts alone go through the shared
 * lane.
 */
#include "store/handler.h"

#include <chrono>

#include "store/output.h"
#include "store/statement.h"

namespace vantrel::store {
namespace {

// The databases and tables the server holds.
bool databaseKnown(std::string_view db) { return db == "vantrel" || db == "logs"; }
bool tableKnown(std::string_view db, std::string_view table) {
  return (db == "vantrel" && (table == "jobs" || table == "runs")) || (db == "logs" && table == "vantrel");
}

// The database is tested first, so a wrong database is reported as such even when the table is
// unknown too.
Answered<void> tableExists(std::string_view db, std::string_view table) {
  if (!databaseKnown(db)) return Refuse(kUnknownDatabase, "Database {} does not exist", db);
  if (!tableKnown(db, table)) return Refuse(kUnknownTable, "Table {}.{} does not exist", db, table);
  return {};
}

std::unexpected<Refusal> storeFailed(const corvane::Error& e) {
  return Refuse(kUnexpectedError, "The store could not run the statement: {}", e.text());
}

// std::get throws if the value holds the other type, so a case below must ask for the type its
// slot was bound as.
const std::string& text(const Bound& b) { return std::get<std::string>(b); }
int64_t number(const Bound& b) { return std::get<int64_t>(b); }

}  // namespace

// userName changes only once the login has succeeded; until then it keeps what the caller put
// there.
Answered<std::string> Handler::run(Request& r, std::string& userName) const {
  auto user = users_.Login(r.user, r.key);
  if (!user) return std::unexpected(user.error());
  const User& u = **user;
  userName = u.name;

  // A copy, so that what the query keys change holds for this request and not for the user's later
  // ones.
  Settings settings = u.defaults;
  auto keys = ReadQueryKeys(r.query, settings);
  if (!keys) return std::unexpected(keys.error());

  // Without a query key the body is the statement, as for ClickHouse.
  std::string sql;
  if (keys->query) {
    sql = *keys->query;
  } else {
    auto text = r.body.Read();
    if (!text) return std::unexpected(text.error());
    sql = std::move(*text);
  }

  auto st = Recognise(sql);
  if (!st) {
    // A statement that is not served may still name a table that does not
    // exist; that is the fault to report first.
    std::string named = NamedTable(sql);
    if (!named.empty()) {
      std::string db = keys->database;
      // The name's own database wins over the one in the query keys: "system.users" is looked up
      // as table users in system, and "jobs" in keys->database. db is taken before named is cut,
      // as both come from the same string.
      if (const size_t dot = named.find('.'); dot != std::string::npos) {
        db = named.substr(0, dot);
        named = named.substr(dot + 1);
      }
      if (auto e = tableExists(db, named); !e) return std::unexpected(e.error());
    }
    return std::unexpected(st.error());
  }
  const std::string& db = keys->database;
  if (auto e = tableExists(db, st->table); !e) return std::unexpected(e.error());
  // The table check above also passes vantrel.jobs and vantrel.runs, so both names are compared
  // here.
  if (st->kind == Kind::LogSearch && !(db == "logs" && st->table == "vantrel")) {
    return Refuse(kNotImplemented, "The log search is served on logs.vantrel only");
  }

  // Kinds other than the insert and the job delete count as reads.
  const Action action = st->kind == Kind::Insert      ? Action::Insert
                        : st->kind == Kind::JobDelete ? Action::Delete
                                                      : Action::Select;
  // The right is checked before the method, so a user without it is told so even on a GET.
  if (auto e = Users::Check(u, db, st->table, action); !e) return std::unexpected(e.error());
  if (st->write && r.method == "GET") {
    return Refuse(kReadonly,
                  "Cannot execute query in readonly mode. For queries over HTTP, method GET implies "
                  "readonly. You should use method POST for modifying queries");
  }

  // Binding comes before an insert's body is read, so a bad parameter is refused without pulling
  // the rows. The cases below index v in the order of the statement's slots.
  auto vals = BindParams(st->slots, keys->params);
  if (!vals) return std::unexpected(vals.error());
  const auto& v = *vals;

  std::string out;
  switch (st->kind) {
    case Kind::Insert: {
      // Read only now that the insert has passed every check; a statement
      // that came as the body leaves no rows to read.
      std::string data;
      if (keys->query) {
        auto read = r.body.Read();
        if (!read) return std::unexpected(read.error());
        data = std::move(*read);
      }
      const std::string_view body = data;
      corvane::Error e;
      if (st->table == "jobs") {
        // The whole body is parsed before the database is called, so a fault in the last row still
        // leaves nothing of the earlier ones.
        auto rows = ParseJobRows(body, settings.timeIn);
        if (!rows) return std::unexpected(rows.error());
        e = db_.InsertJobs(*rows);
      } else if (st->table == "runs") {
        auto rows = ParseRunRows(body, settings.timeIn);
        if (!rows) return std::unexpected(rows.error());
        e = db_.InsertRuns(*rows);
      } else {
        // The work returns nothing, so its outcome comes back through refused and e. Capturing by
        // reference holds because Run returns only once the work has run.
        std::optional<Refusal> refused;
        logLane_.Run([&] {
          auto rows = ParseLogRows(body, settings.timeIn);
          if (!rows) {
            refused = rows.error();
            return;
          }
          e = db_.InsertLogs(*rows, keys->dedupToken);
        });
        if (refused) return std::unexpected(std::move(*refused));
      }
      if (e) return storeFailed(e);
      return out;
    }
    case Kind::JobDelete: {
      if (auto e = db_.DeleteJob(text(v[0]), text(v[1])); e) return storeFailed(e);
      return out;
    }
    case Kind::JobsAll:
    case Kind::JobOne: {
      std::optional<std::string> path;
      // JobsAll has no second slot; path stays unset for it and v[1] is not touched.
      if (st->kind == Kind::JobOne) path = text(v[1]);
      auto rows = db_.Jobs(text(v[0]), path);
      if (!rows) return storeFailed(rows.error());
      WriteJobs(out, *rows, settings);
      return out;
    }
    case Kind::RunsOfPath: {
      auto rows = db_.Runs(text(v[0]), text(v[1]), number(v[2]));
      if (!rows) return storeFailed(rows.error());
      WriteRuns(out, *rows, settings);
      return out;
    }
    case Kind::RunsUnfinished: {
      auto rows = db_.RunsInStates(text(v[0]), text(v[1]), text(v[2]));
      if (!rows) return storeFailed(rows.error());
      WriteRuns(out, *rows, settings);
      return out;
    }
    case Kind::LogSearch: {
      LogQuery q;
      // k walks the slots in the order of the placeholders, so these lines must keep that order.
      // With a directory, a text and no other filter, the directory is v[0], the text v[1] to v[3]
      // and the limit v[4].
      size_t k = 0;
      if (st->logHost) q.host = text(v[k++]);
      if (st->logDir) q.dir = text(v[k++]);
      if (st->logRun) q.run = text(v[k++]);
      if (st->logBefore) q.before = number(v[k++]);
      if (st->logAfter) q.after = number(v[k++]);
      for (int l = 0; l < st->logLevels; ++l) q.levels.push_back(text(v[k++]));
      if (st->logText) {
        q.text = text(v[k]);
        k += 3;  // the same text, bound to the message, the path and the error
      }
      q.ascending = st->logAscending;
      q.limit = number(v[k]);
      auto rows = db_.Logs(q);
      if (!rows) return storeFailed(rows.error());
      WriteLogs(out, *rows, settings);
      return out;
    }
  }
  // Each case returns, so only a kind the switch does not list gets here.
  return Refuse(kNotImplemented, "statement not served");
}

Answer Handler::Serve(Request r) const {
  const auto start = std::chrono::steady_clock::now();
  // The name the client sent, or "default", so that a refused login is logged under it.
  std::string userName = r.user.value_or("default");
  auto res = run(r, userName);
  auto log = tressle::With(tressle::Str("scope", "storeServe"), tressle::Str("user", userName));
  Answer a;
  if (res) {
    a.body = std::move(*res);
    a.contentType = "application/x-ndjson; charset=UTF-8";
    log.Debug("statement ran", tressle::Int("bytes_in", int64_t(r.body.size())),
              tressle::Int("bytes_out", int64_t(a.body.size())),
              tressle::Secs("took_seconds", std::chrono::duration_cast<corvane::Duration>(std::chrono::steady_clock::now() - start)));
    return a;
  }
  const Refusal& f = res.error();
  a.status = f.Status();
  a.code = f.code;
  a.body = f.Body();
  // A refused login is a warning and a failing store an error; other refusals are the client's to
  // mend and stay at debug level.
  if (f.code == kAuthenticationFailed) {
    log.Warn("login refused", tressle::Int("code", f.code),
             tressle::Str("guidance",
                          "the request is refused; give the client the password that this server "
                          "reads from its environment or .env file for that user"));
  } else if (f.code == kUnexpectedError) {
    log.Error("statement failed", tressle::Int("code", f.code), tressle::Str("err", f.message),
              tressle::Str("guidance",
                           "nothing of the statement was kept; check the data directory's disk "
                           "space and rights, the client may send it again"));
  } else {
    log.Debug("statement refused", tressle::Int("code", f.code), tressle::Str("err", f.message));
  }
  return a;
}

}  // namespace vantrel::store
