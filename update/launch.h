#pragma once
// Handing an installer to a one-shot scheduled task that runs a command script as the local
// system account, and the administrator's `apply-update`.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace vl::update {

inline constexpr std::string_view kScriptName = "apply-update.cmd";
inline constexpr std::string_view kLogName = "apply-update.log";
inline constexpr std::string_view kTaskFileName = "apply-update-task.xml";
inline constexpr std::string_view kTaskName = "Vellacort update";

// Deletes any earlier file or link of that name, then creates the file new (a name taken again
// in between fails) and writes `bytes` to it. The error is the system's text.
Result<bool> write_anew(const std::filesystem::path& p, std::string_view bytes);

// The ProgramData folder (else "C:\ProgramData"), "Vellacort", "updates".
std::filesystem::path updates_dir();

// The command script for installer `installer` (its log `log` for an .msi), CR LF line ends.
std::string update_script(std::string_view installer, std::string_view log);
// The task definition for script `script`, as UTF-8 text with LF line ends.
std::string task_xml(std::string_view script);
// The same as written: the bytes FF FE, then the text as UTF-16 little-endian.
std::string task_xml_file(std::string_view script);

// Writes the script and the task file beside the installer (in updates_dir() for a bare name
// with no parent), replaces any earlier task "Vellacort update" and starts it with schtasks.exe.
// The error is a system text, "schtasks /Create failed: {}" or "schtasks /Run failed: {}".
Result<bool> launch_installer_task(const std::filesystem::path& installer);

// `apply-update <path>`: "no such file: {}" when the path has no metadata, else the launch with
// the path made absolute ("launch: {}" on failure).
Result<bool> apply_installer_file(std::string_view path);
int cmd_apply_update(std::string_view path, std::FILE* out, std::FILE* err);

}  // namespace vl::update
