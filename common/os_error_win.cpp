/*
 * Reads the thread's last Windows error code and turns a code into UTF-8 text, with a substitute
 * when the system has no message for it.
 */
#include <windows.h>

#include <string>

#include "common/os_error.h"
#include "common/text.h"

namespace vl {

std::uint32_t last_os_error() { return static_cast<std::uint32_t>(GetLastError()); }

std::string os_error_text(std::uint32_t code) {
  wchar_t buf[2048];
  // Without FORMAT_MESSAGE_IGNORE_INSERTS, a message with a placeholder such as %1 would look for
  // arguments that are not passed.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                           0, buf, DWORD(sizeof buf / sizeof buf[0]), nullptr);
  std::string text;
  if (n == 0) {
    text = "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(GetLastError()) + ")";
  } else {
    text = utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(buf), n));
    text = std::string(trim_end(text));
  }
  return text + " (os error " + std::to_string(code) + ")";
}

}  // namespace vl
