#pragma once
// The tray's ActionHost on Windows: the status and settings files, the service control
// manager, the popup menu, message boxes, the file dialog, the shell and child processes.
#include <windows.h>

#include "vltray/logic/host.h"

namespace vl::tray::win {

// UTF-8 text as a NUL-terminated wide string for a Win32 call.
std::wstring wide(std::string_view text);

class WinHost : public ActionHost {
 public:
  explicit WinHost(HWND window) : window_(window) {}

  std::optional<TrayStatus> read_status() override;
  std::uint64_t now_epoch_secs() override;
  bool is_service_running(std::string_view service) override;
  bool report_home_enabled(bool fallback) override;
  bool behavioural_arm_enabled(bool fallback) override;
  std::optional<std::filesystem::path> program_folder() override;
  std::optional<std::filesystem::path> install_folder() override;
  std::optional<std::filesystem::path> system_folder() override;
  bool file_exists(const std::filesystem::path& file) override;
  MenuCommand show_menu(const std::vector<MenuItem>& items) override;
  void message_box(std::string_view caption, std::string_view text, BoxIcon icon) override;
  bool confirm_yes_no(std::string_view text) override;
  std::optional<std::string> pick_file() override;
  void shell_open(const std::filesystem::path& target) override;
  ElevatedRun run_elevated(const std::filesystem::path& program, std::string_view parameters) override;
  HiddenRun run_hidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                       std::uint32_t bound_ms) override;
  void start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) override;
  void quit() override;

 private:
  HWND window_;
};

// The notification icon's identity and callback message.
inline constexpr UINT kTrayIconId = 1;
inline constexpr UINT kTrayIconMessage = WM_APP + 1;  // 0x8001

// Removes the one notification icon of `window`.
void remove_tray_icon(HWND window);

}  // namespace vl::tray::win
