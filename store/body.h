// A request's body, read when the handler asks for it: the handler does so
// only once it knows who asks and that they may, so that a client without
// the password makes the server read, inflate or keep nothing of what it
// sends. A body sent with "Content-Encoding: gzip" (or "deflate") is
// inflated as it arrives, by the store's own code; the limit applies to the
// bytes it inflates to, and the gzip stream must end where the body does.
//
// Used by one thread at a time (the request's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "store/refusal.h"

namespace vantrel::store {

// The most bytes a body may hold, inflated: a log post holds up to 800 KiB
// of records, and one record may reach 64 MiB.
inline constexpr size_t kBodyMax = size_t{256} << 20;

class Body {
 public:
  // Takes the body's bytes as they come; false stops the reading.
  using Sink = std::function<bool(std::string_view)>;
  // Hands every byte of the body to the sink, in order; answers whether the
  // body was read to its end (false also when the sink stopped it).
  using Source = std::function<bool(const Sink&)>;

  Body() = default;  // no body
  // Bytes already in memory, as sent with `encoding` (a Content-Encoding).
  Body(std::string bytes, std::string encoding = "", size_t limit = kBodyMax);  // NOLINT: a text is a body
  // A body still on the connection. `declared` is its Content-Length when
  // it has one.
  Body(Source source, std::string encoding, size_t limit, std::optional<uint64_t> declared);

  // The body whole, inflated. Refusals: BAD_ARGUMENTS with status 413 past
  // the limit (nothing more is read), or for an encoding this server does
  // not take; ZLIB_INFLATE_FAILED (400) for gzip data that is damaged or
  // cut short; CANNOT_PARSE_TEXT (400) when the connection ended first.
  // Once per body.
  Answered<std::string> Read();
  // The bytes it held once read whole; 0 before.
  size_t size() const { return size_; }
  // Whether nothing of it is left on the connection: read to its end, or
  // there was none.
  bool Drained() const { return !source_ || drained_; }

 private:
  Source source_;
  std::string encoding_;
  size_t limit_ = kBodyMax;
  std::optional<uint64_t> declared_;
  bool drained_ = false;
  size_t size_ = 0;
};

}  // namespace vantrel::store
