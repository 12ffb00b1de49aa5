#pragma once
// The service's and the driver's installation and removal (`install`, `uninstall`,
// `install-driver`, `remove-driver`) and the tray launch (`start-tray`, and the service's start).
// Registration runs the system's sc.exe with fixed argument lists; the driver is handled by the
// two PowerShell scripts beside the program.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vlsvc/cli/args.h"
#include "vlsvc/install/tray_launcher.h"

namespace vl::svc {

inline constexpr const char* kServiceDisplayName = "Vellacort protection service";
inline constexpr const char* kServiceDescription =
    "Vellacort real-time protection: answers the vlcflt minifilter's scan requests.";
inline constexpr int kCreateAttempts = 10;
inline constexpr std::chrono::seconds kCreateRetryWait{1};
inline constexpr std::chrono::seconds kStopDeadline{30};
inline constexpr std::chrono::milliseconds kStopPoll{500};

// sc.exe and powershell.exe are the system's (common/process.h: by full path in the system
// folder on Windows, found on PATH elsewhere).
struct InstallEnv {
  TrayLauncher* tray = nullptr;
  std::function<std::optional<std::filesystem::path>()> program_path;
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::filesystem::path default_log;  // shown after install
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The system's tray launcher, the program's own path, the steady clock, the thread's
// sleep and the default log path (the objects live for the process).
InstallEnv system_install_env();

// "exit code: N"; a code that is negative as a signed 32-bit number in hexadecimal ("0x...").
std::string exit_status_text(std::uint32_t code);

// Runs sc.exe; true when it ran and exited with 0. Prints its trimmed output and the failures.
bool run_sc(const InstallEnv& env, const std::vector<std::string>& args);

int cmd_install(const InstallEnv& env, Args args);
int cmd_uninstall(const InstallEnv& env);
// `install-driver` with "install-driver.ps1", `remove-driver` with "uninstall-driver.ps1".
int run_driver_script(const InstallEnv& env, const std::string& script);
// The tray in the active console session; with `allow_caller_session`, in this process's session
// when the console user's token cannot be had.
void start_tray(const InstallEnv& env, bool allow_caller_session);

}  // namespace vl::svc
