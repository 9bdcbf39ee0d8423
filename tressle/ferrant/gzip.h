// Compression of insert bodies, in the gzip format servers accept with
// "Content-Encoding: gzip". Pure function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace tressle::ferrant {

// `in` compressed into `out` (replaced) at zlib's fastest level; false
// when zlib fails, out then unspecified.
bool gzipInto(std::string_view in, std::string& out);

}  // namespace tressle::ferrant
