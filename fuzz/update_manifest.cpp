// The update manifest parser and the installer name over untrusted bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/update.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)vl::update::parse_version(bytes);
  auto m = vl::update::parse_update_manifest(bytes);
  if (m) {
    (void)vl::update::parse_version(m->version);
    auto name = vl::update::installer_file_name(*m);
    if (name) {
      // An accepted name never leaves the updates folder or carries script metacharacters.
      for (char c : *name) {
        if (c == '/' || c == '\\' || c == '%' || c == '"' || c == ':' || c == ' ') __builtin_trap();
      }
    }
  }
  return 0;
}
