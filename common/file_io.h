#pragma once
// Whole-file reads with a size cap, reporting the system's error text.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>

#include "common/result.h"

namespace vl {

inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// The file's bytes. Errors: the system's text ("<text> (os error N)"), or, for a file larger
// than `max_bytes`, "file is larger than <max_bytes> bytes".
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes = kNoLimit);
// As above, reading in 1 MiB chunks and handing each chunk to `on_chunk` as it arrives (to hash
// the bytes in the same pass).
Result<std::string> read_file_bytes(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    const std::function<void(std::string_view)>& on_chunk);
// As read_file_bytes, and the bytes must be UTF-8: "stream did not contain valid UTF-8".
Result<std::string> read_file_text(const std::filesystem::path& path, std::uint64_t max_bytes = kNoLimit);

}  // namespace vl
