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
  if (doc && doc->is_object()) {
    // The writer's path: change one key and serialise; the result reads back the same.
    (*doc)[vlsvc::kReportHomeKey] = true;
    std::string text = vlsvc::settings_text(*doc);
    auto again = vlsvc::parse_settings(text);
    if (!again || !vlsvc::bool_setting(again, vlsvc::kReportHomeKey, false)) __builtin_trap();
  }
  return 0;
}
