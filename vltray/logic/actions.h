#pragma once
// The tray menu: the items with their flags as the current status and settings say, and what
// each chosen item does, through the ActionHost.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vltray/logic/host.h"
#include "vltray/logic/scan.h"

namespace vl::tray {

// Names of the installed programs and the services asked about.
inline constexpr std::string_view kServiceProgram = "vlsvc.exe";
// Where the service program and the engine files are installed (never the tray's own folder).
inline constexpr std::string_view kInstallFolder = "C:\\Program Files\\Vellacort";
inline constexpr std::string_view kDashboardProgram = "vlui.exe";
inline constexpr std::string_view kShutdownProgram = "shutdown.exe";
inline constexpr std::string_view kDriverService = "vlcflt";
inline constexpr std::string_view kService = "vlsvc";

// The exit codes of the service's commands that the tray tells apart.
inline constexpr std::uint32_t kExitOk = 0;
inline constexpr std::uint32_t kExitUpToDate = 10;

// The menu's first line, from up to three status readings and the service queries.
std::string state_line(ActionHost& host);
// Every item in order, separators included.
std::vector<MenuItem> build_menu(ActionHost& host);

// Runs one chosen item; None and Title do nothing.
void run_command(ActionHost& host, EngineCell& engine, MenuCommand command);

// The single actions, as run_command calls them.
void toggle_report_home(ActionHost& host);
void toggle_arm(ActionHost& host);
void check_updates(ActionHost& host);
void restart_now(ActionHost& host);
void open_dashboard(ActionHost& host);
void scan_file(ActionHost& host, EngineCell& engine);

// The activity log and the reports folder (fixed Windows paths; the data folder elsewhere).
std::filesystem::path activity_log_path();
std::filesystem::path reports_folder_path();

// The arguments of the restart: "/r", "/t", "5", "/c", "Vellacort: finishing an update".
std::vector<std::string> shutdown_arguments();

}  // namespace vl::tray
