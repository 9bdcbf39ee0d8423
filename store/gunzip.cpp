#include "store/gunzip.h"

#include <zlib.h>

#include <algorithm>

namespace vantrel::store {

Gunzip::Gunzip() : z_(std::make_unique<z_stream_s>()) {
  // +32: a gzip or zlib header, told apart by its first bytes.
  ready_ = inflateInit2(z_.get(), 15 + 32) == Z_OK;
}

Gunzip::~Gunzip() {
  if (ready_) inflateEnd(z_.get());
}

Gunzip::Step Gunzip::Feed(std::string_view in, std::string& out, size_t limit) {
  if (!ready_ || damaged_) return Step::Damaged;
  z_stream& z = *z_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  // Whether the last inflate filled the buffer: zlib may hold more output
  // of the input it took.
  bool full = false;
  while (z.avail_in > 0 || full) {
    if (ended_) {
      if (z.avail_in == 0) break;
      // A further member follows the one that ended.
      if (inflateReset(&z) != Z_OK) {
        damaged_ = true;
        return Step::Damaged;
      }
      ended_ = false;
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    const int rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      damaged_ = true;
      return Step::Damaged;
    }
    const size_t got = sizeof buf - z.avail_out;
    const size_t room = limit - std::min(limit, out.size());
    if (got > room) {
      out.append(buf, room);
      return Step::TooLarge;
    }
    if (out.size() + got > out.capacity()) {
      // Grown by doubling, but never past the limit: what a body may hold
      // is what it costs.
      out.reserve(std::min(limit, std::max(out.size() + got, out.capacity() * 2)));
    }
    out.append(buf, got);
    if (rc == Z_STREAM_END) ended_ = true;
    full = z.avail_out == 0;
    // No progress with input left: nothing more can come of it.
    if (rc == Z_BUF_ERROR && got == 0 && z.avail_in > 0) {
      damaged_ = true;
      return Step::Damaged;
    }
    if (rc == Z_BUF_ERROR && got == 0) break;
  }
  return Step::More;
}

}  // namespace vantrel::store
