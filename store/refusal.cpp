/*
 * Turns a refusal's numeric code into the parts of an HTTP answer: one switch gives the name,
 * another the status, and the body joins code, message and name. The methods only read the
 * refusal's own fields, so they may be called in any order.
 */
#include "store/refusal.h"

namespace vantrel::store {

// The view points at a string literal, so it stays valid after the refusal is gone.
std::string_view Refusal::Name() const {
  switch (code) {
    case kCannotParseText: return "CANNOT_PARSE_TEXT";
    case kCannotParseInputAssertionFailed: return "CANNOT_PARSE_INPUT_ASSERTION_FAILED";
    case kBadArguments: return "BAD_ARGUMENTS";
    case kCannotParseDateTime: return "CANNOT_PARSE_DATETIME";
    case kNotImplemented: return "NOT_IMPLEMENTED";
    case kTypeMismatch: return "TYPE_MISMATCH";
    case kUnknownTable: return "UNKNOWN_TABLE";
    case kSyntaxError: return "SYNTAX_ERROR";
    case kUnknownDatabase: return "UNKNOWN_DATABASE";
    case kUnknownSetting: return "UNKNOWN_SETTING";
    case kIncorrectData: return "INCORRECT_DATA";
    case kReadonly: return "READONLY";
    case kZlibInflateFailed: return "ZLIB_INFLATE_FAILED";
    case kDecimalOverflow: return "DECIMAL_OVERFLOW";
    case kUnknownQueryParameter: return "UNKNOWN_QUERY_PARAMETER";
    case kBadQueryParameter: return "BAD_QUERY_PARAMETER";
    case kAccessDenied: return "ACCESS_DENIED";
    case kAuthenticationFailed: return "AUTHENTICATION_FAILED";
    // `code` is a plain int: kUnexpectedError and any number without a case end here.
    default: return "UNEXPECTED_ERROR";
  }
}

int Refusal::Status() const {
  // A status set by the caller wins: kBadArguments with status 413 answers 413, not 400.
  if (status != 0) return status;
  switch (code) {
    case kAuthenticationFailed:
    case kAccessDenied:
    case kReadonly:
      return 403;
    case kUnknownTable:
    case kUnknownDatabase:
      return 404;
    case kNotImplemented:
      return 501;
    case kCannotParseText:
    case kCannotParseInputAssertionFailed:
    case kBadArguments:
    case kCannotParseDateTime:
    case kTypeMismatch:
    case kSyntaxError:
    case kUnknownSetting:
    case kIncorrectData:
    case kDecimalOverflow:
    case kUnknownQueryParameter:
    case kBadQueryParameter:
    // A body cut short in transit: ClickHouse answers 500; 400 says that
    // the request, not the server, was at fault.
    case kZlibInflateFailed:
      return 400;
    default:
      return 500;
  }
}

std::string Refusal::Body() const {
  // Code 60 with message "no x" gives "Code: 60. DB::Exception: no x. (UNKNOWN_TABLE) (version
  // vantrel-store)"; braces in the message print unchanged, as it is an argument.
  return fmt::format("Code: {}. DB::Exception: {}. ({}) (version vantrel-store)\n", code, message,
                     Name());
}

}  // namespace vantrel::store
