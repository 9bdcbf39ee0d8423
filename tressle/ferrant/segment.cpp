/*
 * Writes and reads the spool's frames: single records and gzip chunks, each behind a magic, its
 * sizes and a checksum. Writers append a header and then the payload. read() classifies the bytes
 * at a position through readAt() and chunkAt(), and after damage scans for the next plausible
 * frame. A step carries the position to go on from, and its line is a view into the caller's
 * buffer, valid only as long as that is.
 */
#include "tressle/ferrant/segment.h"

#include <cstring>

#include <zlib.h>

namespace tressle::ferrant::segment {

namespace {

// Little-endian whatever the host: 0x01020304 is stored as 04 03 02 01.
void putU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v & 0xff);
  p[1] = static_cast<char>((v >> 8) & 0xff);
  p[2] = static_cast<char>((v >> 16) & 0xff);
  p[3] = static_cast<char>((v >> 24) & 0xff);
}

uint32_t getU32(const char* p) {
  // Through unsigned char, so that bytes above 0x7f are not sign-extended into the higher ones.
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

// The check of earlier versions' records.
uint32_t checkZlib(const char* sizeField, std::string_view line) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(sizeField), 4);
  c = crc32_z(c, reinterpret_cast<const Bytef*>(line.data()), line.size());
  return static_cast<uint32_t>(c);
}

uint32_t check(const char* sizeField, std::string_view line) {
  // The first result seeds the second call, which gives the checksum of size field and line as if
  // they were contiguous. A damaged size thus fails the check too.
  return crc32c(crc32c(0, std::string_view(sizeField, 4)), line);
}

// CRC-32C a byte at a time, reflected polynomial 0x82F63B78.
struct crcTable {
  uint32_t t[256];
  constexpr crcTable() : t() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      // What eight single-bit steps make of the byte i, so that crc32cBytes() needs one lookup per
      // byte.
      t[i] = c;
    }
  }
};
constexpr crcTable kCrcTable;

uint32_t crc32cBytes(uint32_t c, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) c = kCrcTable.t[(c ^ p[i]) & 0xff] ^ (c >> 8);
  return c;
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// Only this function is compiled for SSE4.2, so it may be called only where kHaveCrcInstruction
// holds. 19 bytes go as two words and three single bytes.
__attribute__((target("sse4.2"))) uint32_t crc32cWords(uint32_t c, const unsigned char* p, size_t n) {
  uint64_t c64 = c;
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t w;
    // Copied because p need not be aligned for a 64-bit load.
    std::memcpy(&w, p, 8);
    c64 = __builtin_ia32_crc32di(c64, w);
  }
  c = static_cast<uint32_t>(c64);
  for (; n > 0; --n, ++p) c = __builtin_ia32_crc32qi(c, *p);
  return c;
}

const bool kHaveCrcInstruction = __builtin_cpu_supports("sse4.2");
#endif

bool magicPrefix(const char* p, size_t m, uint32_t magic) {
  char want[4];
  putU32(want, magic);
  return std::memcmp(p, want, m) == 0;
}

// A chunk at buf[pos], whose magic is there.
step chunkAt(std::string_view buf, size_t pos) {
  const size_t have = buf.size() - pos;
  const char* p = buf.data() + pos;
  if (have < kChunkHeader) return {kind::partial, pos, {}};
  // The header has its own checksum over size, raw length and record count, checked before any of
  // them is used.
  if (getU32(p + 16) != crc32c(0, std::string_view(p + 4, 12))) return {kind::damaged, pos + 1, {}};
  const uint32_t size = getU32(p + 4);
  step s;
  s.raw = getU32(p + 8);
  s.records = getU32(p + 12);
  s.gzip = true;
  // A count of zero must not pass: read() takes a damaged step with records above zero to mean
  // that the header was good.
  if (size > kMaxChunk || s.records == 0) return {kind::damaged, pos + 1, {}};
  if (have < kChunkHeader + size) {
    // Raw length and record count stay in the step, so that read() can report what a chunk cut
    // short had held.
    s.k = kind::partial;
    s.next = pos;
    return s;
  }
  const std::string_view member(p + kChunkHeader, size);
  s.next = pos + kChunkHeader + size;
  if (getU32(p + 20) != crc32c(0, member)) {
    // The header checks out: the chunk is passed over whole, and what it
    // held is known.
    s.k = kind::damaged;
    return s;
  }
  s.k = kind::record;
  // Still compressed, as the gzip flag tells the caller.
  s.line = member;
  return s;
}

