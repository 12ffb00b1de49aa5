/*
 * Builds signed definitions envelopes for the tests, all from one Ed25519 key derived from the
 * seed macro. envelope_for drives the chain: it signs the raw payload bytes, base64-encodes
 * payload and signature separately, and puts both into a JSON object. The key is rebuilt from the
 * seed for each use, so the functions share no state and can be called in any order. A bad seed or
 * a failed OpenSSL call surfaces as std::runtime_error.
 */
#include "engine/definitions/tests/signing.h"

#include <openssl/evp.h>

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/definitions/definitions.h"
#include "common/hex.h"
#include "common/sha256.h"

namespace vl::definitions::testing {
namespace {

// The caller owns the returned key and must release it with EVP_PKEY_free.
EVP_PKEY* test_private_key() {
  auto seed = hex_decode(VL_TEST_DEFINITIONS_SEED);
  if (!seed || seed->size() != 32) throw std::runtime_error("bad test seed");
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed->data(), seed->size());
  if (!k) throw std::runtime_error("EVP_PKEY_new_raw_private_key failed");
  return k;
}

}  // namespace

std::string test_seed_hex() { return VL_TEST_DEFINITIONS_SEED; }

std::string test_public_key_hex() {
  EVP_PKEY* k = test_private_key();
  std::uint8_t pub[32];
  std::size_t len = sizeof pub;
  bool ok = EVP_PKEY_get_raw_public_key(k, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(k);
  if (!ok) throw std::runtime_error("EVP_PKEY_get_raw_public_key failed");
  return vl::hex_lower(std::span<const std::uint8_t>(pub, 32));
}

std::string sign(std::string_view message) {
  EVP_PKEY* k = test_private_key();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
  // one-shot call.
  bool ok = ctx && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k) == 1 &&
            EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                           reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1 &&
            len == 64;
  // Freed before the throw so that a failure leaks nothing; a null ctx is fine here.
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  if (!ok) throw std::runtime_error("EVP_DigestSign failed");
  return sig;
}

std::string base64_encode(std::string_view bytes, std::size_t line_len) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Without the uint8_t casts, a byte from 0x80 up could sign-extend and spoil its neighbours'
    // bits.
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                      std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) plain.push_back(alphabet[(v >> s) & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing bytes count as zero bits: the single byte 'M' (77) gives indexes 19 and 16, so
    // "TQ==".
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    plain.push_back(alphabet[(v >> 18) & 63]);
    plain.push_back(alphabet[(v >> 12) & 63]);
    plain.push_back(rest == 2 ? alphabet[(v >> 6) & 63] : '=');
    plain.push_back('=');
  }
  if (line_len == 0) return plain;
  std::string out;
  // The last piece gets its CRLF too: 8 characters with line_len 5 become lines of 5 and 3.
  for (std::size_t p = 0; p < plain.size(); p += line_len) {
    out += plain.substr(p, line_len);
    out += "\r\n";
  }
  return out;
}

std::string envelope_for(std::string_view payload) {
  nlohmann::json env = {{"format", 1}, {"payload_b64", base64_encode(payload)}, {"sig_b64", base64_encode(sign(payload))}};
  return env.dump();
}

std::string hash_text(unsigned n) {
  auto d = vl::sha256(std::to_string(n));
  return vl::hex_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

}  // namespace vl::definitions::testing
