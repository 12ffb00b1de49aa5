#pragma once
// What the tray's logic asks of its surroundings: readings (status, settings, services), the
// user interface (menu, boxes, file dialog, shell open) and child processes. The Win32 shell
// implements it; tests pass a scripted fake.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vltray/logic/child_wait.h"
#include "vltray/logic/status.h"

namespace vl::tray {

// Menu item ids.
enum class MenuCommand : std::uint32_t {
  None = 0,  // the menu was dismissed
  Title = 100,
  ScanFile = 101,
  OpenLog = 102,
  OpenReports = 103,
  ToggleReportHome = 104,
  Exit = 105,
  OpenDashboard = 106,
  ToggleArm = 107,
  CheckUpdates = 108,
  RestartNow = 109,
};

struct MenuItem {
  bool separator = false;
  MenuCommand id = MenuCommand::None;
  std::string text;
  bool grayed = false;
  bool checked = false;
  bool operator==(const MenuItem&) const = default;
};

enum class BoxIcon : std::uint8_t { Error, Warning, Information };

// An elevated run: `ran` when the process was started and its exit code could be read; the
// code is 259 (still active) when it had not ended within the wait.
struct ElevatedRun {
  bool ran = false;
  std::uint32_t exit_code = 0;
};

inline constexpr std::uint32_t kStillActive = 259;
inline constexpr std::uint32_t kElevatedWaitMs = 30000;

// A run without a window: whether it started, how the wait for it ended, and its exit code
// when it ended.
struct HiddenRun {
  bool started = false;
  WaitEnd end = WaitEnd::ChildEnded;
  std::uint32_t exit_code = 0;
};

// The bound of the wait for the update check, which fetches one small file over the network
// (each of its network steps has a time-out of its own, well below this).
inline constexpr std::uint32_t kUpdateCheckWaitMs = 300000;

class ActionHost {
 public:
  virtual ~ActionHost() = default;

  // Readings; each reads anew.
  virtual std::optional<TrayStatus> read_status() = 0;
  virtual std::uint64_t now_epoch_secs() = 0;
  virtual bool is_service_running(std::string_view service) = 0;
  virtual bool report_home_enabled(bool fallback) = 0;
  virtual bool behavioural_arm_enabled(bool fallback) = 0;

  // The folder of the running tray program, where the dashboard is looked for; empty when it
  // cannot be had. Nothing that runs elevated or classifies is taken from it: a copy of the
  // tray run from a folder a user can write would otherwise run what lies beside it.
  virtual std::optional<std::filesystem::path> program_folder() = 0;
  // The fixed install folder, which holds the service program and the engine files; empty when
  // it cannot be had.
  virtual std::optional<std::filesystem::path> install_folder() = 0;
  // The system folder, which holds shutdown.exe; empty when it cannot be had.
  virtual std::optional<std::filesystem::path> system_folder() = 0;
  // Whether the file's metadata can be read.
  virtual bool file_exists(const std::filesystem::path& file) = 0;

  // Shows the menu at the cursor and gives the chosen id (None when dismissed).
  virtual MenuCommand show_menu(const std::vector<MenuItem>& items) = 0;
  virtual void message_box(std::string_view caption, std::string_view text, BoxIcon icon) = 0;
  // A yes/no question (caption "Vellacort", warning icon); true only for yes.
  virtual bool confirm_yes_no(std::string_view text) = 0;
  // The file dialog; empty when cancelled or failed.
  virtual std::optional<std::string> pick_file() = 0;
  // Asks the shell to open a file or folder; failures are ignored.
  virtual void shell_open(const std::filesystem::path& target) = 0;

  // The two runs below wait with wait_for_child: the UI keeps handling its messages (a click
  // meanwhile meets the menu's re-entry guard), and a program that ends the tray while one waits
  // ends the wait at once.
  // Runs `program` elevated with `parameters` (one text), hidden, waiting at most 30 s; not ran
  // when the tray is ending.
  virtual ElevatedRun run_elevated(const std::filesystem::path& program, std::string_view parameters) = 0;
  // Runs `program` unelevated without a window and waits for it at most `bound_ms`.
  virtual HiddenRun run_hidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                               std::uint32_t bound_ms) = 0;
  // Starts `program` without waiting; failures are ignored.
  virtual void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) = 0;

  // Removes the icon and ends the message loop.
  virtual void quit() = 0;
};

}  // namespace vl::tray
