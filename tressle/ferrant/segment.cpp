#include "tressle/ferrant/segment.h"

#include <cstring>

#include <zlib.h>

namespace tressle::ferrant::segment {

namespace {

void putU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
  p[2] = static_cast<char>((v >> 16) & 0xff);
  p[3] = static_cast<char>((v >> 24) & 0xff);
}

uint32_t getU32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

uint32_t check(const char* sizeField, std::string_view line) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(sizeField), 4);
  c = crc32_z(c, reinterpret_cast<const Bytef*>(line.data()), line.size());
  return static_cast<uint32_t>(c);
}

// What the bytes at pos are, without looking for a way past damage.
step readAt(std::string_view buf, size_t pos) {
  const size_t have = buf.size() - pos;
  const char* p = buf.data() + pos;
  // A header cut short is only plausible when the magic's bytes it has match.
  char magic[4];
  putU32(magic, kMagic);
  if (std::memcmp(p, magic, have < 4 ? have : 4) != 0) return {kind::damaged, pos + 1, {}};
  if (have < kHeader) return {kind::partial, pos, {}};
  const uint32_t size = getU32(p + 4);
  if (size > kMaxLine) return {kind::damaged, pos + 1, {}};
  if (have < kHeader + size) return {kind::partial, pos, {}};
  const std::string_view line(p + kHeader, size);
  if (getU32(p + 8) != check(p + 4, line)) return {kind::damaged, pos + 1, {}};
  return {kind::record, pos + kHeader + size, line};
}

}  // namespace

void append(std::string& out, std::string_view line) {
  const size_t at = out.size();
  out.resize(at + kHeader);
  char* h = out.data() + at;
  putU32(h, kMagic);
  putU32(h + 4, static_cast<uint32_t>(line.size()));
  putU32(h + 8, check(h + 4, line));
  out.append(line);
}

size_t framedAt(std::string_view buf, size_t pos) {
  if (buf.size() - pos < kHeader) return 0;
  return kHeader + getU32(buf.data() + pos + 4);
}

step read(std::string_view buf, size_t pos, bool final) {
  step s = readAt(buf, pos);
  if (s.k == kind::record || (s.k == kind::partial && !final)) return s;
  // Look for the next record; unless final, a candidate that buf cannot
  // yet check stops the search there, so that the caller reads on from it.
  for (size_t q = pos + 1; q < buf.size(); ++q) {
    if (buf[q] != static_cast<char>(kMagic & 0xff)) continue;
    const step c = readAt(buf, q);
    if (c.k == kind::record || (c.k == kind::partial && !final)) return {kind::damaged, q, {}};
  }
  return {kind::damaged, buf.size(), {}};
}

}  // namespace tressle::ferrant::segment
