/*
 * Compresses known strings with zlib, feeds them to a Gunzip in small pieces and checks the step
 * it returns, whether the stream counts as ended and what came out. The first test covers whole,
 * joined, cut and damaged streams, the second the limit on the output. The feeding helper stops at
 * the first step other than More, so that step is what a test sees.
 */
#include "store/gunzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace vantrel::store {
namespace {

// windowBits picks the wrapper as zlib defines it: 15 writes a zlib stream, 31 (15 + 16) a gzip
// member.
std::string deflated(const std::string& in, int windowBits) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The room must hold the whole result, since a single deflate call with Z_FINISH has to reach
  // Z_STREAM_END; the unused tail is cut off below.
  std::string out(deflateBound(&z, uLong(in.size())) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = uInt(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = uInt(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

// Feeds `in` a few bytes at a time, as a connection hands it on.
Gunzip::Step feed(Gunzip& g, const std::string& in, std::string& out, size_t limit, size_t piece = 7) {
  for (size_t k = 0; k < in.size(); k += piece) {
    // substr shortens the last piece. At 7 bytes a piece, even the ten-byte gzip header is split
    // over two calls.
    const auto step = g.Feed(std::string_view(in).substr(k, piece), out, limit);
    if (step != Gunzip::Step::More) return step;
  }
  return Gunzip::Step::More;
}

TEST(Gunzip, MembersInPiecesAndDamage) {
  const std::string a = "first member\n", b = std::string(100000, 'b');
  struct Case {
    const char* name;
    std::string in;
    Gunzip::Step step;
    bool ended;
    std::string out;
  } cases[] = {
      {"one member", deflated(a, 31), Gunzip::Step::More, true, a},
      {"zlib data", deflated(a, 15), Gunzip::Step::More, true, a},
      {"two members", deflated(a, 31) + deflated(b, 31), Gunzip::Step::More, true, a + b},
      {"cut inside the second", deflated(a, 31) + deflated(b, 31).substr(0, 30), Gunzip::Step::More, false, ""},
      {"no gzip", "plain text", Gunzip::Step::Damaged, false, ""},
      {"junk after a member", deflated(a, 31) + "junk", Gunzip::Step::Damaged, false, ""},
      {"nothing", "", Gunzip::Step::More, false, ""},
  };
  for (const Case& c : cases) {
    Gunzip g;
    std::string out;
    EXPECT_EQ(feed(g, c.in, out, size_t(1) << 20), c.step) << c.name;
    EXPECT_EQ(g.Ended(), c.ended) << c.name;
    // A stream that did not end may have left part of its text in out, so only ended ones are
    // compared.
    if (c.ended) {
      EXPECT_EQ(out, c.out) << c.name;
    }
  }
}

// A body that inflates a thousandfold stops at the limit, and what it holds
// never grows past it.
TEST(Gunzip, InflatesNoFurtherThanTheLimit) {
  const std::string bomb = deflated(std::string(size_t(64) << 20, '\0'), 31);
  ASSERT_LT(bomb.size(), size_t(100) << 10);
  constexpr size_t kLimit = size_t(1) << 20;
  Gunzip g;
  std::string out;
  EXPECT_EQ(feed(g, bomb, out, kLimit, 4096), Gunzip::Step::TooLarge);
  EXPECT_EQ(out.size(), kLimit);
  // The size alone would not show a string that doubled its buffer past the limit while growing.
  EXPECT_LE(out.capacity(), kLimit + 64);
}

}  // namespace
}  // namespace vantrel::store
