// The framing of records in a spool segment file.
//
// A segment is a plain sequence of framed records, appended and never
// rewritten. Each record is a 12-byte header and the record's JSON line:
//   magic  u32  0x4352564E, little-endian (the bytes "NVRC")
//   size   u32  the line's length in bytes, at most kMaxLine
//   check  u32  CRC-32C (Castagnoli) of the size field's four bytes and
//               then the line
// The magic lets a reader find the next record after damaged bytes; the
// check covers the size, so a flipped bit in either is caught. CRC-32C is
// computed by one processor instruction per 8 bytes where there is one,
// which keeps the check off a logging thread's costs. Records framed by
// earlier versions, with the magic 0x4C52564E ("NVRL") and the zlib
// CRC-32 as check, are still read, so that a spool left before an upgrade
// ships.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tressle::ferrant::segment {

inline constexpr size_t kHeader = 12;
inline constexpr uint32_t kMagic = 0x4352564E;
inline constexpr uint32_t kMagicZlib = 0x4C52564E;  // earlier versions' records
inline constexpr size_t kMaxLine = 64u << 20;

// Appends `line`, framed, to `out`. Requires line.size() <= kMaxLine.
void append(std::string& out, std::string_view line);
// Writes the header that frames `line` to h[0, kHeader).
void header(char* h, std::string_view line);

// CRC-32C of `data`, continuing from `crc` (0 to start).
uint32_t crc32c(uint32_t crc, std::string_view data);

// The bytes `line` takes in a segment.
inline constexpr size_t framedSize(size_t lineSize) { return kHeader + lineSize; }

enum class kind {
  record,   // a whole record that checks out: `line`, and `next` after it
  partial,  // `buf` ends inside what may be a record starting at pos: more bytes are needed
  damaged,  // bytes at pos are no record; `next` is where the next plausible record starts
};

struct step {
  kind k = kind::partial;
  size_t next = 0;
  std::string_view line;  // for kind::record, a view into buf
};

// The whole framed size of the record whose header starts at buf[pos], or
// 0 when buf holds less than a header there.
size_t framedAt(std::string_view buf, size_t pos);

// Reads what starts at buf[pos], pos < buf.size(). Damaged bytes are
// passed over up to the next magic that starts a whole, checked record.
// `final`: buf holds all there will ever be (a segment no longer written),
// so a record cut short is damage too, not a reason to wait; otherwise the
// search also stops at a candidate that buf holds too little of to check
// (answered as `next`), and a record cut short at pos is partial.
step read(std::string_view buf, size_t pos, bool final);

}  // namespace tressle::ferrant::segment
