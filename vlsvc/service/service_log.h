#pragma once
// The service log: standard output and standard error of the service go to one file, rolled
// over when it has grown past 20 MiB.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vl::svc {

inline constexpr std::uint64_t kLogRotateBytes = 20971520;

// Creates the log's folder (an error is returned) and, when the log is larger than
// kLogRotateBytes, renames it to the same path with ".1" appended, replacing an older copy (a
// failed rename is ignored).
std::optional<std::string> prepare_log(const std::filesystem::path& path);

// prepare_log, then opens the log for appending (shared for reading, writing and deleting) and
// makes it the process's standard output and standard error, the C runtime's streams included.
// Empty on success, else the system's error text; on failure the output stays where it was.
std::optional<std::string> redirect_log(const std::filesystem::path& path);

}  // namespace vl::svc
