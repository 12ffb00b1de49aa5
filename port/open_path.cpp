/*
 * Gives NT device paths a prefix that Win32 file calls accept.
 */
#include "port/open_path.h"

namespace vl::port {

std::string globalroot_path(const std::string& device_path) {
  if (device_path.size() >= 8 && device_path.starts_with("\\Device\\"))
    return "\\\\?\\GLOBALROOT" + device_path;
  return device_path;
}

}  // namespace vl::port
