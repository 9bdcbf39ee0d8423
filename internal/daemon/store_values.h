// Splitting a stream of JSON texts, one value after another separated by
// white space (the JSONEachRow answers of the server), into single values.
//
// The reader takes the stream in pieces as it arrives and gives each value's
// text as soon as it is complete, so rows can be decoded while the rest of
// the answer is still on its way. It only finds where a value ends (strings,
// escapes and bracket depth); the JSON parser checks the value itself.
//
// One reader belongs to one answer and one thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "corvane/error.h"

namespace vantrel::daemon {

class valueReader {
 public:
  // Adds the next piece of the stream.
  void feed(std::string_view piece);
  // Marks the end of the stream: a value cut short is then an error, and a
  // bare number or word at the very end is complete.
  void finish() { finished_ = true; }

  // The text of the next complete value; nullopt when the stream holds no
  // further complete value yet (or none at all, once finished). Fails on a
  // value that the end of the stream cut short.
  corvane::Result<std::optional<std::string>> next();

 private:
  std::string buf_;
  size_t start_ = 0;  // first byte of the value being scanned (or of white space before it)
  size_t scan_ = 0;   // how far the current value has been scanned
  bool open_ = false;   // a value has begun at start_
  int depth_ = 0;       // brackets open in the current value
  bool in_string_ = false;
  bool escape_ = false;
  bool finished_ = false;
};

// The parser's message without its "[json.exception...] " prefix.
std::string jsonErrorText(std::string_view what);

}  // namespace vantrel::daemon
