#pragma once
// The tray's launch in the console user's session.
//
// Windows: the tray goes to the active console session's user with CreateProcessAsUserW.
// Elsewhere there are no user sessions, and the tray is started as a child process. (The
// administration commands' system programs are run through common/process.h.)
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

namespace vl::svc {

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

}  // namespace vl::svc
