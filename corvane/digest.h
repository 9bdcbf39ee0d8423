// SHA-256 (FIPS 180-4), HMAC-SHA256 (RFC 2104), unpadded base64url (RFC 4648
// section 5) and a comparison whose time does not depend on where two texts
// first differ: what the panel's token and its cookie are made and checked
// with. No library the program links offers these on every system it is
// built for.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace corvane {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest Sha256(std::span<const unsigned char> data);
Sha256Digest Sha256(std::string_view data);
// HMAC-SHA256 of `message` under `key`.
Sha256Digest HmacSha256(std::string_view key, std::string_view message);

// The bytes in base64url without padding ("-" and "_" for "+" and "/").
std::string Base64URL(std::span<const unsigned char> bytes);

// Whether the two texts are equal, reading every byte of `a` and `b` up to
// the longer one's length whatever they hold; only their lengths show in
// the time it takes.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace corvane
