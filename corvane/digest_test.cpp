/*
 * Checks the digest functions against published vectors and against inputs chosen for their
 * length. The tests for hashing, HMAC and base64url loop over a local table of cases, and digests
 * are compared as hex text through hex. The EXPECT macros let a loop go on after a mismatch, so
 * one run reports every failing case.
 */
#include "corvane/digest.h"

#include <string>

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Gives 64 lower-case digits, high half of each byte first, which is the form the expected strings
// are written in.
std::string hex(const Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// FIPS 180-4's examples, and lengths on both sides of the 56 bytes past
// which the padding takes a block of its own.
TEST(Sha256, StandardVectorsAndPaddingEdges) {
  struct Case {
    std::string data;
    const char* want;
  };
  // With 55 letters the padding just fits the same block, with 56 it spills into a second, and
  // with 64 it fills a block of its own. A million letters are exactly 15625 full blocks.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
      {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Prints the length, not the data, which can be a million letters long.
  for (const auto& c : cases) EXPECT_EQ(hex(Sha256(c.data)), c.want) << c.data.size() << " bytes";
}

// RFC 4231's test cases 1, 2, 3, 6 and 7 (a key longer than a block is
// hashed first).
TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    std::string key, data;
    const char* want;
  };
  // The 131-byte keys take the branch that hashes the key; the 20-byte and 4-byte ones are
  // zero-filled to a block.
  const Case cases[] = {
      {std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
       "hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(HmacSha256(c.key, c.data)), c.want) << c.data;
}

// RFC 4648's examples, unpadded, and the two letters base64url changes.
TEST(Base64URL, StandardVectorsWithoutPadding) {
  struct Case {
    std::string bytes;
    const char* want;
  };
  // Lengths 0 to 6 meet each remainder modulo 3. The bytes fb ff split into the values 62, 63 and
  // 60, hence "-_8".
  const Case cases[] = {{"", ""},         {"f", "Zg"},         {"fo", "Zm8"},       {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64URL({reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()}), c.want);
  }
  // 32 bytes are ten groups of three, 40 letters, and two leftover bytes, 3 more.
  EXPECT_EQ(Base64URL(Sha256("")).size(), 43u);
}

TEST(ConstantTimeEqual, EqualOnlyWhenEveryByteAndTheLengthAgree) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("token", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokex"));
  EXPECT_FALSE(ConstantTimeEqual("xoken", "token"));
  EXPECT_FALSE(ConstantTimeEqual("token", "tokens"));
  EXPECT_FALSE(ConstantTimeEqual("", "t"));
  // The explicit length 3 keeps the text from ending at its zero byte; cut there, it would equal
  // "a".
  EXPECT_FALSE(ConstantTimeEqual(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace corvane
