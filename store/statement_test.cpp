/*
 * Checks which statements Recognise accepts, what it reports about them and which code it refuses
 * others with, plus the table name NamedTable picks out. Two of the Recognise tests concentrate on
 * the log search, whose optional pieces allow many combinations. Statements are literal text, and
 * a result is read only after an assertion that it holds a value or an error.
 */
#include "store/statement.h"

#include <gtest/gtest.h>

namespace vantrel::store {
namespace {

// A refused row gives only the text and the code; kind and table keep defaults that the loop does
// not compare for it.
struct Case {
  const char* sql;
  int code;  // 0: recognised
  Kind kind = Kind::Insert;
  const char* table = "";
};

// Refusals fall in two groups. Text that cannot be cut into tokens, such as a quote, a -- or more
// text after a semicolon, gives kSyntaxError, as does blank text. DROP TABLE jobs does cut into
// tokens but fits no shape, so it gives kNotImplemented.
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
      // A fatal assertion, because the lines after it dereference st. The message is streamed only
      // on failure, when there is an error to read.
      ASSERT_TRUE(st.has_value()) << st.error().message;
      EXPECT_EQ(st->kind, c.kind);
      EXPECT_EQ(st->table, c.table);
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().code, c.code);
    }
  }
}

// Slots must follow the order of the pieces: dir, run, before and limit take indexes 0 to 3. The
// second statement swaps run and before; once the time bound is taken, the leftover run condition
// stands where ORDER BY is due and the match fails.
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

// Puts different middles between a fixed head and tail. The head brings the host slot and the tail
// the limit slot, so a middle without placeholders gives 2 slots.
TEST(Recognise, LogSearchOfOneHostWithItsFilters) {
  const std::string head =
      "SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs FROM vantrel WHERE "
      "host = {host:String} AND attrs.dir IS NULL";
  const std::string text =
      " AND (positionCaseInsensitiveUTF8(log, {text:String}) > 0"
      " OR positionCaseInsensitiveUTF8(attrs.path.:String, {text:String}) > 0"
      " OR positionCaseInsensitiveUTF8(attrs.err.:String, {text:String}) > 0)";
  const std::string tail = " LIMIT {limit:UInt32} FORMAT JSONEachRow";
  struct {
    std::string middle;
    bool ok;
    int levels;
    bool after, text, ascending;
    // Host, three levels, the text three times and limit make the 8 of the longest row: a repeated
    // placeholder name still takes a slot each time.
    size_t slots;
  } cases[] = {
      {" ORDER BY ts DESC", true, 0, false, false, false, 2},
      {" AND ts > fromUnixTimestamp64Micro({after:Int64}) ORDER BY ts ASC", true, 0, true, false, true, 3},
      {" AND level IN ({level1:String}) ORDER BY ts DESC", true, 1, false, false, false, 3},
      {" AND level IN ({level1:String}, {level2:String}, {level3:String})" + text + " ORDER BY ts ASC", true, 3,
       false, true, true, 8},
      // A level list left open, a text test of two columns only, an order
      // by something else, a comparison the other way round.
      {" AND level IN ({level1:String} ORDER BY ts DESC", false},
      {" AND (positionCaseInsensitiveUTF8(log, {text:String}) > 0"
       " OR positionCaseInsensitiveUTF8(attrs.path.:String, {text:String}) > 0) ORDER BY ts DESC",
       false},
      {" ORDER BY level DESC", false},
      {" AND ts >= fromUnixTimestamp64Micro({after:Int64}) ORDER BY ts ASC", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.middle);
    // Each middle starts with a blank, without which NULL and the next word would run together
    // into one token.
    auto st = Recognise(head + c.middle + tail);
    if (!c.ok) {
      EXPECT_FALSE(st.has_value());
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().message;
    EXPECT_TRUE(st->logHost);
    EXPECT_EQ(st->logLevels, c.levels);
    EXPECT_EQ(st->logAfter, c.after);
    EXPECT_EQ(st->logText, c.text);
    EXPECT_EQ(st->logAscending, c.ascending);
    EXPECT_EQ(st->slots.size(), c.slots);
    // host and limit stay at the two ends whatever optional pieces lie between them.
    EXPECT_EQ(st->slots.front().name, "host");
    EXPECT_EQ(st->slots.back().name, "limit");
  }
}

// The name comes back as written, known or not: jobz is returned, and logs.other keeps its dot
// although Recognise takes no dotted table. Without FROM or INTO the answer is empty.
TEST(NamedTable, FindsTheTableOfAStatementNotServed) {
  EXPECT_EQ(NamedTable("SELECT * FROM jobz FINAL"), "jobz");
  EXPECT_EQ(NamedTable("insert into logs.other format CSV"), "logs.other");
  EXPECT_EQ(NamedTable("SELECT 1"), "");
}

}  // namespace
}  // namespace vantrel::store
