// The store's instants: DateTime64(6) in UTC, kept as microseconds since the
// Unix epoch, read from text by the request's date and time input format and
// written by its output format.
//
// Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/params.h"

namespace vantrel::store {

// Reads a date and time text:
//   basic:       "YYYY-MM-DD hh:mm:ss[.f]" (or a "T" between), or Unix
//                seconds; no zone (the server's zone is UTC);
//   best_effort: the same, also with a zone "Z", "+hh:mm", "+hhmm" or "+hh",
//                and a date alone.
// Digits past the sixth of the fraction are dropped.
std::optional<int64_t> ParseDateTime(std::string_view s, TimeInput in);

// "YYYY-MM-DD hh:mm:ss.ffffff" (simple) or "YYYY-MM-DDThh:mm:ss.ffffffZ" (iso).
void AppendDateTime(std::string& out, int64_t micros, TimeOutput out_format);

}  // namespace vantrel::store
