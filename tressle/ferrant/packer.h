// A spool chunk in the making: records' lines compressed as they come into
// one gzip member, closed into a framed chunk (segment.h) when the spool
// says so.
//
// Where zlib cannot be set up (no memory), the packer keeps the lines as
// they are and closes them as single framed records, which every reader
// takes too: a record is never lost for want of compression.
//
// Not thread-safe: one owner (the spool, under its write lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tressle::ferrant {

class packer {
 public:
  explicit packer(int level);
  ~packer();
  packer(const packer&) = delete;
  packer& operator=(const packer&) = delete;

  // Takes `lines`: whole records' lines, each followed by a line feed,
  // `records` of them.
  void add(std::string_view lines, size_t records);
  // Appends what was taken since the last close, as one framed chunk, to
  // `out` and starts a new chunk. Nothing when nothing was taken.
  void close(std::string& out);

  size_t raw() const { return raw_; }
  size_t records() const { return records_; }
  bool empty() const { return records_ == 0; }

 private:
  void deflateSome(int flush);

  void* z_ = nullptr;   // the z_stream, or null when zlib could not be set up
  std::string member_;  // the gzip member so far, or the plain lines without zlib
  size_t used_ = 0;     // bytes of member_ written
  size_t raw_ = 0;
  size_t records_ = 0;
};

}  // namespace tressle::ferrant
