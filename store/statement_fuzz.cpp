// Fuzz target for the statement reader and the query keys: the first line
// is a statement, every further line "key=value" one query key.
//
// Checks, beyond the absence of crashes and sanitizer reports:
// - a recognised statement has the placeholders, in number and type, that
//   the handler reads for its kind (it takes their values by type, and a
//   wrong one would throw there), and is a write exactly when it inserts or
//   deletes;
// - white space added beside white space changes nothing recognised;
// - bound values match their placeholders' types, a UInt32 within 32 bits;
// - every refusal carries a code its reader answers with.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/params.h"
#include "store/statement.h"

namespace {

using namespace vantrel::store;

std::vector<std::string> expectedTypes(const Statement& st) {
  switch (st.kind) {
    case Kind::Insert: return {};
    case Kind::JobsAll: return {"String"};
    case Kind::JobOne:
    case Kind::JobDelete: return {"String", "String"};
    case Kind::RunsOfPath: return {"String", "String", "UInt32"};
    case Kind::RunsUnfinished: return {"String", "String", "String"};
    case Kind::LogSearch: {
      std::vector<std::string> t;
      if (st.logHost) t.emplace_back("String");
      if (st.logDir) t.emplace_back("String");
      if (st.logRun) t.emplace_back("String");
      if (st.logBefore) t.emplace_back("Int64");
      if (st.logAfter) t.emplace_back("Int64");
      for (int k = 0; k < st.logLevels; ++k) t.emplace_back("String");
      if (st.logText) t.insert(t.end(), 3, "String");
      t.emplace_back("UInt32");
      return t;
    }
  }
  abort();
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string widened(std::string_view sql) {
  std::string out;
  for (char c : sql) {
    out.push_back(c);
    if (isSpace(c)) out.push_back(' ');
  }
  return out;
}

void checkCode(const Refusal& f, std::initializer_list<int> codes) {
  for (int c : codes) {
    if (f.code == c) return;
  }
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view sql = in.substr(0, nl);
  std::vector<std::pair<std::string, std::string>> keys;
  for (std::string_view rest = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
       !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t eq = line.find('=');
    keys.emplace_back(std::string(line.substr(0, eq)),
                      eq == std::string_view::npos ? std::string() : std::string(line.substr(eq + 1)));
  }

  (void)NamedTable(sql);
  auto st = Recognise(sql);
  auto again = Recognise(widened(sql));
  if (st.has_value() != again.has_value()) abort();
  if (!st) {
    checkCode(st.error(), {kSyntaxError, kNotImplemented});
    if (again.error().code != st.error().code) abort();
    return 0;
  }
  if (again->kind != st->kind || again->table != st->table || again->slots.size() != st->slots.size()) {
    abort();
  }
  const std::vector<std::string> types = expectedTypes(*st);
  if (st->slots.size() != types.size()) abort();
  for (size_t i = 0; i < types.size(); ++i) {
    if (st->slots[i].type != types[i] || st->slots[i].name != again->slots[i].name) abort();
  }
  if (st->write != (st->kind == Kind::Insert || st->kind == Kind::JobDelete)) abort();

  Settings settings;
  auto q = ReadQueryKeys(keys, settings);
  if (!q) {
    checkCode(q.error(), {kBadArguments, kCannotParseText, kUnknownSetting});
    return 0;
  }
  auto bound = BindParams(st->slots, q->params);
  if (!bound) {
    checkCode(bound.error(), {kUnknownQueryParameter, kBadQueryParameter});
    return 0;
  }
  if (bound->size() != types.size()) abort();
  for (size_t i = 0; i < types.size(); ++i) {
    const Bound& b = (*bound)[i];
    if ((types[i] == "String") != std::holds_alternative<std::string>(b)) abort();
    if (types[i] == "UInt32" && (std::get<int64_t>(b) < 0 || std::get<int64_t>(b) > 0xFFFFFFFFLL)) abort();
  }
  return 0;
}
