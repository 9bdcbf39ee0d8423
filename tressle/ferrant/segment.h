// The framing of records in a spool segment file.
//
// A segment is a plain sequence of frames, appended and never rewritten.
// The spool writes chunks: a 24-byte header and a gzip member holding
// records' JSON lines, each followed by a line feed, so that a chunk, or a
// run of chunks (gzip members one after another), is an insert body to
// post as it lies with "Content-Encoding: gzip".
//   magic    u32  0x5A52564E, little-endian (the bytes "NVRZ")
//   size     u32  the gzip member's length in bytes, at most kMaxChunk
//   raw      u32  the length of the lines it holds, line feeds included
//   records  u32  the number of lines it holds, at least 1
//   headCheck u32 CRC-32C of the size, raw and records fields
//   check    u32  CRC-32C of the gzip member
// The header has its own check, so that a chunk whose bytes are damaged
// is passed over whole, by its size, and the records it held are known;
// a damaged header is passed over to the next magic. Records never cross
// a chunk's bounds, so damage costs the records of that chunk alone.
//
// Segments written by earlier versions hold single records: a 12-byte
// header and the record's JSON line:
//   magic  u32  0x4352564E, little-endian (the bytes "NVRC")
//   size   u32  the line's length in bytes, at most kMaxLine
//   check  u32  CRC-32C (Castagnoli) of the size field's four bytes and
//               then the line
// and before them, with the magic 0x4C52564E ("NVRL"), the zlib CRC-32 as
// check. Both are still read, so that a spool left before an upgrade
// ships; the reader hands them out as lines, not compressed.
//
// The magic lets a reader find the next frame after damaged bytes; each
// check covers the sizes, so a flipped bit in any field is caught. CRC-32C
// is computed by one processor instruction per 8 bytes where there is
// one.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tressle::ferrant::segment {

inline constexpr size_t kHeader = 12;       // of a single record
inline constexpr size_t kChunkHeader = 24;  // of a chunk
inline constexpr uint32_t kMagic = 0x4352564E;       // single records of earlier versions
inline constexpr uint32_t kMagicZlib = 0x4C52564E;   // and before them
inline constexpr uint32_t kMagicChunk = 0x5A52564E;  // chunks
inline constexpr size_t kMaxLine = 64u << 20;
// Most bytes of a chunk's gzip member: a record of kMaxLine, compressed as
// badly as deflate ever does, fits.
inline constexpr size_t kMaxChunk = kMaxLine + (kMaxLine >> 8) + 4096;

// Appends `line`, framed as a single record, to `out`. Requires
// line.size() <= kMaxLine.
void append(std::string& out, std::string_view line);
// Writes the header that frames `line` to h[0, kHeader).
void header(char* h, std::string_view line);
// Appends the header of a chunk whose gzip member is `member`, holding
// `records` lines of `raw` bytes, to `out`; the member follows it.
// Requires member.size() <= kMaxChunk.
void chunkHeader(std::string& out, std::string_view member, uint32_t raw, uint32_t records);

// CRC-32C of `data`, continuing from `crc` (0 to start).
uint32_t crc32c(uint32_t crc, std::string_view data);

// The bytes `line` takes in a segment.
inline constexpr size_t framedSize(size_t lineSize) { return kHeader + lineSize; }

enum class kind {
  record,   // a whole frame that checks out: `line`, and `next` after it
  partial,  // `buf` ends inside what may be a frame starting at pos: more bytes are needed
  damaged,  // bytes at pos are no frame; `next` is where the next plausible frame starts
};

struct step {
  kind k = kind::partial;
  size_t next = 0;
  // For kind::record, a view into buf: a chunk's gzip member, or a single
  // record's line.
  std::string_view line;
  bool gzip = false;     // `line` is a chunk's gzip member
  uint32_t records = 0;  // the records of the frame; for kind::damaged, those known lost (0: not known)
  uint32_t raw = 0;      // the bytes of its lines, line feeds included
};

// The whole framed size of the frame whose header starts at buf[pos], or
// 0 when buf holds less than a header there.
size_t framedAt(std::string_view buf, size_t pos);
// The records of the frame whose header starts at buf[pos] (1 for a single
// record), read from the header without checking it.
uint32_t recordsAt(std::string_view buf, size_t pos);

// Reads what starts at buf[pos], pos < buf.size(). A chunk whose header
// checks out and whose member does not is passed over whole (`records`
// says what it held); other damaged bytes are passed over up to the next
// magic that starts a whole, checked frame.
// `final`: buf holds all there will ever be (a segment no longer written),
// so a record cut short is damage too, not a reason to wait; otherwise the
// search also stops at a candidate that buf holds too little of to check
// (answered as `next`), and a record cut short at pos is partial.
step read(std::string_view buf, size_t pos, bool final);

}  // namespace tressle::ferrant::segment
