#include "internal/daemon/store_values.h"

namespace vantrel::daemon {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Characters that end a bare number or word.
bool endsScalar(char c) {
  return isSpace(c) || c == '{' || c == '}' || c == '[' || c == ']' || c == ',' || c == ':' ||
         c == '"';
}

}  // namespace

void valueReader::feed(std::string_view piece) {
  // Drop what has been handed out once it is most of the buffer, so a long
  // answer read piece by piece keeps only its unfinished tail.
  if (start_ > 0 && start_ * 2 >= buf_.size()) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(piece);
}

corvane::Result<std::optional<std::string>> valueReader::next() {
  if (!open_) {
    while (start_ < buf_.size() && isSpace(buf_[start_])) ++start_;
    if (start_ == buf_.size()) return std::optional<std::string>();
    open_ = true;
    scan_ = start_;
    depth_ = 0;
    in_string_ = false;
    escape_ = false;
  }
  const char first = buf_[start_];
  size_t end = std::string::npos;
  if (first == '{' || first == '[' || first == '"') {
    for (; scan_ < buf_.size() && end == std::string::npos; ++scan_) {
      const char c = buf_[scan_];
      if (in_string_) {
        if (escape_) {
          escape_ = false;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          in_string_ = false;
          if (depth_ == 0) end = scan_ + 1;
        }
      } else if (c == '"') {
        in_string_ = true;
      } else if (c == '{' || c == '[') {
        ++depth_;
      } else if ((c == '}' || c == ']') && --depth_ == 0) {
        end = scan_ + 1;
      }
    }
  } else if (endsScalar(first)) {
    // A stray closing bracket or separator: a value of its own, which the
    // parser then refuses.
    end = start_ + 1;
  } else {
    while (scan_ < buf_.size() && !endsScalar(buf_[scan_])) ++scan_;
    if (scan_ < buf_.size() || finished_) end = scan_;
  }
  if (end == std::string::npos) {
    if (finished_) return corvane::Fail(corvane::Error::New("unexpected end of JSON input"));
    return std::optional<std::string>();
  }
  std::string value = buf_.substr(start_, end - start_);
  start_ = end;
  scan_ = end;
  open_ = false;
  return std::optional<std::string>(std::move(value));
}

std::string jsonErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    const size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

}  // namespace vantrel::daemon
