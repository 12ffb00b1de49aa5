// The settings file's reader and writer over untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "state/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto doc = vlsvc::parse_settings(bytes);
  for (const char* key : {vlsvc::kBehaviouralArmKey, vlsvc::kReportHomeKey, vlsvc::kAutoUpdateKey}) {
    (void)vlsvc::bool_setting(doc, key, false);
    (void)vlsvc::bool_setting(doc, key, true);
  }
  if (vlsvc::settings_document_usable(doc)) {
    // The writer's path for a document it keeps (an object, or null as an empty one): change one
    // key and serialise; the result reads back the same.
    nlohmann::json kept = doc->is_object() ? *doc : nlohmann::json::object();
    kept[vlsvc::kReportHomeKey] = true;
    std::string text = vlsvc::settings_text(kept);
    auto again = vlsvc::parse_settings(text);
    if (!again || !vlsvc::bool_setting(again, vlsvc::kReportHomeKey, false)) __builtin_trap();
  }
  return 0;
}
