// Signed definitions: envelope verification, payload parsing, base64/hex decoding and the
// Ed25519 point check on arbitrary bytes. The first byte picks the entry point.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/definitions/definitions.h"
#include "engine/definitions/ed25519.h"

namespace {
// Any valid curve point will do: the envelope checks past the key are what is fuzzed.
constexpr const char* kKey = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  using namespace vl::definitions;
  switch (mode % 6) {
    case 0: (void)verify_definitions(kKey, rest); break;
    case 1: (void)parse_definitions_payload(rest); break;
    case 2: (void)base64_decode(rest); break;
    case 3: (void)hex_decode(rest); break;
    case 4:
      if (rest.size() >= 32) {
        std::span<const std::uint8_t, 32> key(data + 1, 32);
        if (ed25519_point_valid(key) && rest.size() >= 96) {
          std::span<const std::uint8_t, 64> sig(data + 33, 64);
          (void)ed25519_verify(key, sig, rest.substr(96));
        }
      }
      break;
    case 5: (void)verify_definitions(rest.substr(0, 64), rest.size() > 64 ? rest.substr(64) : std::string_view()); break;
  }
  return 0;
}
