// Signed definitions: verifying an envelope near the 4 MiB download cap, the curve point
// check, and one live look-up.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <string>

#include <nlohmann/json.hpp>

#include "engine/definitions/definitions.h"
#include "engine/definitions/ed25519.h"
#include "engine/definitions/live_definitions.h"
#include "common/hex.h"
#include "common/sha256.h"

namespace {

using namespace vl;
using namespace vl::definitions;

// RFC 8032 test 1 key pair: any pair will do here.
constexpr const char* kSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
// envelope() signs with kSeed and BM_VerifyEnvelope checks with this key, so change both or
// neither: a mismatch makes verification fail and the benchmark skip.
constexpr const char* kPub = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";

// Hashes the decimal text of the number, so 7 hashes the string "7". The entries are 64 lowercase
// hex digits and the same on every run.
std::string hash_text(unsigned n) {
  auto d = vl::sha256(std::to_string(n));
  return vl::hex_lower(std::span<const std::uint8_t>(d.data(), d.size()));
}

// Base64 with padding: three bytes become four characters, so the 64-byte signature becomes 88,
// ending in "==".
std::string b64(std::string_view bytes) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t come first because char may be signed, and a byte of 0x80 or more would
    // then spread ones over the higher bits. "Man" packs to 0x4D616E, which splits into 19, 22, 5,
    // 46: "TWFu".
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16 | std::uint32_t(std::uint8_t(bytes[i + 1])) << 8 |
                      std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(a[(v >> s) & 63]);
  }
  // Zero, one or two bytes remain. One byte gives two characters and "==", so "M" becomes "TQ==";
  // two give three characters and "=".
  std::size_t rest = bytes.size() - i;
  if (rest) {
    std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(rest == 2 ? a[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string envelope(unsigned entries) {
  nlohmann::json allow = nlohmann::json::array(), block = nlohmann::json::array();
  // Indexes divisible by four go to the block list: 40000 entries make 10000 blocked and 30000
  // allowed.
  for (unsigned i = 0; i < entries; ++i) (i % 4 ? allow : block).push_back(hash_text(i));
  // The signature covers exactly these dumped bytes, so the same string must be signed and encoded
  // below; dumping again after a change would break the match.
  std::string payload = nlohmann::json{{"version", 1}, {"allow", allow}, {"block", block}}.dump();
  auto seed = hex_decode(kSeed).value();
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  std::size_t len = 64;
  // The digest argument is null because Ed25519 does its own hashing; OpenSSL then signs the whole
  // message in one EVP_DigestSign call, without updates.
  EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, k);
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(k);
  return nlohmann::json{{"format", 1}, {"payload_b64", b64(payload)}, {"sig_b64", b64(sig)}}.dump();
}

void BM_VerifyEnvelope(benchmark::State& state) {
  const std::string env = envelope(unsigned(state.range(0)));
  for (auto _ : state) {
    auto r = verify_definitions(kPub, env);
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(env.size()));
  state.counters["envelope_bytes"] = double(env.size());
}
// 40000 entries make an envelope of about 3.8 MB, just under the 4 MiB cap.
BENCHMARK(BM_VerifyEnvelope)->Arg(100)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_PointCheck(benchmark::State& state) {
  auto key = hex_decode(kPub).value();
  // The fixed-extent span requires at least 32 bytes; the 64 hex digits of kPub decode to exactly
  // that.
  std::span<const std::uint8_t, 32> k(key.data(), 32);
  for (auto _ : state) benchmark::DoNotOptimize(ed25519_point_valid(k));
}
BENCHMARK(BM_PointCheck);

void BM_LiveLookup(benchmark::State& state) {
  HashSet allow, block;
  for (unsigned i = 0; i < 40000; ++i) (i % 4 ? allow : block).insert(hash_text(i));
  LiveDefinitions live(1, std::move(allow), std::move(block));
  // The sets hold the hashes of 0 to 39999, so this probe is in neither and the benchmark times a
  // miss.
  const std::string probe = hash_text(1234567);
  for (auto _ : state) benchmark::DoNotOptimize(live.blocks(probe));
}
BENCHMARK(BM_LiveLookup);

}  // namespace
