// Port messages from the driver: scan requests, command answers and the other fixed layouts.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "port/open_path.h"
#include "port/wire.h"

using namespace vl::port;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  // Any length must decode, including zero bytes, so there is no size check first.
  ScanRequest r = decode_request(bytes);
  std::string text = message_path(r);
  bool unpaired = path_has_unpaired_surrogate(r);
  auto open = request_open_path(r);
  if (r.path_units == 0 && !text.empty()) __builtin_trap();
  if (text.size() > 3 * kPathCapacityUnits) __builtin_trap();  // at most 3 bytes per unit
  // Checked one way only: a well-formed name must give a path to open.
  if (!unpaired && !open) __builtin_trap();
  (void)globalroot_path(text);
  // Re-encoding gives the same fields back.
  ScanRequest again = decode_request(encode_request(r));
  // Compares the decoded text and not the raw units.
  if (again.message_id != r.message_id || again.path_units != r.path_units ||
      message_path(again) != text)
    __builtin_trap();

  KernelCacheStats s = decode_cache_stats(bytes);
  (void)hit_rate_percent(s);
  // Shorter input is decoded too, but the round trip is required only for a full-size block.
  if (size >= kCacheStatsSize && !(decode_cache_stats(encode_cache_stats(s)) == s)) __builtin_trap();
  std::uint8_t fixed[kScanReplySize] = {};
  // Short input is padded with zeros and long input cut. The command and context decoders read the
  // same buffer, so their sizes must not exceed kScanReplySize.
  std::memcpy(fixed, data, size < sizeof fixed ? size : sizeof fixed);
  (void)decode_reply(std::span<const std::uint8_t, kScanReplySize>(fixed));
  (void)decode_command(std::span<const std::uint8_t, kCommandSize>(fixed, kCommandSize));
  (void)decode_context(std::span<const std::uint8_t, kContextSize>(fixed, kContextSize));
  return 0;
}
