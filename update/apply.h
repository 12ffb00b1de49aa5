#pragma once
// The whole update: check, download, hash and signer checks, launch; and `check-update`.
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string_view>

#include "common/result.h"
#include "engine/trust/trust.h"
#include "update/refresh.h"
#include "update/update.h"

namespace vl::update {

struct ApplyEnv {
  UpdateSource src;
  const trust::TrustVerifier* verifier = nullptr;
  std::filesystem::path dir;  // where the installer is written
  std::function<Result<bool>(const std::filesystem::path&)> launch;
  std::FILE* out = stdout;
};

// The system's source, verifier, updates_dir() and launch_installer_task.
ApplyEnv default_apply_env();

// Launched: true; nothing newer: false; else the failing step's text. A hash mismatch writes
// nothing; a refused signer deletes the written installer.
Result<bool> check_and_apply_update(const ApplyEnv& env, std::string_view current);

// `check-update`: every line on `out`; 0 launched, 10 up to date, 1 nothing applied.
int cmd_check_update(const ApplyEnv& env, std::FILE* out);

inline constexpr std::chrono::seconds kFirstUpdateCheck{120};
inline constexpr std::chrono::seconds kUpdatePeriod{86400};

// The auto-update thread's body: wait kFirstUpdateCheck, then, while `enabled()` (the setting
// `auto_update`, read before every check), check and apply; an error prints "update check
// failed: {}" on the environment's output. Ends after a launch or when `sleep` says stop.
void auto_update_loop(std::function<ApplyEnv()> env, std::function<bool()> enabled, std::string current,
                      std::chrono::seconds period, RefreshSleep sleep);

// Starts the loop on its own thread with the default environment, the settings file and the
// real clock.
std::unique_ptr<DefinitionsRefresh> spawn_auto_update(std::string current, std::chrono::seconds period);

}  // namespace vl::update
