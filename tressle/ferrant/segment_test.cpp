/*
 * Checks that framed bytes read back as written and that a cut or a flipped byte costs no more
 * than the frame it falls in. A test builds a buffer in memory, from single records with append or
 * from chunks with packer, may spoil it, and hands it to readAll or readChunks. These walk the
 * buffer from 0, giving the next of one answer to read as the following pos, and turn the answers
 * into a short list of strings to compare. Torn buffers are read with final false and true, since
 * the same bytes are a reason to wait in one case and damage in the other.
 */
#include "tressle/ferrant/segment.h"

#include "tressle/ferrant/gunzip_test.h"
#include "tressle/ferrant/packer.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tressle::ferrant::segment {
namespace {

// What a reader gets from buf: the lines of whole records, and "!" for each
// stretch of bytes passed over as damaged, "~" for a partial end.
std::vector<std::string> readAll(std::string_view buf, bool final = true) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < buf.size();) {
    const step s = read(buf, pos, final);
    if (s.k == kind::partial) {
      out.push_back("~");
      break;
    }
    out.push_back(s.k == kind::record ? std::string(s.line) : "!");
    // Progress is what ends the loop: even an empty line's frame covers its 12-byte header, and a
    // damaged stretch at least one byte.
    EXPECT_GT(s.next, pos);
    pos = s.next;
  }
  return out;
}

std::string framed(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) append(out, l);
  return out;
}

// The size field alone bounds a line, so an empty one and one holding a NUL and a line feed must
// survive. 70000 is above 65535 and so needs the size's third byte.
TEST(Segment, RecordsReadBackInOrder) {
  const std::vector<std::string> lines{R"({"a":1})", "", std::string("\0\n\xff", 3), std::string(70000, 'q')};
  const std::string buf = framed(lines);
  EXPECT_EQ(buf.size(), 4 * kHeader + 7 + 0 + 3 + 70000);
  EXPECT_EQ(readAll(buf), lines);
}

// The second frame starts at 12 + 5 = 17 and the buffer is 42 bytes long, so the cuts run from 18
// to 41. A cut at 17 would leave one whole record and no torn end.
TEST(Segment, EveryCutOfTheLastRecordIsPartialWhileWrittenAndDamageOnceFinal) {
  const std::string two = framed({"first", "second record"});
  const size_t second = framedSize(5);
  for (size_t cut = second + 1; cut < two.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view torn = std::string_view(two).substr(0, cut);
    EXPECT_EQ(readAll(torn, false), (std::vector<std::string>{"first", "~"}));
    EXPECT_EQ(readAll(torn, true), (std::vector<std::string>{"first", "!"}));
  }
}

TEST(Segment, DamageIsPassedOverToTheNextWholeRecord) {
  const std::string good = framed({"one", "two-two", "three"});
  const size_t second = framedSize(3);
  struct Case {
    const char* what;
    size_t at;  // byte flipped
  } cases[] = {
      {"magic", second + 1},
      {"size", second + 4},
      {"check", second + 9},
      {"line", second + kHeader + 2},
  };
  // Each flip must give a single "!" that reaches exactly to "three". The one in the size turns 7
  // into 39, more than the buffer still holds, so the reader cannot use that size to find the next
  // frame.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x20);
    EXPECT_EQ(readAll(bad), (std::vector<std::string>{"one", "!", "three"}));
  }
}

TEST(Segment, LeadingGarbageAndATornTailAroundGoodRecords) {
  std::string buf = "garbage that is no record";
  buf += framed({"kept"});
  const std::string tail = framed({"torn"});
  buf += tail.substr(0, tail.size() - 1);
  EXPECT_EQ(readAll(buf, false), (std::vector<std::string>{"!", "kept", "~"}));
  EXPECT_EQ(readAll(buf, true), (std::vector<std::string>{"!", "kept", "!"}));
}

TEST(Segment, TheCheckIsCrc32c) {
  // The check value every CRC-32C implementation gives for "123456789".
  EXPECT_EQ(crc32c(0, "123456789"), 0xE3069283u);
  // Continuing from the first part's result must equal one pass, because a single record's check
  // runs over the size field and then the line.
  EXPECT_EQ(crc32c(crc32c(0, "1234"), "56789"), 0xE3069283u);
}

TEST(Segment, RecordsOfEarlierVersionsStillReadAndTheirDamageIsCaught) {
  // Framed as earlier versions wrote: magic "NVRL", zlib's CRC-32.
  const auto earlier = [](std::string_view line) {
    std::string out = "NVRL";
    const uint32_t size = static_cast<uint32_t>(line.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(size >> (8 * i)));
    uLong c = crc32(0L, Z_NULL, 0);
    // The sum starts at byte 4: it covers the size but not the magic.
    c = crc32(c, reinterpret_cast<const Bytef*>(out.data() + 4), 4);
    c = crc32(c, reinterpret_cast<const Bytef*>(line.data()), static_cast<uInt>(line.size()));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(c >> (8 * i)));
    return out + std::string(line);
  };
  // Left by an earlier version, then written to by this one.
  const std::string buf = earlier("old one") + earlier("old two") + framed({"new"});
  EXPECT_EQ(readAll(buf), (std::vector<std::string>{"old one", "old two", "new"}));
  std::string bad = buf;
  bad[kHeader + 2] ^= 1;  // in the first line
  EXPECT_EQ(readAll(bad), (std::vector<std::string>{"!", "old two", "new"}));
}

