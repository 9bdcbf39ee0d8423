// Inflates an insert body of gzip members one after another, as a server
// does, for the sink's tests.
#pragma once

#include <zlib.h>

#include <string>
#include <string_view>

namespace tressle::ferrant::testing {

// The lines `in` holds; "<bad gzip>" when it is no whole gzip stream.
inline std::string gunzip(std::string_view in) {
  std::string out;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "<bad gzip>";
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  while (z.avail_in > 0 || rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) break;
      // A further member follows.
      if (inflateReset(&z) != Z_OK) break;
      rc = Z_OK;
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<bad gzip>";
}

}  // namespace tressle::ferrant::testing
