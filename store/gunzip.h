// Request bodies sent with "Content-Encoding: gzip". Pure function; any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::store {

// `in` (one or more gzip members) inflated into `out`; false when it is no
// gzip data or is cut short.
bool Gunzip(std::string_view in, std::string& out);

// Whether `body` starts as gzip data does (its two magic bytes).
inline bool LooksGzipped(std::string_view body) {
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
         static_cast<unsigned char>(body[1]) == 0x8b;
}

}  // namespace vantrel::store
