#pragma once
// The status file: how the service tells the tray program its state. One small JSON object in
// the data folder, "status.json", replaced whole (temporary file, then rename) on every write.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl::state {

// The run loop's state, one byte. Values past NoDriver are written as NoDriver.
enum class ServiceState : std::uint8_t { Starting = 0, Ok = 1, RestartRequired = 2, NoDriver = 3 };

// "starting", "ok", "restart-required", "no-driver".
std::string_view state_word(ServiceState state);

// <data folder>\Vellacort\status.json. Computing it creates nothing.
std::filesystem::path status_path();
// The temporary file beside it: status.json.tmp.
std::filesystem::path status_temp_path();

// Whole seconds since 1970-01-01 00:00:00 UTC; 0 for a time before that.
std::uint64_t epoch_seconds(std::chrono::system_clock::time_point now);

// The file's bytes: keys "mode", "protecting", "state", "updated_epoch" in that order, two
// blanks of indentation, no newline after the closing brace.
std::string status_text(ServiceState state, std::string_view mode, std::uint64_t updated_epoch);

// Writes the status for `now` (the current time by default): creates the folder, writes the
// temporary file and renames it over status.json. Empty on success, else the system's error
// text; a failure before the rename leaves the previous file in place.
std::optional<std::string> write_status(ServiceState state, std::string_view mode);
std::optional<std::string> write_status(ServiceState state, std::string_view mode,
                                        std::chrono::system_clock::time_point now);

}  // namespace vl::state
