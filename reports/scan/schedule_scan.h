#pragma once
// `vlsvc schedule-scan install|remove`: the weekly scheduled task "Vellacort scan", registered
// through schtasks.exe from a Task Scheduler XML definition.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"

namespace vl::reports {

inline constexpr const char* kScheduleUsage = "usage: vlsvc schedule-scan <install|remove>\n";
inline constexpr const char* kScanTaskName = "Vellacort scan";
inline constexpr const char* kDefaultProgramPath = "C:\\Program Files\\Vellacort\\vlsvc.exe";

// The weekday the task runs on: h = h * 31 + byte over the name's UTF-8 bytes (32-bit), mod 7.
std::string_view scan_weekday(std::string_view machine);

// The task definition as text, and as the file's bytes (byte-order mark, UTF-16 little-endian).
std::string scan_task_xml(std::string_view weekday, std::string_view program);
std::string utf16le_with_bom(std::string_view utf8);

struct ScheduleDeps {
  // Runs schtasks.exe with the arguments; by default the program from the system folder
  // (Windows) or found on PATH (elsewhere).
  std::function<vl::Result<vl::ProcessOutput>(const std::vector<std::string>&)> schtasks;
  // The folder of the task file, made private to the system account and the administrators;
  // empty for "tasks" in the data folder.
  std::filesystem::path task_dir;
  std::string program;             // empty for the running program's path
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// 0 created, deleted or already absent; 1 failure; 2 usage.
int cmd_schedule_scan(std::span<const std::string> args, const ScheduleDeps& deps = {});

}  // namespace vl::reports
