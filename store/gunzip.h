// Request bodies sent with "Content-Encoding: gzip", inflated a piece at a
// time as they arrive, so that what a body inflates to is bounded before it
// is held: a small body can inflate to a thousand times its size.
//
// One Gunzip per body, used by one thread at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

struct z_stream_s;

namespace vantrel::store {

class Gunzip {
 public:
  enum class Step {
    More,      // taken; the stream may go on
    Damaged,   // not gzip (nor zlib) data, or data after a member that is neither
    TooLarge,  // inflating it would pass the limit; what fits was appended
  };

  Gunzip();
  ~Gunzip();
  Gunzip(const Gunzip&) = delete;
  Gunzip& operator=(const Gunzip&) = delete;

  // Inflates `in` (the next bytes of one or more gzip members) onto `out`,
  // never letting `out` grow past `limit` bytes.
  Step Feed(std::string_view in, std::string& out, size_t limit);
  // Whether the bytes fed so far end where a member ends: a stream cut
  // short, or none at all, has not ended.
  bool Ended() const { return ended_; }

 private:
  std::unique_ptr<z_stream_s> z_;
  bool ready_ = false;   // inflateInit2 succeeded
  bool ended_ = false;   // the last byte fed ended a member
  bool damaged_ = false;
};

}  // namespace vantrel::store
