#pragma once
// A command's arguments as the program received them.
#include <span>
#include <string>

namespace vl::svc {

using Args = std::span<const std::string>;

}  // namespace vl::svc
