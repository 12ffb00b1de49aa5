#pragma once
// Test helpers: the test key pair (from the fixed seed the build gives the tests), Ed25519
// signing with OpenSSL, base64 encoding and envelope building.
#include <cstddef>
#include <string>
#include <string_view>

namespace vl::definitions::testing {

// The private key's seed and the public key derived from it, as lower-case hex.
std::string test_seed_hex();
std::string test_public_key_hex();

// The 64-byte Ed25519 signature of `message` with the test key.
std::string sign(std::string_view message);

// Standard base64 with '=' padding; a line break after every `line_len` characters when set.
std::string base64_encode(std::string_view bytes, std::size_t line_len = 0);

// {"format":1,"payload_b64":...,"sig_b64":...} for the payload, signed with the test key.
std::string envelope_for(std::string_view payload);

// A SHA-256-like text: 64 hex digits derived from `n`.
std::string hash_text(unsigned n);

}  // namespace vl::definitions::testing
