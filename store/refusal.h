// Refusals as a ClickHouse server gives them: an error code, an HTTP status
// chosen by the code, and the body "Code: N. DB::Exception: <message>.
// (<NAME>) (version ...)" followed by a line feed.
//
// Plain values; any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vantrel::store {

// The error codes this server answers with (ClickHouse's own numbers).
enum Code : int {
  kCannotParseText = 6,
  kCannotParseInputAssertionFailed = 27,
  kBadArguments = 36,
  kCannotParseDateTime = 41,
  kNotImplemented = 48,
  kTypeMismatch = 53,
  kUnknownTable = 60,
  kSyntaxError = 62,
  kUnknownDatabase = 81,
  kUnknownSetting = 115,
  kIncorrectData = 117,
  kReadonly = 164,
  kZlibInflateFailed = 354,
  kDecimalOverflow = 407,
  kUnknownQueryParameter = 456,
  kBadQueryParameter = 457,
  kAccessDenied = 497,
  kAuthenticationFailed = 516,
  kUnexpectedError = 1001,
};

struct Refusal {
  int code = kUnexpectedError;
  std::string message;  // without the trailing period and code name
  int status = 0;       // the HTTP status where it is not the code's (413 for a body too large)

  // The code's upper-case name ("UNKNOWN_TABLE").
  std::string_view Name() const;
  // The HTTP status of the answer.
  int Status() const;
  // The answer's body, line feed included.
  std::string Body() const;
};

template <class T>
using Answered = std::expected<T, Refusal>;

template <class... A>
std::unexpected<Refusal> Refuse(int code, fmt::format_string<A...> f, A&&... args) {
  return std::unexpected<Refusal>(Refusal{code, fmt::format(f, std::forward<A>(args)...)});
}

}  // namespace vantrel::store
