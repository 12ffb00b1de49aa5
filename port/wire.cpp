/*
 * Converts the records exchanged with the driver to fixed-size byte arrays and back, and turns
 * request paths, verdicts and errors into text. Fields are written one by one at explicit offsets,
 * so the layout does not depend on how the compiler pads the structs. Encoders start from a zeroed
 * array, which leaves the reserved gaps 0. The decoders that take a span of any length first copy
 * it into a zeroed full-size array, so a short message reads as if padded with zeros and a long
 * one is cut. A request's path_units is carried as received, and the functions that read the path
 * limit it to the buffer themselves.
 */
#include "port/wire.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "common/text.h"

namespace vl::port {

// Field layouts: offset + width of the last field is the size of each record.
static_assert(kContextSize == 4 + 4);
// The checks from here to path chain each offset to the one before, so moving or resizing a single
// request field stops the build.
static_assert(req_off::message_id + 8 == req_off::version);
// The second 4 is the reserved word between version and kind.
static_assert(req_off::version + 4 + 4 == req_off::kind);
static_assert(req_off::kind + 4 == req_off::requester_pid);
static_assert(req_off::requester_pid + 4 == req_off::file_id);
static_assert(req_off::file_id + 8 == req_off::volume);
static_assert(req_off::volume + 8 == req_off::size);
static_assert(req_off::size + 8 == req_off::path_units);
// Six bytes of padding follow the 16-bit count and bring the path to offset 64.
static_assert(req_off::path_units + 2 + 6 == req_off::path);
// 64 bytes of fields plus 512 path units of two bytes each.
static_assert(kScanRequestSize == 1088);
static_assert(kScanReplySize == 4 + 4 + 8 + 4 + 4 + 8);
static_assert(kCommandSize == 4 + 4 + 4 + 4);
// 4 + 4 + 40 + 4 + 4 + 8 = 64. The first 4 and the one after suspects are gaps that the encoder
// leaves at 0.
static_assert(kCacheStatsSize == 4 + 4 + 8 * 5 + 4 + 4 + 8);

std::array<std::uint8_t, kContextSize> encode_context(const ConnectionContext& c) {
  std::array<std::uint8_t, kContextSize> b{};
  put_u32(b.data(), c.version);
  put_u32(b.data() + 4, c.role);
  return b;
}

// The fixed extent of the span makes the length part of the type, so no size check is needed here.
ConnectionContext decode_context(std::span<const std::uint8_t, kContextSize> b) {
  return {get_u32(b.data()), get_u32(b.data() + 4)};
}

std::array<std::uint8_t, kScanRequestSize> encode_request(const ScanRequest& r) {
  std::array<std::uint8_t, kScanRequestSize> b{};
  using namespace req_off;
  put_u32(b.data() + reply_length, r.reply_length);
  put_u64(b.data() + message_id, r.message_id);
  put_u32(b.data() + version, r.version);
  put_u32(b.data() + kind, r.kind);
  put_u32(b.data() + requester_pid, r.requester_pid);
  put_u64(b.data() + file_id, r.file_id);
  put_u64(b.data() + volume, r.volume);
  put_u64(b.data() + size, r.size);
  put_u16(b.data() + path_units, r.path_units);
  // The whole buffer is written whatever path_units says, so units beyond the count travel too and
  // must be zero if the tail is to be zero.
  for (std::size_t i = 0; i < kPathCapacityUnits; ++i)
    put_u16(b.data() + path + 2 * i, std::uint16_t(r.path[i]));
  return b;
}

ScanRequest decode_request(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kScanRequestSize> b{};
  // The smaller of the two sizes bounds both the read and the write: 20 bytes in copy 20, 5000 in
  // copy 1088.
  std::memcpy(b.data(), bytes.data(), std::min(bytes.size(), b.size()));
  using namespace req_off;
  ScanRequest r;
  r.reply_length = get_u32(b.data() + reply_length);
  r.message_id = get_u64(b.data() + message_id);
  r.version = get_u32(b.data() + version);
  r.kind = get_u32(b.data() + kind);
  r.requester_pid = get_u32(b.data() + requester_pid);
  r.file_id = get_u64(b.data() + file_id);
  r.volume = get_u64(b.data() + volume);
  r.size = get_u64(b.data() + size);
  // Not limited here: a count of 600 survives decoding, so code that indexes path by it has to
  // apply the limit first.
  r.path_units = get_u16(b.data() + path_units);
  for (std::size_t i = 0; i < kPathCapacityUnits; ++i)
    r.path[i] = char16_t(get_u16(b.data() + path + 2 * i));
  return r;
}

std::u16string request_path_units(const ScanRequest& r) {
  // A count of 600 yields the first 512 units, a count of 0 an empty string.
  std::size_t n = std::min<std::size_t>(r.path_units, kPathCapacityUnits);
  return std::u16string(r.path.data(), n);
}

std::string message_path(const ScanRequest& r) { return utf16_to_utf8(request_path_units(r)); }

// Looks only at the units within the declared count, so a pair split by the count is reported even
// if its second half is in the buffer.
bool path_has_unpaired_surrogate(const ScanRequest& r) {
  std::size_t n = std::min<std::size_t>(r.path_units, kPathCapacityUnits);
  for (std::size_t i = 0; i < n; ++i) {
    char16_t c = r.path[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 < n && r.path[i + 1] >= 0xDC00 && r.path[i + 1] <= 0xDFFF) {
        // Steps over the low half; otherwise the next round would see it alone and report a valid
        // pair as broken.
        ++i;
        continue;
      }
      return true;
    }
    // A low half met here had no high half before it.
    if (c >= 0xDC00 && c <= 0xDFFF) return true;
  }
  return false;
}

