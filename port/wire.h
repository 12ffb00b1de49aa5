#pragma once
// Every byte that crosses the minifilter's communication port "\VellacortPort".
//
// All multi-byte fields are little-endian. The layouts are written and read field by field
// with explicit byte order, never by copying structures, so the same bytes come out on every
// target; each layout's size is checked at compile time.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

namespace vl::port {

inline constexpr std::uint32_t PROTOCOL_VERSION = 2;
inline constexpr const char16_t* kPortName = u"\\VellacortPort";
inline constexpr const char* kPortNameText = "\\VellacortPort";
inline constexpr const char* kDriverName = "vlcflt";

// ---- byte order helpers ------------------------------------------------------------------
inline std::uint16_t get_u16(const std::uint8_t* p) {
  return std::uint16_t(p[0] | (std::uint16_t(p[1]) << 8));
}
inline std::uint32_t get_u32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
         (std::uint32_t(p[3]) << 24);
}
inline std::uint64_t get_u64(const std::uint8_t* p) {
  return std::uint64_t(get_u32(p)) | (std::uint64_t(get_u32(p + 4)) << 32);
}
inline void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v);
  p[1] = std::uint8_t(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
inline void put_u64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}

// ---- connection context (8 bytes) ----------------------------------------------------------
enum class PortRole : std::uint32_t { Scan = 0, Control = 1 };

inline constexpr std::size_t kContextSize = 8;
struct ConnectionContext {
  std::uint32_t version = PROTOCOL_VERSION;
  std::uint32_t role = 0;
};
std::array<std::uint8_t, kContextSize> encode_context(const ConnectionContext& c);
ConnectionContext decode_context(std::span<const std::uint8_t, kContextSize> bytes);

// ---- scan request (1088 bytes, FILTER_MESSAGE_HEADER included) ------------------------------
inline constexpr std::size_t kPathCapacityUnits = 512;
inline constexpr std::size_t kScanRequestSize = 1088;
inline constexpr std::size_t kMessageHeaderSize = 16;  // ReplyLength, padding, MessageId
inline constexpr std::uint32_t kKindJournal = 1;

namespace req_off {
inline constexpr std::size_t reply_length = 0, message_id = 8, version = 16, reserved = 20,
                             kind = 24, requester_pid = 28, file_id = 32, volume = 40, size = 48,
                             path_units = 56, path = 64;
}
static_assert(req_off::path + kPathCapacityUnits * 2 == kScanRequestSize);

struct ScanRequest {
  std::uint64_t message_id = 0;
  std::uint32_t version = PROTOCOL_VERSION;
  std::uint32_t kind = 0;
  std::uint32_t requester_pid = 0;
  std::uint64_t file_id = 0;
  std::uint64_t volume = 0;
  std::uint64_t size = 0;
  std::uint16_t path_units = 0;
  std::array<char16_t, kPathCapacityUnits> path{};  // only the first path_units (at most 512) count
  std::uint32_t reply_length = 0;                   // header field; not read by the service
};

// The message as the driver lays it out. Reserved and padding bytes are 0.
std::array<std::uint8_t, kScanRequestSize> encode_request(const ScanRequest& r);
// Reads every field of a message of exactly kScanRequestSize bytes (shorter input is
// zero-extended, longer input is cut: the port delivers at most the buffer's size).
ScanRequest decode_request(std::span<const std::uint8_t> bytes);

// The used units of the path: the first min(path_units, 512).
std::u16string request_path_units(const ScanRequest& r);
// The path as UTF-8 text; an unpaired surrogate becomes U+FFFD.
std::string message_path(const ScanRequest& r);
// Whether the used units hold an unpaired surrogate (the text then names no file exactly).
bool path_has_unpaired_surrogate(const ScanRequest& r);
// Fills the path with `units` (at most 512 are stored) and sets path_units to their count,
// capped at 512 unless `declared_units` says otherwise.
void set_request_path(ScanRequest& r, std::u16string_view units,
                      std::optional<std::uint16_t> declared_units = std::nullopt);

// ---- reply (32 bytes, FILTER_REPLY_HEADER included) ------------------------------------------
enum class PortVerdict : std::uint32_t { Allow = 0, Block = 1, Arbitrate = 2 };
const char* verdict_word(PortVerdict v);  // "allow", "block", "arbitrate"

