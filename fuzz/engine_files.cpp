// The engine's side files: thresholds, mask and hash lists from untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/classify/engine_files.h"
#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = vl::parse_thresholds(text)) (void)vl::check_thresholds(*t);
  (void)vl::parse_mask(text);
  (void)vl::load_hash_list(text);
  (void)vl::list_file_entries(text, true);
  (void)vl::list_file_entries(text, false);
  (void)vl::parse_json(text);
  return 0;
}
