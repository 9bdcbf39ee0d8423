/*
 * Collects a request body into one string, plain or inflated, under a byte limit. Both
 * constructors reduce the body to a source that pushes pieces into a sink. Read checks the
 * encoding and the declared length, then runs the source with a sink that appends or inflates each
 * piece.
 */
#include "store/body.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "store/gunzip.h"

namespace vantrel::store {

namespace {

bool isGzip(std::string_view encoding) {
  return encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate";
}

std::unexpected<Refusal> tooLarge(size_t limit) {
  Refusal f{kBadArguments,
            fmt::format("The request body is larger than this server takes ({} MiB), inflated", limit >> 20), 413};
  return std::unexpected(std::move(f));
}

}  // namespace

Body::Body(std::string bytes, std::string encoding, size_t limit)
    : encoding_(std::move(encoding)), limit_(limit), declared_(bytes.size()) {
  // std::function needs a copyable callable; the shared pointer lets copies of the source share
  // one string.
  source_ = [bytes = std::make_shared<const std::string>(std::move(bytes))](const Sink& sink) {
    return sink(*bytes);
  };
}

Body::Body(Source source, std::string encoding, size_t limit, std::optional<uint64_t> declared)
    : source_(std::move(source)), encoding_(std::move(encoding)), limit_(limit), declared_(declared) {}

Answered<std::string> Body::Read() {
  std::string out;
  if (!source_) return out;
  const bool gzip = isGzip(encoding_);
  if (!gzip && !encoding_.empty() && encoding_ != "identity") {
    return Refuse(kBadArguments, "Unknown Content-Encoding {:?}: this server takes gzip or none", encoding_);
  }
  // Plain bytes are what they hold; compressed ones at most a little more
  // than they inflate to. Either way a length past the limit is refused
  // before anything is read.
  if (declared_ && *declared_ > limit_ + (gzip ? 1024 : 0)) return tooLarge(limit_);
  if (!gzip && declared_) out.reserve(size_t(*declared_));
  std::optional<Refusal> refused;
  Gunzip inflater;
  const bool whole = source_([&](std::string_view piece) {
    if (gzip) {
      switch (inflater.Feed(piece, out, limit_)) {
        case Gunzip::Step::More:
          return true;
        case Gunzip::Step::Damaged:
          refused = Refusal{kZlibInflateFailed, "inflate failed: data error: the body is no gzip data"};
          return false;
        case Gunzip::Step::TooLarge:
          refused = tooLarge(limit_).error();
          return false;
      }
    }
    // The subtraction cannot wrap, as plain pieces never take out past limit_: with a limit of 10
    // and 8 bytes held, a piece of 3 is refused.
    if (piece.size() > limit_ - out.size()) {
      refused = tooLarge(limit_).error();
      return false;
    }
    out.append(piece);
    return true;
  });
  // Checked before whole: a sink that stops also makes the source answer false, which would
  // otherwise be reported as a lost connection.
  if (refused) return std::unexpected(std::move(*refused));
  if (!whole) {
    return Refuse(kCannotParseText, "Cannot read the HTTP request body: the connection ended before the body did");
  }
  // Set before the gzip check, since the connection was read to its end even if the stream proves
  // cut short.
  drained_ = true;
  if (gzip && !inflater.Ended()) {
    return Refuse(kZlibInflateFailed, "inflate failed: buffer error: the gzip stream is cut short");
  }
  size_ = out.size();
  return out;
}

}  // namespace vantrel::store
