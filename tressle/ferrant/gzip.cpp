/*
 * Compresses a whole buffer with a single deflate call, which works because the output is first
 * sized to zlib's worst case.
 */
#include "tressle/ferrant/gzip.h"

#include <zlib.h>

namespace tressle::ferrant {

bool gzipInto(std::string_view in, std::string& out) {
  z_stream z{};
  // 15 window bits, +16 for the gzip header and trailer.
  if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, static_cast<uLong>(in.size())) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Taken before the resize below, which trims the unused tail.
  const size_t n = out.size() - z.avail_out;
  deflateEnd(&z);
  // Even Z_OK is a failure here: it means the stream is unfinished.
  if (rc != Z_STREAM_END) return false;
  out.resize(n);
  return true;
}

}  // namespace tressle::ferrant