TEST(Segment, SizeAboveTheLimitIsDamageNotAWait) {
  std::string buf = framed({"x"});
  buf[7] = static_cast<char>(0x7f);  // size's high byte: far past kMaxLine
  // The size now reads 0x7F000001, nearly 2 GiB against a limit of 64 MiB. With final false,
  // taking it at its word would mean waiting for bytes that never come.
  const step s = read(buf, 0, false);
  EXPECT_EQ(s.k, kind::damaged);
}

}  // namespace
}  // namespace tressle::ferrant::segment

namespace tressle::ferrant::segment {
namespace {

// Chunks as the spool writes them, each of the given lines.
std::string chunks(const std::vector<std::vector<std::string>>& each) {
  std::string out;
  for (const auto& lines : each) {
    packer p(6);
    // The line feed is part of what is packed and the 1 is its record count, so {"a", "b"} gives
    // raw 4 and records 2.
    for (const auto& l : lines) p.add(l + "\n", 1);
    p.close(out);
  }
  return out;
}

// What a reader gets, as readAll does, with each chunk's lines joined by
// "|" and each stretch passed over as "!" followed by the records it held
// when known.
std::vector<std::string> readChunks(std::string_view buf, bool final = true) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < buf.size();) {
    const step s = read(buf, pos, final);
    if (s.k == kind::partial) {
      out.push_back("~");
      break;
    }
    if (s.k == kind::damaged) {
      out.push_back(s.records > 0 ? "!" + std::to_string(s.records) : "!");
    } else {
      EXPECT_TRUE(s.gzip);
      std::string lines = testing::gunzip(s.line);
      // Holds because no test line contains a line feed of its own; each one inside the member
      // ends a record.
      EXPECT_EQ(static_cast<size_t>(std::count(lines.begin(), lines.end(), '\n')), s.records);
      EXPECT_EQ(lines.size(), s.raw);
      std::replace(lines.begin(), lines.end(), '\n', '|');
      out.push_back(lines);
    }
    EXPECT_GT(s.next, pos);
    pos = s.next;
  }
  return out;
}

TEST(SegmentChunk, ChunksReadBackWithTheirRecordsAndMixWithRecordsOfEarlierVersions) {
  const std::string buf = framed({"old"}) + chunks({{"a", "b"}, {std::string(70000, 'q')}});
  // The single record is read on its own first, since readChunks expects every whole frame to be
  // gzip.
  const step first = read(buf, 0, true);
  EXPECT_FALSE(first.gzip);
  EXPECT_EQ(first.line, "old");
  EXPECT_EQ(readChunks(std::string_view(buf).substr(first.next)),
            (std::vector<std::string>{"a|b|", std::string(70000, 'q') + "|"}));
  EXPECT_EQ(recordsAt(buf, first.next), 2u);
  // Compressed: far less than the lines.
  EXPECT_LT(buf.size(), 1000u);
}

TEST(SegmentChunk, EveryCutOfTheLastChunkIsPartialWhileWrittenAndDamageOnceFinal) {
  const std::string two = chunks({{"first"}, {"second", "third"}});
  // A member's compressed length is not known beforehand, so the reader itself says where the
  // second chunk starts.
  const size_t second = read(two, 0, true).next;
  for (size_t cut = second + 1; cut < two.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string_view torn = std::string_view(two).substr(0, cut);
    EXPECT_EQ(readChunks(torn, false), (std::vector<std::string>{"first|", "~"}));
    // Once its header is whole, the records it held are known.
    const std::string lost = cut >= second + kChunkHeader ? "!2" : "!";
    EXPECT_EQ(readChunks(torn, true), (std::vector<std::string>{"first|", lost}));
  }
}

TEST(SegmentChunk, AFlippedByteInAnyPartCostsThatChunkAloneAndNamesWhatItHeldWhereKnown) {
  const std::string good = chunks({{"one"}, {"two", "two more"}, {"three"}});
  const size_t second = read(good, 0, true).next;
  const size_t third = read(good, second, true).next;
  struct Case {
    const char* what;
    size_t at;
    const char* says;  // what the middle chunk reads as
  } cases[] = {
      {"magic", second + 1, "!"},
      {"size", second + 4, "!"},
      {"raw", second + 8, "!"},
      {"records", second + 12, "!"},
      {"header check", second + 17, "!"},
      {"member check", second + 21, "!2"},
      {"member's gzip header", second + kChunkHeader + 1, "!2"},
      {"member's data", second + kChunkHeader + 12, "!2"},
      {"member's trailer", third - 2, "!2"},
  };
  // Flips in bytes 0 to 19 spoil the magic, the checked fields or their check, so the count is
  // unknown. From byte 20 on the header still checks out, and the chunk is passed over by its size
  // with its 2 records named.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    bad[c.at] = static_cast<char>(bad[c.at] ^ 0x20);
    EXPECT_EQ(readChunks(bad), (std::vector<std::string>{"one|", c.says, "three|"}));
  }
}

}  // namespace
}  // namespace tressle::ferrant::segment