// What the bytes at pos are, without looking for a way past damage.
step readAt(std::string_view buf, size_t pos) {
  const size_t have = buf.size() - pos;
  const char* p = buf.data() + pos;
  // A header cut short is only plausible when the magic's bytes it has match.
  const size_t m = have < 4 ? have : 4;
  // With fewer than four bytes only those present are compared; a single byte matching here could
  // begin any of the three magics, and the answer is partial either way.
  if (magicPrefix(p, m, kMagicChunk)) {
    if (have < 4) return {kind::partial, pos, {}};
    return chunkAt(buf, pos);
  }
  const bool current = magicPrefix(p, m, kMagic);
  if (!current && !magicPrefix(p, m, kMagicZlib)) return {kind::damaged, pos + 1, {}};
  if (have < kHeader) return {kind::partial, pos, {}};
  const uint32_t size = getU32(p + 4);
  // Tested before the length is compared with what is there, or a damaged size could have the
  // reader wait for bytes that never come.
  if (size > kMaxLine) return {kind::damaged, pos + 1, {}};
  if (have < kHeader + size) return {kind::partial, pos, {}};
  const std::string_view line(p + kHeader, size);
  const uint32_t want = current ? check(p + 4, line) : checkZlib(p + 4, line);
  if (getU32(p + 8) != want) return {kind::damaged, pos + 1, {}};
  step s{kind::record, pos + kHeader + size, line};
  s.records = 1;
  // Counts the line feed the frame leaves out, as the packer's raw length does: a 20-byte line
  // gives 21.
  s.raw = size + 1;
  return s;
}

}  // namespace

uint32_t crc32c(uint32_t crc, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  // Undoes the inversion that ended the previous call, which is what lets calls be chained.
  uint32_t c = ~crc;
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
  if (kHaveCrcInstruction) return ~crc32cWords(c, p, data.size());
#endif
  return ~crc32cBytes(c, p, data.size());
}

void header(char* h, std::string_view line) {
  putU32(h, kMagic);
  putU32(h + 4, static_cast<uint32_t>(line.size()));
  // Reads the size field back from h, so it must come after the size is written.
  putU32(h + 8, check(h + 4, line));
}

// The line must not point into `out`, whose buffer may move when resized.
void append(std::string& out, std::string_view line) {
  const size_t at = out.size();
  out.resize(at + kHeader);
  header(out.data() + at, line);
  out.append(line);
}

void chunkHeader(std::string& out, std::string_view member, uint32_t raw, uint32_t records) {
  char h[kChunkHeader];
  putU32(h, kMagicChunk);
  putU32(h + 4, static_cast<uint32_t>(member.size()));
  putU32(h + 8, raw);
  putU32(h + 12, records);
  // Covers the three fields just written, so it follows them. With the member's checksum kept
  // apart, a damaged member still leaves its length and record count usable.
  putU32(h + 16, crc32c(0, std::string_view(h + 4, 12)));
  putU32(h + 20, crc32c(0, member));
  out.append(h, sizeof h);
}

namespace {
bool isChunk(const char* p) { return getU32(p) == kMagicChunk; }
}  // namespace

// The frame's whole length, header included, or 0 while its header is not all there. Verifies no
// checksum, so pos must be where a frame starts.
size_t framedAt(std::string_view buf, size_t pos) {
  if (buf.size() - pos < kHeader) return 0;
  const char* p = buf.data() + pos;
  if (isChunk(p)) return buf.size() - pos < kChunkHeader ? 0 : kChunkHeader + getU32(p + 4);
  return kHeader + getU32(p + 4);
}

uint32_t recordsAt(std::string_view buf, size_t pos) {
  const char* p = buf.data() + pos;
  return buf.size() - pos >= kChunkHeader && isChunk(p) ? getU32(p + 12) : 1;
}

step read(std::string_view buf, size_t pos, bool final) {
  step s = readAt(buf, pos);
  // A partial frame is returned with its own position, so the caller can add bytes and read there
  // again. When final, no more will come and it is handled as damage.
  if (s.k == kind::record || (s.k == kind::partial && !final)) return s;
  // A chunk whose header checks out: passed over whole.
  if (s.k == kind::damaged && s.records > 0) return s;
  // Look for the next frame; unless final, a candidate that buf cannot
  // yet check stops the search there, so that the caller reads on from it.
  // What a chunk cut short here held is known from its header.
  const uint32_t lost = s.k == kind::partial ? s.records : 0;
  for (size_t q = pos + 1; q < buf.size(); ++q) {
    static_assert((kMagic & 0xff) == (kMagicZlib & 0xff) && (kMagic & 0xff) == (kMagicChunk & 0xff),
                  "every magic starts with the same byte");
    // A cheap filter before the full check of a candidate.
    if (buf[q] != static_cast<char>(kMagic & 0xff)) continue;
    const step c = readAt(buf, q);
    if (c.k == kind::record || (c.k == kind::partial && !final) || (c.k == kind::damaged && c.records > 0)) {
      // Ends the damage where the candidate starts; the next read() there classifies it again.
      // Damage at 0 with a good frame at 40 gives next = 40.
      step d{kind::damaged, q, {}};
      d.records = lost;
      return d;
    }
  }
  // No frame found: the rest of the buffer is given up as one damaged stretch.
  step d{kind::damaged, buf.size(), {}};
  d.records = lost;
  return d;
}

}  // namespace tressle::ferrant::segment
