#pragma once
// The tray's reading of the service's status file: the protection state, the mode and the time
// of writing, and the freshness rule that turns an old status into "not protecting".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vl::tray {

// The tray's own reading of the status "state" word.
enum class TrayState : std::uint8_t { Starting = 0, Protecting = 1, RestartRequired = 2, Unknown = 3 };

struct TrayStatus {
  std::string mode;               // "armed", "shadow", or empty when absent or not a string
  std::uint64_t updated_epoch = 0;  // 0 unless a JSON integer from 0 to 2^64 - 1
  bool protecting = false;        // state == Protecting
  TrayState state = TrayState::Unknown;
};

// The service writes four short members; anything larger is not a status file.
inline constexpr std::uint64_t kMaxStatusBytes = 64 * 1024;

// A status older than this many seconds says nothing about the present.
inline constexpr std::uint64_t kStatusFreshSecs = 30;

// One reading of the file's bytes: empty when they are not UTF-8 text or not one JSON document
// (nesting capped by the JSON reader).
std::optional<TrayStatus> parse_status(std::string_view bytes);

// Reads the status file in the data folder anew; every failure (missing, unreadable, larger
// than kMaxStatusBytes, not UTF-8, not JSON) gives nothing.
std::optional<TrayStatus> read_status();

// Fresh when now - updated_epoch <= 30 seconds; a time in the future counts as age 0.
bool is_fresh(const TrayStatus& status, std::uint64_t now);

// A reading that exists, is fresh and says so.
bool fresh_protecting(const std::optional<TrayStatus>& status, std::uint64_t now);
bool fresh_restart_required(const std::optional<TrayStatus>& status, std::uint64_t now);

// Whole seconds since 1970 from the system clock; 0 before 1970.
std::uint64_t now_epoch_secs();

}  // namespace vl::tray
