#pragma once
// Child programs of the administration commands, and the tray launch.
//
// Windows: system programs ("sc.exe", "powershell.exe") are started by their full path in the
// system folder, never looked up in the current folder; the tray goes to the active console
// session's user with CreateProcessAsUserW. Elsewhere the system programs are found on PATH (tests
// put small scripts of those names first), and the tray is started as a child process.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"

namespace vlsvc {

struct Captured {
  std::uint32_t exit_code = 0;
  std::string out;  // standard output's bytes; standard error is dropped
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs a system program with its output captured and waits for it. Error: the system's text.
  virtual vl::Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) = 0;
  // Runs a system program on the console's own streams and waits for it: its exit code.
  virtual vl::Result<std::uint32_t> run_inherited(const std::string& program,
                                                  const std::vector<std::string>& args) = 0;
  // Starts a program without arguments, with this process's environment and streams, and does
  // not wait for it.
  virtual vl::Result<bool> start(const std::filesystem::path& program) = 0;
};

std::unique_ptr<ProcessRunner> make_system_process_runner();

// The running program's own full path; empty when it cannot be found.
std::optional<std::filesystem::path> own_program_path();

// The tray program's file name: "vltray.exe" on Windows, "vltray" elsewhere.
const char* tray_program_name();

// The tray's start in another user's session.
class TrayLauncher {
 public:
  enum class Outcome { Started, NoToken, Failed };
  struct Launch {
    Outcome outcome = Outcome::Failed;
    std::uint32_t error = 0;  // Failed: the system's error code
  };
  virtual ~TrayLauncher() = default;
  // The session attached to the console; empty when there is none.
  virtual std::optional<std::uint32_t> active_console_session() = 0;
  // Starts the tray as the session's user, in its folder, on the interactive desktop.
  virtual Launch launch_as_session_user(std::uint32_t session, const std::filesystem::path& tray) = 0;
};

std::unique_ptr<TrayLauncher> make_system_tray_launcher();

}  // namespace vlsvc
