#include <cerrno>
#include <cstring>
#include <string>

#include "common/os_error.h"

namespace vl {

std::uint32_t last_os_error() { return static_cast<std::uint32_t>(errno); }

std::string os_error_text(std::uint32_t code) {
  char buf[256];
  // GNU strerror_r returns the text (maybe not in buf); XSI returns an int.
  auto r = strerror_r(static_cast<int>(code), buf, sizeof buf);
  std::string text;
  if constexpr (std::is_same_v<decltype(r), char*>)
    text = r;
  else
    text = r == 0 ? buf : "Unknown error";
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace vl
