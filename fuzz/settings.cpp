// The settings file's reader and writer over untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = vl::state::parse_settings(bytes);
  for (const char* key : {vl::state::kBehaviouralArmKey, vl::state::kReportHomeKey, vl::state::kAutoUpdateKey}) {
    (void)vl::state::bool_setting(doc, key, false);
    (void)vl::state::bool_setting(doc, key, true);
  }
  if (vl::state::settings_document_usable(doc)) {
    // The writer's path for a document it keeps (an object, or null as an empty one): change one
    // key and serialise; the result reads back the same.
    nlohmann::json kept = doc->is_object() ? *doc : nlohmann::json::object();
    kept[vl::state::kReportHomeKey] = true;
    std::string text = vl::state::settings_text(kept);
    auto again = vl::state::parse_settings(text);
    if (!again || !vl::state::bool_setting(again, vl::state::kReportHomeKey, false)) __builtin_trap();
  }
  return 0;
}
