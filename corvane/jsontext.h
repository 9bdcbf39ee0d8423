// JSON text that any byte string can go into.
//
// Texts this system writes as JSON come partly from outside: file names on
// Linux are bytes, and error texts name them. nlohmann's plain dump throws on
// a string that is not valid UTF-8, which would lose a store row or an
// answer to the panel for one odd file name; JsonText writes every invalid
// byte sequence as U+FFFD instead (valid text is written unchanged). Every
// JSON text the system writes for others to read goes through it.
//
// Header only (it works on whichever nlohmann type the caller holds);
// pure functions, any thread. Nothing here throws for the encoding; only
// running out of memory can.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace corvane {

// The compact JSON text of `j` (`indent` >= 0 for a laid-out one), with
// invalid UTF-8 replaced by U+FFFD.
template <class BasicJson>
std::string JsonText(const BasicJson& j, int indent = -1) {
  return j.dump(indent, ' ', false, BasicJson::error_handler_t::replace);
}

}  // namespace corvane
