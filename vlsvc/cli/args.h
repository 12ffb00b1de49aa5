#pragma once
// A command's arguments as the program received them.
#include <span>
#include <string>

namespace vlsvc {

using Args = std::span<const std::string>;

}  // namespace vlsvc
