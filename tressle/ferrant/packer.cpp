/*
 * Compresses lines into one growing gzip member and, on close, writes it out behind a chunk
 * header. add() feeds zlib and close() finishes the stream, both through deflateSome(), which owns
 * the growth of the output buffer. Without a z_stream the same buffer collects plain lines, which
 * close() splits into single frames.
 */
#include "tressle/ferrant/packer.h"

#include <zlib.h>

#include <algorithm>

#include "tressle/ferrant/segment.h"

namespace tressle::ferrant {

namespace {
z_stream* zs(void* z) { return static_cast<z_stream*>(z); }
}  // namespace

packer::packer(int level) {
  auto* z = new z_stream{};
  // 15 window bits, +16 for the gzip header and trailer.
  if (deflateInit2(z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK) {
    z_ = z;
  } else {
    delete z;
  }
}

packer::~packer() {
  if (z_ != nullptr) {
    deflateEnd(zs(z_));
    delete zs(z_);
  }
}

void packer::deflateSome(int flush) {
  z_stream* z = zs(z_);
  for (;;) {
    // Starts at 65536 bytes, then at least doubles. The output pointer is set anew each round
    // because resizing may move the buffer.
    if (member_.size() - used_ < 4096) member_.resize(std::max<size_t>(member_.size() * 2, used_ + 65536));
    z->next_out = reinterpret_cast<Bytef*>(member_.data() + used_);
    z->avail_out = static_cast<uInt>(member_.size() - used_);
    const int rc = deflate(z, flush);
    used_ = member_.size() - z->avail_out;
    // Finishing ends only at the stream's end. Otherwise all input must be consumed with output
    // space to spare, since a full buffer can mean zlib holds more.
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z->avail_in == 0 && z->avail_out > 0)) return;
    if (rc != Z_OK && rc != Z_BUF_ERROR) return;
  }
}

void packer::add(std::string_view lines, size_t records) {
  if (lines.empty()) return;
  raw_ += lines.size();
  records_ += records;
  if (z_ == nullptr) {
    member_.append(lines);
    return;
  }
  z_stream* z = zs(z_);
  while (!lines.empty()) {
    // avail_in is 32 bits wide.
    const size_t n = std::min<size_t>(lines.size(), size_t{1} << 30);
    z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(lines.data()));
    z->avail_in = static_cast<uInt>(n);
    deflateSome(Z_NO_FLUSH);
    lines.remove_prefix(n);
  }
}

void packer::close(std::string& out) {
  if (records_ == 0) return;
  if (z_ == nullptr) {
    // Single framed records, one per line.
    std::string_view rest(member_.data(), member_.size());
    while (!rest.empty()) {
      const size_t nl = rest.find('\n');
      // A last line without a line feed is framed whole.
      const size_t n = nl == std::string_view::npos ? rest.size() : nl;
      segment::append(out, rest.substr(0, n));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : n + 1);
    }
    member_.clear();
  } else {
    zs(z_)->next_in = nullptr;
    zs(z_)->avail_in = 0;
    deflateSome(Z_FINISH);
    // The buffer is longer than what was written, so used_ and not its size gives the member's
    // length.
    const std::string_view member(member_.data(), used_);
    segment::chunkHeader(out, member, static_cast<uint32_t>(raw_), static_cast<uint32_t>(records_));
    out.append(member);
    // Keeps zlib's allocated state and level, ready for the next member.
    deflateReset(zs(z_));
    used_ = 0;
    // A chunk's buffer is kept for the next one, unless a large record
    // made it far larger than chunks are.
    if (member_.capacity() > (size_t{4} << 20)) std::string().swap(member_);
  }
  raw_ = 0;
  records_ = 0;
}

}  // namespace tressle::ferrant