void set_request_path(ScanRequest& r, std::u16string_view units,
                      std::optional<std::uint16_t> declared_units) {
  // Clears what a longer, earlier path may have left, since the encoder sends the whole buffer.
  r.path.fill(0);
  std::size_t n = std::min(units.size(), kPathCapacityUnits);
  std::copy_n(units.data(), n, r.path.data());
  // A declared count is stored unchecked, even if it differs from the units copied; this lets a
  // caller build a request whose count is wrong.
  r.path_units = declared_units ? *declared_units : std::uint16_t(n);
}

const char* verdict_word(PortVerdict v) {
  switch (v) {
    case PortVerdict::Allow: return "allow";
    case PortVerdict::Block: return "block";
    case PortVerdict::Arbitrate: return "arbitrate";
  }
  // Reached for a number cast to PortVerdict that matches none of the three values.
  return "unknown";
}

std::array<std::uint8_t, kScanReplySize> encode_reply(const ScanReply& r) {
  std::array<std::uint8_t, kScanReplySize> b{};
  put_u32(b.data(), r.status);
  // Offsets 4 to 7 are skipped and stay 0, which puts the 64-bit id at offset 8.
  put_u64(b.data() + 8, r.message_id);
  put_u32(b.data() + 16, r.version);
  put_u32(b.data() + 20, r.verdict);
  put_u64(b.data() + 24, r.score_scaled);
  return b;
}

ScanReply decode_reply(std::span<const std::uint8_t, kScanReplySize> b) {
  ScanReply r;
  r.status = get_u32(b.data());
  r.message_id = get_u64(b.data() + 8);
  r.version = get_u32(b.data() + 16);
  r.verdict = get_u32(b.data() + 20);
  r.score_scaled = get_u64(b.data() + 24);
  return r;
}

std::array<std::uint8_t, kCommandSize> encode_command(const Command& c) {
  std::array<std::uint8_t, kCommandSize> b{};
  put_u32(b.data(), c.version);
  put_u32(b.data() + 4, c.command);
  put_u32(b.data() + 8, c.pid);
  return b;
}

Command decode_command(std::span<const std::uint8_t, kCommandSize> b) {
  return {get_u32(b.data()), get_u32(b.data() + 4), get_u32(b.data() + 8)};
}

// A caller can size its answer buffer from this: 64 bytes for the counters, 4 for a purge, none
// for the other commands.
std::size_t answer_size(CommandCode c) {
  switch (c) {
    case CommandCode::QueryStats: return kCacheStatsSize;
    case CommandCode::PurgeCache: return 4;
    default: return 0;
  }
}

std::array<std::uint8_t, kCacheStatsSize> encode_cache_stats(const KernelCacheStats& s) {
  std::array<std::uint8_t, kCacheStatsSize> b{};
  put_u32(b.data() + 4, s.entries);
  put_u64(b.data() + 8, s.hits);
  put_u64(b.data() + 16, s.misses);
  put_u64(b.data() + 24, s.invalidated_by_writes);
  put_u64(b.data() + 32, s.cleanups_seen);
  put_u64(b.data() + 40, s.cleanups_file_modified);
  put_u32(b.data() + 48, s.suspects);
  // Bytes 52 to 55 stay 0, so that this 64-bit counter starts at a multiple of 8.
  put_u64(b.data() + 56, s.suspect_writes);
  return b;
}

KernelCacheStats decode_cache_stats(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, kCacheStatsSize> b{};
  // An empty span may hold a null pointer, which memcpy must not be given even for a length of 0.
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), std::min(bytes.size(), b.size()));
  KernelCacheStats s;
  s.entries = get_u32(b.data() + 4);
  s.hits = get_u64(b.data() + 8);
  s.misses = get_u64(b.data() + 16);
  s.invalidated_by_writes = get_u64(b.data() + 24);
  s.cleanups_seen = get_u64(b.data() + 32);
  s.cleanups_file_modified = get_u64(b.data() + 40);
  s.suspects = get_u32(b.data() + 48);
  s.suspect_writes = get_u64(b.data() + 56);
  return s;
}

double hit_rate_percent(const KernelCacheStats& s) {
  // Converted before adding: two counters near 2^64 would wrap as integers, while as doubles they
  // give 50 percent.
  double hits = double(s.hits), total = double(s.hits) + double(s.misses);
  // Zero divided by zero would give NaN.
  if (s.hits == 0 && s.misses == 0) return 0.0;
  return hits * 100.0 / total;
}

// The kind selects which fields matter: hresult for the three failed calls, got and want for a
// version mismatch, none for an unsupported platform.
std::string port_error_text(const PortError& e) {
  switch (e.kind) {
    case PortError::Kind::Connect:
      return fmt::format("FilterConnectCommunicationPort failed: {:#x}", e.hresult);
    case PortError::Kind::GetMessage: return fmt::format("FilterGetMessage failed: {:#x}", e.hresult);
    case PortError::Kind::Reply: return fmt::format("FilterReplyMessage failed: {:#x}", e.hresult);
    case PortError::Kind::Protocol:
      return fmt::format("driver protocol version {} != service {}", e.got, e.want);
    case PortError::Kind::Unsupported: return "filter ports are Windows-only";
  }
  return "unknown port error";
}

}  // namespace vl::port
