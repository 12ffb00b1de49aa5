// The engine's side files: thresholds, mask and hash lists from untrusted bytes.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "engine/classify/engine_files.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = vl::classify::parse_thresholds(text)) (void)vl::classify::check_thresholds(*t);
  (void)vl::classify::parse_mask(text);
  (void)vl::classify::load_hash_list(text);
  (void)vl::classify::list_file_entries(text, true);
  (void)vl::classify::list_file_entries(text, false);
  // Where type errors point: at the first byte of the value, for every element of an array.
  if (auto doc = vl::parse_json(text)) {
    const std::size_t count = doc->is_array() ? std::min<std::size_t>(doc->size(), 64) : 0;
    for (std::size_t k = 0; k <= count; ++k) {
      const std::size_t at = vl::json_value_offset(text, k == count ? std::string_view::npos : k);
      if (at >= text.size() || std::string_view("[{\"-0123456789tfn").find(text[at]) == std::string_view::npos)
        __builtin_trap();
    }
  }
  return 0;
}
