/*
 * Inflates in steps of 64 KiB, appending to `out` as it goes, so `out` may hold a partial result
 * after a failure.
 */
#include "store/gunzip.h"

#include <zlib.h>

namespace vantrel::store {

bool Gunzip(std::string_view in, std::string& out) {
  out.clear();
  z_stream z{};
  if (inflateInit2(&z, 15 + 32) != Z_OK) return false;  // +32: gzip or zlib header, detected
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[64 * 1024];
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Empty input leaves here with Z_BUF_ERROR and so counts as a failure.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // A further member follows.
      if (inflateReset(&z) != Z_OK) {
        rc = Z_DATA_ERROR;
        break;
      }
    } else if (z.avail_in == 0 && z.avail_out != 0) {
      // A full buffer goes round again instead, since zlib may still hold output.
      rc = Z_BUF_ERROR;  // the input ended inside a member
      break;
    }
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END;
}

}  // namespace vantrel::store
