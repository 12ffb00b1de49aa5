#include <windows.h>

#include <string>

#include "common/data_dir.h"
#include "common/text.h"

namespace vl {

std::filesystem::path program_data_dir() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, DWORD(sizeof buf / sizeof buf[0]));
  if (n > 0 && n < sizeof buf / sizeof buf[0]) {
    // Text that is not valid UTF-16 (an unpaired surrogate) does not count.
    bool valid = true;
    for (DWORD i = 0; i < n; ++i) {
      wchar_t c = buf[i];
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 < n && buf[i + 1] >= 0xDC00 && buf[i + 1] <= 0xDFFF) { ++i; continue; }
        valid = false;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        valid = false;
      }
    }
    if (valid) return std::filesystem::path(std::wstring(buf, n));
  }
  return std::filesystem::path(L"C:\\ProgramData");
}

std::filesystem::path vellacort_dir() { return program_data_dir() / L"Vellacort"; }

std::filesystem::path fixed_data_path(std::string_view rel) {
  return path_from_utf8(std::string("C:\\ProgramData\\Vellacort\\") + std::string(rel));
}

std::filesystem::path default_log_path() { return fixed_data_path("vlsvc.log"); }

}  // namespace vl
