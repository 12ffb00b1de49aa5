#pragma once
// Ed25519 (RFC 8032) pieces the signed definitions need: a real check that 32 bytes encode a
// curve point (OpenSSL takes any 32 bytes as a key and only fails later), and the standard
// verification through OpenSSL.
#include <cstdint>
#include <span>
#include <string_view>

namespace vl::definitions {

// RFC 8032 section 5.1.3: y (the low 255 bits, little-endian) below p = 2^255 - 19, x recovered
// from the curve equation, and x = 0 with the sign bit set refused.
bool ed25519_point_valid(std::span<const std::uint8_t, 32> key);

// Standard (not strict) verification of a 64-byte signature over `message`.
bool ed25519_verify(std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 64> signature,
                    std::string_view message);

}  // namespace vl::definitions
