#include "store/statement.h"

#include <gtest/gtest.h>

namespace vantrel::store {
namespace {

struct Case {
  const char* sql;
  int code;  // 0: recognised
  Kind kind = Kind::Insert;
  const char* table = "";
};

TEST(Recognise, ServedShapesAndEverythingElse) {
  const Case cases[] = {
      {"INSERT INTO jobs FORMAT JSONEachRow", 0, Kind::Insert, "jobs"},
      {"insert   into vantrel\n format JSONEachRow;", 0, Kind::Insert, "vantrel"},
      {"SELECT * FROM jobs FINAL WHERE host = {host:String} ORDER BY path FORMAT JSONEachRow", 0,
       Kind::JobsAll, "jobs"},
      {"SELECT * FROM jobs FINAL WHERE host={h:String} AND path={p:String} FORMAT JSONEachRow", 0,
       Kind::JobOne, "jobs"},
      {"DELETE FROM jobs WHERE host = {host:String} AND path = {path:String}", 0, Kind::JobDelete,
       "jobs"},
      {"SELECT * FROM runs FINAL WHERE host = {host:String} AND path = {path:String} ORDER BY queued "
       "DESC LIMIT {limit:UInt32} FORMAT JSONEachRow",
       0, Kind::RunsOfPath, "runs"},
      {"SELECT * FROM runs FINAL WHERE host = {host:String} AND state IN ({queued:String},{running:String}) "
       "FORMAT JSONEachRow",
       0, Kind::RunsUnfinished, "runs"},
      {"SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel WHERE "
       "attrs.dir IS NULL ORDER BY ts DESC LIMIT {limit:UInt32} FORMAT JSONEachRow",
       0, Kind::LogSearch, "vantrel"},
      // Wrong placeholder type, a literal in place of a parameter, another
      // column, a second statement, a comment, no output format.
      {"SELECT * FROM jobs FINAL WHERE host = {host:Int64} ORDER BY path FORMAT JSONEachRow", kNotImplemented},
      {"SELECT * FROM jobs FINAL WHERE host = 'x' ORDER BY path FORMAT JSONEachRow", kSyntaxError},
      {"SELECT * FROM jobs FINAL WHERE host = {host:String} ORDER BY enabled FORMAT JSONEachRow",
       kNotImplemented},
      {"DELETE FROM jobs WHERE host = {host:String} AND path = {path:String}; DROP TABLE jobs", kSyntaxError},
      {"DELETE FROM jobs WHERE host = {host:String} -- AND path = {path:String}", kSyntaxError},
      {"SELECT * FROM jobs FINAL WHERE host = {host:String} ORDER BY path", kNotImplemented},
      {"DELETE FROM runs WHERE host = {host:String} AND path = {path:String}", kNotImplemented},
      {"DROP TABLE jobs", kNotImplemented},
      {"INSERT INTO jobs FORMAT CSV", kNotImplemented},
      {"INSERT INTO jobs SELECT * FROM runs", kNotImplemented},
      {"   ", kSyntaxError},
      {"SELECT {x}", kSyntaxError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = Recognise(c.sql);
    if (c.code == 0) {
      ASSERT_TRUE(st.has_value()) << st.error().message;
      EXPECT_EQ(st->kind, c.kind);
      EXPECT_EQ(st->table, c.table);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().code, c.code);
    }
  }
}

TEST(Recognise, LogSearchPiecesAndSlotsInOrder) {
  auto st = Recognise(
      "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel WHERE "
      "attrs.dir.:String = {dir:String} AND attrs.run.:String = {run:String} AND ts < "
      "fromUnixTimestamp64Micro({before:Int64}) ORDER BY ts DESC LIMIT {limit:UInt32} FORMAT JSONEachRow");
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->logDir && st->logRun && st->logBefore);
  ASSERT_EQ(st->slots.size(), 4u);
  EXPECT_EQ(st->slots[0].name, "dir");
  EXPECT_EQ(st->slots[2].type, "Int64");
  EXPECT_EQ(st->slots[3].name, "limit");
  // The pieces come in one order only.
  EXPECT_FALSE(Recognise("SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs "
                         "FROM vantrel WHERE attrs.dir IS NULL AND ts < fromUnixTimestamp64Micro("
                         "{before:Int64}) AND attrs.run.:String = {run:String} ORDER BY ts DESC "
                         "LIMIT {limit:UInt32} FORMAT JSONEachRow")
                   .has_value());
}

TEST(NamedTable, FindsTheTableOfAStatementNotServed) {
  EXPECT_EQ(NamedTable("SELECT * FROM jobz FINAL"), "jobz");
  EXPECT_EQ(NamedTable("insert into logs.other format CSV"), "logs.other");
  EXPECT_EQ(NamedTable("SELECT 1"), "");
}

}  // namespace
}  // namespace vantrel::store
