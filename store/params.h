// The query keys of a request: the database, the statement, the format
// settings and the bound parameters, read as a ClickHouse server reads them.
//
// Parameter values arrive in ClickHouse's escaped text form (a backslash
// escapes the next character; \t, \n, \r, \0, \b, \f, \a, \v and \xHH name
// bytes) and are read by the type of their placeholder.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "store/refusal.h"
#include "store/statement.h"

namespace vantrel::store {

enum class TimeInput { Basic, BestEffort };
enum class TimeOutput { Simple, Iso };

// Output and input settings in force for one request.
struct Settings {
  TimeInput timeIn = TimeInput::Basic;
  TimeOutput timeOut = TimeOutput::Simple;
  bool quote64 = false;  // output_format_json_quote_64bit_integers
};

struct QueryKeys {
  std::string database = "default";
  std::optional<std::string> query;
  std::map<std::string, std::string> params;  // name (without "param_") to raw value
  std::string dedupToken;                     // insert_deduplication_token; empty: none
};

// Reads the query keys; the settings keys update `settings` (which holds the
// user's defaults). Unknown keys and unknown setting values are refused.
// The asynchronous insert settings (async_insert, wait_for_async_insert,
// async_insert_deduplicate) are read as Bool and change nothing: every
// insert is stored, and deduplicated by its token, before the answer.
Answered<QueryKeys> ReadQueryKeys(const std::vector<std::pair<std::string, std::string>>& keys,
                                  Settings& settings);

// A bound parameter value.
using Bound = std::variant<std::string, int64_t>;

// The values of the statement's placeholders, in slot order: texts for
// String, numbers for UInt32 and Int64. UNKNOWN_QUERY_PARAMETER for a missing
// one, BAD_QUERY_PARAMETER for one that cannot be read.
Answered<std::vector<Bound>> BindParams(const std::vector<Placeholder>& slots,
                                        const std::map<std::string, std::string>& params);

// ClickHouse's escaped text form to bytes; false on a lone trailing
// backslash or a bad \x escape.
bool Unescape(std::string_view raw, std::string& out);

}  // namespace vantrel::store
