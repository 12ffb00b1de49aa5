#pragma once
// The path through which the service opens the file a request names.
#include <filesystem>
#include <optional>
#include <string>

#include "port/wire.h"

namespace vl::port {

// "\\?\GLOBALROOT" + the text when the text is at least 8 bytes and begins with "\Device\";
// otherwise the text unchanged.
std::string globalroot_path(const std::string& device_path);

// The request's path for opening, built from its raw UTF-16 units so that a name with an
// unpaired surrogate still names exactly that file (Windows). Where file names are bytes and the
// units carry UTF-8 names, a name that does not decode names no file: empty.
std::optional<std::filesystem::path> request_open_path(const ScanRequest& r);

}  // namespace vl::port