inline constexpr std::size_t kScanReplySize = 32;
struct ScanReply {
  std::uint32_t status = 0;
  std::uint64_t message_id = 0;
  std::uint32_t version = PROTOCOL_VERSION;
  std::uint32_t verdict = 0;  // PortVerdict as sent; a driver reads any value
  std::uint64_t score_scaled = 0;
};
std::array<std::uint8_t, kScanReplySize> encode_reply(const ScanReply& r);
ScanReply decode_reply(std::span<const std::uint8_t, kScanReplySize> bytes);

// ---- commands (16 bytes) -----------------------------------------------------------------
enum class CommandCode : std::uint32_t {
  QueryStats = 1,
  AddSuspect = 2,
  RemoveSuspect = 3,
  ClearSuspects = 4,
  PurgeCache = 5
};
inline constexpr std::size_t kCommandSize = 16;
struct Command {
  std::uint32_t version = PROTOCOL_VERSION;
  std::uint32_t command = 0;
  std::uint32_t pid = 0;
};
std::array<std::uint8_t, kCommandSize> encode_command(const Command& c);
Command decode_command(std::span<const std::uint8_t, kCommandSize> bytes);
// The answer buffer each command is given: 64, 0, 0, 0 and 4 bytes.
std::size_t answer_size(CommandCode c);

// ---- QueryStats answer (64 bytes) --------------------------------------------------------
inline constexpr std::size_t kCacheStatsSize = 64;
struct KernelCacheStats {
  std::uint32_t entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
  std::uint64_t invalidated_by_writes = 0;
  std::uint64_t cleanups_seen = 0;
  std::uint64_t cleanups_file_modified = 0;
  std::uint32_t suspects = 0;
  std::uint64_t suspect_writes = 0;
  bool operator==(const KernelCacheStats&) const = default;
};
std::array<std::uint8_t, kCacheStatsSize> encode_cache_stats(const KernelCacheStats& s);
// A shorter answer leaves the missing fields 0.
KernelCacheStats decode_cache_stats(std::span<const std::uint8_t> bytes);
// hits * 100 / (hits + misses) in double precision; 0 when both are 0.
double hit_rate_percent(const KernelCacheStats& s);

// ---- errors ------------------------------------------------------------------------------
namespace hresult {
inline constexpr std::uint32_t kFileNotFound = 0x80070002;        // no such port
inline constexpr std::uint32_t kAccessDenied = 0x80070005;        // connection refused
inline constexpr std::uint32_t kInvalidHandle = 0x80070006;       // closed or no handle
inline constexpr std::uint32_t kInvalidParameter = 0x80070057;    // malformed command
inline constexpr std::uint32_t kPortDisconnected = 0x800700E9;    // other end went away
inline constexpr std::uint32_t kConnectionLimit = 0x800704D6;     // slot limit reached
inline constexpr std::uint32_t kServiceAlreadyRunning = 0x80070420;
inline constexpr std::uint32_t kNoWaiterForReply = 0x801F0020;    // ERROR_FLT_NO_WAITER_FOR_REPLY
inline constexpr std::uint32_t kNotImplemented = 0x80004001;
}  // namespace hresult

struct PortError {
  enum class Kind { Connect, GetMessage, Reply, Protocol, Unsupported };
  Kind kind = Kind::Unsupported;
  std::uint32_t hresult = 0;  // Connect, GetMessage, Reply
  std::uint32_t got = 0;      // Protocol
  std::uint32_t want = 0;     // Protocol

  static PortError connect(std::uint32_t hr) { return {Kind::Connect, hr, 0, 0}; }
  static PortError get_message(std::uint32_t hr) { return {Kind::GetMessage, hr, 0, 0}; }
  static PortError reply(std::uint32_t hr) { return {Kind::Reply, hr, 0, 0}; }
  static PortError protocol(std::uint32_t got, std::uint32_t want) {
    return {Kind::Protocol, 0, got, want};
  }
  static PortError unsupported() { return {Kind::Unsupported, 0, 0, 0}; }
  bool is_late_reply() const { return kind == Kind::Reply && hresult == hresult::kNoWaiterForReply; }
};
std::string port_error_text(const PortError& e);

}  // namespace vl::port
