/*
 * Turns statement text into a Statement by comparing tokens; no syntax tree is built. Recognise
 * cuts the text with tokenize, then walks the tokens with a Matcher, first against the fixed
 * shapes and then through logSearch, whose optional pieces are taken one after another. The shapes
 * go through tokenize too, so both sides are cut alike. The Matcher gathers table name and
 * placeholders, which Recognise moves into the result only after a full match. NamedTable works
 * separately on the same kind of tokens.
 */
#include "store/statement.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "corvane/strconv.h"

namespace vantrel::store {
namespace {

struct Token {
  enum class T { Word, Param, Punct } t = T::Word;
  std::string text;  // word or punctuation; for Param the name
  std::string type;  // Param only
};

// Dots and colons count as word characters, so a column path such as attrs.dir.:String stays one
// token and is compared whole. The cast keeps a negative char out of isalnum, where it would be
// undefined.
bool wordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == ':';
}

// Cuts `sql` into tokens; nullopt when it holds a character that none of the
// served statements holds (quotes, comments, operators other than =, < and >).
std::optional<std::vector<Token>> tokenize(std::string_view sql) {
  std::vector<Token> out;
  size_t p = 0;
  while (p < sql.size()) {
    const char c = sql[p];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++p;
    } else if (wordChar(c)) {
      const size_t s = p;
      while (p < sql.size() && wordChar(sql[p])) ++p;
      out.push_back({Token::T::Word, std::string(sql.substr(s, p - s)), {}});
    } else if (c == '{') {
      const size_t close = sql.find('}', p);
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view inner = sql.substr(p + 1, close - p - 1);
      // The first colon splits name from type; a second one lands in the type and is refused by
      // the character check below, as in {a:b:c}.
      const size_t colon = inner.find(':');
      if (colon == std::string_view::npos) return std::nullopt;
      Token t{Token::T::Param, std::string(corvane::TrimSpace(inner.substr(0, colon))),
              std::string(corvane::TrimSpace(inner.substr(colon + 1)))};
      if (t.text.empty() || t.type.empty()) return std::nullopt;
      for (char ch : t.text + t.type) {
        if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '_')) return std::nullopt;
      }
      out.push_back(std::move(t));
      p = close + 1;
    } else if (c == '(' || c == ')' || c == ',' || c == '=' || c == '<' || c == '>' || c == '*') {
      // "<=" and the like are two tokens here and so match no shape.
      out.push_back({Token::T::Punct, std::string(1, c), {}});
      ++p;
    } else if (c == ';' && sql.find_first_not_of(" \t\r\n", p + 1) == std::string_view::npos) {
      break;  // one trailing semicolon
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Decides by spelling whether a shape word is matched in any case. FORMAT qualifies, while
// JSONEachRow and ts hold lower-case letters and must match exactly.
bool isKeyword(std::string_view w) {
  return !w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || c == '_';
  });
}

// Walks the tokens of one statement against shape pieces.
class Matcher {
 public:
  explicit Matcher(const std::vector<Token>& toks) : toks_(toks) {}

  // Matches `shape`, a text of the same token syntax in which a placeholder
  // "{:Type}" takes any name of that type (recorded in `slots`), "<T>" takes
  // the table name, an upper-case word is a keyword and any other word is
  // matched exactly.
  bool take(std::string_view shape) {
    const auto st = shapeTokens(shape);
    // Progress is kept in locals and written back only after the whole piece fits. logSearch
    // relies on this: a failed try at an optional piece leaves position, slots and table as they
    // were, so the next piece starts from the same token.
    size_t p = pos_;
    std::vector<Placeholder> slots;
    std::string table = table_;
    for (const Token& want : st) {
      if (p >= toks_.size()) return false;
      const Token& got = toks_[p++];
      if (want.t == Token::T::Param) {
        if (got.t != Token::T::Param || got.type != want.type) return false;
        slots.push_back({got.text, got.type});
      } else if (want.t == Token::T::Word && want.text == "T_") {
        // T_ is what shapeTokens makes of <T>. This case has to come before the keyword one, since
        // T_ would also pass isKeyword. A dotted name such as logs.other is one word token and is
        // turned down here.
        if (got.t != Token::T::Word || got.text.find_first_of(".:") != std::string::npos) return false;
        table = got.text;
      } else if (got.t != want.t) {
        return false;
      } else if (want.t == Token::T::Word && isKeyword(want.text)) {
        if (!corvane::EqualFold(got.text, want.text)) return false;
      } else if (got.text != want.text) {
        return false;
      }
    }
    pos_ = p;
    table_ = std::move(table);
    for (auto& s : slots) slots_.push_back(std::move(s));
    return true;
  }
  // take accepts a matching prefix, so a caller needs this check as well to refuse leftover
  // tokens.
  bool atEnd() const { return pos_ == toks_.size(); }
  size_t pos() const { return pos_; }
  // Needed between shapes because a take that succeeded may still have failed atEnd, leaving its
  // position and slots behind.
  void reset() {
    pos_ = 0;
    slots_.clear();
    table_.clear();
  }
  std::vector<Placeholder>& slots() { return slots_; }
  std::string& table() { return table_; }

 private:
  static std::vector<Token> shapeTokens(std::string_view shape) {
    // Shapes are constants of this file: the placeholder form "{:Type}" is
    // rewritten to "{_:Type}" so that the tokenizer reads it.
    std::string s;
    for (size_t k = 0; k < shape.size(); ++k) {
      if (shape.substr(k, 2) == "{:") {
        s += "{_:";
        ++k;
      } else if (shape.substr(k, 3) == "<T>") {
        s += "T_";
        k += 2;
      } else {
        s.push_back(shape[k]);
      }
    }
    // Dereferenced unchecked, so each shape text must consist of tokens that tokenize accepts; a
    // quoted literal in a new shape would yield an empty optional here.
    return *tokenize(s);
  }

