#pragma once
// The definitions refresh: fetch the signed definitions from the update host, store them when
// they are newer, and swap the service's live copy; the command `check-defs`; the refresh loop
// with its start and stop seams.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "engine/definitions/live_definitions.h"
#include "net/https.h"

namespace vl::update {

inline constexpr std::string_view kDefinitionsPath = "/beta/definitions.json";
inline constexpr std::uint64_t kDefinitionsCap = 4194304;
inline constexpr std::chrono::seconds kFirstRefresh{90};
inline constexpr std::chrono::seconds kRefreshPeriod{14400};

// Everything a refresh touches, so tests can hand in their own.
struct RefreshEnv {
  net::HttpsTransport* https = nullptr;
  std::string host;
  std::string key_hex;               // the verifying public key
  std::filesystem::path stored;      // the stored copy
  std::filesystem::path stored_tmp;  // its temporary companion
  std::FILE* out = stdout;
};

// The system transport, update_host() (read now), the built-in key, the stored copy's paths.
RefreshEnv default_refresh_env();

// Fetches, verifies and, when newer, stores and applies the definitions. Updated: true; not
// newer: false; else "fetch: {debug text}", the verifier's text or "store: {system text}".
// The stored copy is replaced only by a version above both the live and the stored one (so a
// rolled-back server never overwrites newer stored definitions); the live copy is replaced by
// any version above the live one.
Result<bool> refresh_definitions(definitions::LiveDefinitions& live, const RefreshEnv& env);

// `check-defs`: the live copy as loaded at start, then one refresh. 0 updated or current, 1 failure.
int cmd_check_defs(definitions::LiveDefinitions& live, const RefreshEnv& env, std::FILE* out, std::FILE* err);
// With the stored copy loaded by load_definitions_at_start and the default environment.
int cmd_check_defs();

// The refresh thread's wait: returns false when the loop is to stop instead of going on.
using RefreshSleep = std::function<bool(std::chrono::seconds)>;

// The loop's body: wait kFirstRefresh, then refresh every kRefreshPeriod, printing
// "definitions: check failed ({}); will retry" on an error. Returns when `sleep` says stop.
void definitions_refresh_loop(std::shared_ptr<definitions::LiveDefinitions> live,
                              std::function<RefreshEnv()> env, RefreshSleep sleep);

// A running refresh thread; stop() wakes it and waits for it to end (also on destruction).
class DefinitionsRefresh {
 public:
  virtual ~DefinitionsRefresh() = default;
  virtual void stop() = 0;
};

// Runs `body` on its own thread with a sleep that stop() cuts short (it then answers false).
std::unique_ptr<DefinitionsRefresh> spawn_stoppable(std::function<void(RefreshSleep)> body);

// Starts the loop on its own thread with the default environment and the real clock.
std::unique_ptr<DefinitionsRefresh> spawn_definitions_refresh(std::shared_ptr<definitions::LiveDefinitions> live);

}  // namespace vl::update
