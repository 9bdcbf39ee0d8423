/*
 * Hashes bytes with SHA-256 and derives a keyed digest from it, next to a base64url encoder and an
 * equality check. Both Sha256 overloads and HmacSha256 end in digestOf, which cuts its input into
 * 64-byte blocks for blockAdd and then adds the padding. It takes two ranges so that HMAC can hash
 * a key block followed by a message without joining them in a new buffer. Working state is held in
 * locals; calls share only constant tables.
 */
#include "corvane/digest.h"

#include <algorithm>
#include <cstring>

namespace corvane {

namespace {

constexpr std::array<uint32_t, 64> kRound = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// Needs n from 1 to 31, since a shift by 32 is undefined; the callers use 2 to 25.
constexpr uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Folds one 64-byte block into the state.
void blockAdd(std::array<uint32_t, 8>& h, const unsigned char* p) {
  std::array<uint32_t, 64> w{};
  for (int i = 0; i < 16; ++i) {
    // Big-endian load: the bytes 61 62 63 80 become 0x61626380. Widening to uint32_t first keeps a
    // high byte out of a signed int's top bit.
    w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) | (uint32_t{p[4 * i + 2]} << 8) |
           uint32_t{p[4 * i + 3]};
  }
  for (int i = 16; i < 64; ++i) {
    const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
  for (int i = 0; i < 64; ++i) {
    const uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kRound[i] + w[i];
    const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    // Each variable takes its neighbour's old value, so the moves run from k back to a, and e must
    // read d before d is overwritten.
    k = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // Adding to the old state, modulo 2^32, chains this block to the ones before it.
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  h[5] += f;
  h[6] += g;
  h[7] += k;
}

// SHA-256 of the concatenation of `first` and `second`.
Sha256Digest digestOf(std::span<const unsigned char> first, std::span<const unsigned char> second) {
  std::array<uint32_t, 8> h = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                               0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<unsigned char, 64> block{};
  size_t used = 0;
  uint64_t total = 0;
  for (const auto part : {first, second}) {
    for (const unsigned char byte : part) {
      block[used++] = byte;
      // A full block is folded at once, so used is at most 63 after the loop and the 0x80 byte
      // always fits.
      if (used == block.size()) {
        blockAdd(h, block.data());
        used = 0;
      }
    }
    total += part.size();
  }
  // The padding: a one bit, zeros, and the length in bits, big-endian.
  block[used++] = 0x80;
  // The length needs the last 8 bytes. After 55 input bytes used is 56 and it still fits; after 56
  // it is 57, so this block is zero-filled and folded, and the length goes into another.
  if (used > 56) {
    std::fill(block.begin() + static_cast<std::ptrdiff_t>(used), block.end(), 0);
    blockAdd(h, block.data());
    used = 0;
  }
  // Clears what earlier input left in the buffer; the range is empty when used is 56.
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(used), block.begin() + 56, 0);
  const uint64_t bits = total * 8;
  for (int i = 0; i < 8; ++i) block[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
  blockAdd(h, block.data());
  Sha256Digest out{};
  for (int i = 0; i < 8; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<unsigned char>(h[i] >> (24 - 8 * j));
  }
  return out;
}

// A view, not a copy: the result is valid only as long as the characters behind s.
std::span<const unsigned char> bytesOf(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

}  // namespace

Sha256Digest Sha256(std::span<const unsigned char> data) { return digestOf(data, {}); }

Sha256Digest Sha256(std::string_view data) { return digestOf(bytesOf(data), {}); }

Sha256Digest HmacSha256(std::string_view key, std::string_view message) {
  std::array<unsigned char, 64> k{};
  // A key of exactly 64 bytes is used as it is; a longer one is replaced by its 32-byte digest.
  // Either way the rest of k stays zero.
  if (key.size() > k.size()) {
    const Sha256Digest short_ = Sha256(key);
    std::copy(short_.begin(), short_.end(), k.begin());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<unsigned char, 64> inner{}, outer{};
  for (size_t i = 0; i < k.size(); ++i) {
    inner[i] = static_cast<unsigned char>(k[i] ^ 0x36);
    outer[i] = static_cast<unsigned char>(k[i] ^ 0x5c);
  }
  const Sha256Digest in = digestOf(inner, bytesOf(message));
  return digestOf(outer, in);
}

std::string Base64URL(std::span<const unsigned char> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // The exact output length, 4n/3 rounded up: 1 byte gives 2 letters, 2 give 3, 32 give 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  const size_t rest = bytes.size() - i;
  // One leftover byte gives two letters and two give three, the missing low bits being zero: "f"
  // is 0x660000, whose top six-bit groups are 25 and 32, so "Zg".
  if (rest > 0) {
    uint32_t v = uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= uint32_t{bytes[i + 1]} << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // Unequal lengths set a bit that later ORs cannot clear. Without it "a" and "a" plus a zero byte
  // would match, because missing bytes read as zero.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff = static_cast<unsigned char>(diff | (x ^ y));
  }
  // Read through a volatile so that the loop is not cut short at the first
  // difference.
  volatile unsigned char result = diff;
  return result == 0;
}

}  // namespace corvane
