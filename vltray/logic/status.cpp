/*
 * Turns the service's status file into a TrayStatus and decides whether it still counts.
 * read_status caps the read and passes the bytes to parse_status, which tolerates missing or
 * mistyped members. The fresh_ predicates then combine the state with its age at the `now` given
 * by the caller. Nothing is cached here.
 */
#include "vltray/logic/status.h"

#include <chrono>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/stored_file.h"
#include "common/text.h"
#include "state/status.h"

namespace vl::tray {
namespace {

TrayState state_from_word(const std::string& word) {
  if (word == "ok") return TrayState::Protecting;
  if (word == "restart-required") return TrayState::RestartRequired;
  if (word == "starting") return TrayState::Starting;
  return TrayState::Unknown;
}

}  // namespace

std::optional<TrayStatus> parse_status(std::string_view bytes) {
  if (vl::utf8_check(bytes)) return std::nullopt;
  auto parsed = vl::parse_json(bytes);
  if (!parsed) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  TrayStatus s;
  // An array or scalar document acts like an object without members, so the valid JSON [] gives
  // Unknown, an empty mode and epoch 0, not an empty result.
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  if (const auto* state = member("state"); state && state->is_string()) {
    s.state = state_from_word(state->get_ref<const std::string&>());
  } else {
    // Consulted only when "state" is absent or not a string; an unrecognised word stays Unknown
    // even beside "protecting": true.
    const auto* protecting = member("protecting");
    s.state = protecting && protecting->is_boolean() && protecting->get<bool>() ? TrayState::Protecting
                                                                                : TrayState::Unknown;
  }
  if (const auto* mode = member("mode"); mode && mode->is_string()) s.mode = mode->get<std::string>();
  // The reader keeps every non-negative integer that fits 64 bits as unsigned; negative ones,
  // fractions and larger numbers (read as floating point) give 0.
  if (const auto* epoch = member("updated_epoch"); epoch && epoch->is_number_unsigned())
    s.updated_epoch = epoch->get<std::uint64_t>();
  // Derived from the state so the two fields agree: "starting" beside "protecting": true gives
  // false.
  s.protecting = s.state == TrayState::Protecting;
  return s;
}

std::optional<TrayStatus> read_status() {
  vl::FileRead r = vl::read_file_capped(vl::state::status_path(), kMaxStatusBytes);
  if (r.status != vl::ReadStatus::ok) return std::nullopt;
  return parse_status(r.bytes);
}

bool is_fresh(const TrayStatus& status, std::uint64_t now) {
  // Unsigned subtraction would wrap for a future time: 100 - 105 would be close to 2^64 and look
  // stale.
  std::uint64_t age = now > status.updated_epoch ? now - status.updated_epoch : 0;
  return age <= kStatusFreshSecs;
}

bool fresh_protecting(const std::optional<TrayStatus>& status, std::uint64_t now) {
  return status && status->protecting && is_fresh(*status, now);
}

bool fresh_restart_required(const std::optional<TrayStatus>& status, std::uint64_t now) {
  return status && status->state == TrayState::RestartRequired && is_fresh(*status, now);
}

std::uint64_t now_epoch_secs() { return vl::state::epoch_seconds(std::chrono::system_clock::now()); }

}  // namespace vl::tray