  const std::vector<Token>& toks_;
  size_t pos_ = 0;
  std::vector<Placeholder> slots_;
  std::string table_;
};

struct Shape {
  Kind kind;
  std::string_view table;  // the one table the shape is served for
  bool write;
  std::string_view text;
};

// The fixed statements. Selects carry the output format the daemon appends.
constexpr Shape kShapes[] = {
    {Kind::Insert, "", true, "INSERT INTO <T> FORMAT JSONEachRow"},
    {Kind::JobsAll, "jobs", false,
     "SELECT * FROM <T> FINAL WHERE host = {:String} ORDER BY path FORMAT JSONEachRow"},
    {Kind::JobOne, "jobs", false,
     "SELECT * FROM <T> FINAL WHERE host = {:String} AND path = {:String} FORMAT JSONEachRow"},
    {Kind::JobDelete, "jobs", true, "DELETE FROM <T> WHERE host = {:String} AND path = {:String}"},
    {Kind::RunsOfPath, "runs", false,
     "SELECT * FROM <T> FINAL WHERE host = {:String} AND path = {:String} "
     "ORDER BY queued DESC LIMIT {:UInt32} FORMAT JSONEachRow"},
    {Kind::RunsUnfinished, "runs", false,
     "SELECT * FROM <T> FINAL WHERE host = {:String} AND state IN ({:String}, {:String}) "
     "FORMAT JSONEachRow"},
};

// Takes the statement piece by piece in one fixed order, setting a flag for each optional piece
// found. On false, st and m may be half filled and the caller must drop them.
bool logSearch(Matcher& m, Statement& st) {
  if (!m.take("SELECT toUnixTimestamp64Micro(ts) AS _timestamp, level, log, scope, attrs "
              "FROM <T> WHERE")) {
    return false;
  }
  st.logHost = m.take("host = {:String} AND");
  if (m.take("attrs.dir IS NULL")) {
    st.logDir = false;
  } else if (m.take("attrs.dir.:String = {:String}")) {
    st.logDir = true;
  } else {
    return false;
  }
  st.logRun = m.take("AND attrs.run.:String = {:String}");
  st.logBefore = m.take("AND ts < fromUnixTimestamp64Micro({:Int64})");
  st.logAfter = m.take("AND ts > fromUnixTimestamp64Micro({:Int64})");
  if (m.take("AND level IN ({:String}")) {
    // Each further name adds one: a list of three gives logLevels 3 and three slots. Once the
    // opening has matched there is no way back, so an unclosed list refuses the statement.
    st.logLevels = 1;
    while (m.take(", {:String}")) ++st.logLevels;
    if (!m.take(")")) return false;
  }
  st.logText = m.take(
      "AND (positionCaseInsensitiveUTF8(log, {:String}) > 0"
      " OR positionCaseInsensitiveUTF8(attrs.path.:String, {:String}) > 0"
      " OR positionCaseInsensitiveUTF8(attrs.err.:String, {:String}) > 0)");
  if (st.logText) {
    // One text for the three columns: the server binds it once.
    const auto& s = m.slots();
    // At least three slots exist here, because the text piece just matched recorded three, so the
    // indexing stays in range.
    const size_t n = s.size();
    if (s[n - 1].name != s[n - 2].name || s[n - 2].name != s[n - 3].name) return false;
  }
  if (m.take("ORDER BY ts ASC")) {
    st.logAscending = true;
  } else if (!m.take("ORDER BY ts DESC")) {
    return false;
  }
  // LIMIT is mandatory and comes last, which makes the limit the final slot of a log search.
  return m.take("LIMIT {:UInt32} FORMAT JSONEachRow") && m.atEnd();
}

}  // namespace

Answered<Statement> Recognise(std::string_view sql) {
  const auto toks = tokenize(sql);
  if (!toks) {
    return Refuse(kSyntaxError,
                  "Syntax error: this server runs only the statements of vantrel, and this one holds "
                  "text none of them holds (quotes, comments or operators)");
  }
  if (toks->empty()) return Refuse(kSyntaxError, "Empty query");
  Matcher m(*toks);
  for (const Shape& s : kShapes) {
    m.reset();
    if (m.take(s.text) && m.atEnd()) {
      // The texts of the shapes all differ, so no later one could match after a wrong table.
      // DELETE FROM runs with host and path ends here, fails logSearch too, and gets
      // kNotImplemented.
      if (!s.table.empty() && m.table() != s.table) break;
      Statement st;
      st.kind = s.kind;
      st.write = s.write;
      st.table = std::move(m.table());
      st.slots = std::move(m.slots());
      return st;
    }
  }
  m.reset();
  Statement st;
  if (logSearch(m, st)) {
    st.kind = Kind::LogSearch;
    st.table = std::move(m.table());
    st.slots = std::move(m.slots());
    return st;
  }
  return Refuse(kNotImplemented,
                "This server runs only the statements of vantrel (its inserts, the selects of jobs, "
                "runs and the log search, and the delete of a job); this statement is none of them");
}

std::string NamedTable(std::string_view sql) {
  const auto toks = tokenize(sql);
  if (!toks) return "";
  for (size_t k = 0; k + 1 < toks->size(); ++k) {
    const Token& t = (*toks)[k];
    if (t.t == Token::T::Word && (corvane::EqualFold(t.text, "FROM") || corvane::EqualFold(t.text, "INTO"))) {
      const Token& n = (*toks)[k + 1];
      // When something else follows, such as a bracket, the search goes on: FROM (SELECT * FROM
      // jobs) gives jobs.
      if (n.t == Token::T::Word) return n.text;
    }
  }
  return "";
}

}  // namespace vantrel::store
