#pragma once
#include <cstdint>
#include <string>

namespace vl {

// The calling thread's last system error code (GetLastError on Windows, errno elsewhere).
std::uint32_t last_os_error();
// "<system text> (os error N)": the system's message for the code, trailing line break removed.
std::string os_error_text(std::uint32_t code);
inline std::string last_os_error_text() { return os_error_text(last_os_error()); }

}  // namespace vl
