/*
 * Installs or removes the weekly scan as a Windows scheduled task by running schtasks.exe. For an
 * install, the machine name picks the weekday, the weekday and program path fill an XML template,
 * and the text is encoded as UTF-16 and written to a short-lived file that schtasks.exe reads. The
 * file is deleted before the outcome is reported. The task then starts the program with the scan
 * command's own scheduled option.
 */
#include "reports/scan/schedule_scan.h"

#include <fmt/core.h>

#include <array>
#include <fstream>
#include <system_error>

#include "common/data_dir.h"
#include "common/open_file.h"
#include "common/os_error.h"
#include "common/stored_file.h"
#include "common/text.h"
#include "reports/report_json.h"

namespace vl::reports {
namespace fs = std::filesystem;

namespace {

// scan_weekday indexes this list, so changing its order would move machines to another day at
// their next install.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

// This is a format string whose two placeholders take the weekday and the program path, in that
// order; a literal brace would have to be doubled. The header declares UTF-16, so the text must go
// through utf16le_with_bom. The start time is repeated in the success message of
// cmd_schedule_scan, and both must change together.
constexpr std::string_view kTemplate =
    "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
    "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
    "  <RegistrationInfo>\n"
    "    <Author>Quorvane LTD</Author>\n"
    "    <Description>Vellacort weekly scan. Examines the programs installed on this PC with the same detection "
    "engine that protects it. Runs quietly at low priority; results stay in C:\\ProgramData\\Vellacort\\scans. "
    "Remove Vellacort to remove this task.</Description>\n"
    "  </RegistrationInfo>\n"
    "  <Triggers>\n"
    "    <CalendarTrigger>\n"
    "      <StartBoundary>2026-01-01T03:00:00</StartBoundary>\n"
    "      <ScheduleByWeek>\n"
    "        <WeeksInterval>1</WeeksInterval>\n"
    "        <DaysOfWeek><{}/></DaysOfWeek>\n"
    "      </ScheduleByWeek>\n"
    "    </CalendarTrigger>\n"
    "  </Triggers>\n"
    "  <Principals>\n"
    "    <Principal id=\"Author\">\n"
    "      <UserId>S-1-5-18</UserId>\n"
    "      <RunLevel>HighestAvailable</RunLevel>\n"
    "    </Principal>\n"
    "  </Principals>\n"
    "  <Settings>\n"
    "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
    "    <DisallowStartIfOnBatteries>true</DisallowStartIfOnBatteries>\n"
    "    <StopIfGoingOnBatteries>true</StopIfGoingOnBatteries>\n"
    "    <StartWhenAvailable>true</StartWhenAvailable>\n"
    "    <AllowHardTerminate>true</AllowHardTerminate>\n"
    "    <ExecutionTimeLimit>PT4H</ExecutionTimeLimit>\n"
    "    <Priority>7</Priority>\n"
    "    <Enabled>true</Enabled>\n"
    "  </Settings>\n"
    "  <Actions Context=\"Author\">\n"
    "    <Exec>\n"
    "      <Command>\"{}\"</Command>\n"
    "      <Arguments>scan --full --scheduled</Arguments>\n"
    "    </Exec>\n"
    "  </Actions>\n"
    "</Task>\n";

std::string stream_text(const std::string& bytes) { return std::string(vl::trim(vl::utf8_lossy(bytes))); }

vl::Result<vl::ProcessOutput> run_schtasks(const ScheduleDeps& deps, const std::vector<std::string>& args) {
  if (deps.schtasks) return deps.schtasks(args);
  return vl::run_system_program("schtasks.exe", args);
}

}  // namespace

// The same name gives the same day each time, while different names spread over the week. For "PC"
// the hash is 80 * 31 + 67 = 2547, and 2547 % 7 = 6 picks Saturday; an empty name gives Sunday.
// Overflow just wraps, as the type is unsigned.
std::string_view scan_weekday(std::string_view machine) {
  std::uint32_t h = 0;
  for (unsigned char b : machine) h = h * 31u + b;
  return kWeekdays[h % 7];
}

std::string scan_task_xml(std::string_view weekday, std::string_view program) {
  // Both values are escaped because a path may contain characters such as & that would break the
  // XML.
  return fmt::format(kTemplate, vl::xml_escape(weekday), vl::xml_escape(program));
}

std::string utf16le_with_bom(std::string_view utf8) {
  std::u16string units = u"\uFEFF" + vl::utf8_to_utf16(utf8);
  std::string bytes;
  bytes.reserve(units.size() * 2);
  // The low byte goes first, so the leading mark becomes FF FE and the letter A becomes 41 00.
  for (char16_t u : units) {
    bytes.push_back(char(u & 0xFF));
    bytes.push_back(char(u >> 8));
  }
  return bytes;
}

int cmd_schedule_scan(std::span<const std::string> args, const ScheduleDeps& deps) {
  std::string program = deps.program;
  if (program.empty()) {
    auto exe = vl::running_program_path();
    program = exe ? vl::path_text(*exe) : kDefaultProgramPath;
  }
  const std::string sub = args.empty() ? std::string() : args[0];
  if (sub == "remove") {
    // The /F switch suppresses the confirmation question, which would otherwise wait for an
    // answer.
    auto run = run_schtasks(deps, {"/Delete", "/TN", kScanTaskName, "/F"});
    if (!run) {
      print_flushed(deps.err, fmt::format("cannot run schtasks: {}\n", run.error()));
      return 1;
    }
    if (run->exit_code == 0) {
      print_flushed(deps.out, "weekly scan unscheduled\n");
      return 0;
    }
    const std::string text = vl::utf8_lossy(run->err);
    if (text.find("cannot find") != std::string::npos) return 0;  // there was no such task
    print_flushed(deps.err, fmt::format("schtasks failed: {}\n", vl::trim(text)));
    return 1;
  }
  if (sub != "install") {
    print_flushed(deps.err, kScheduleUsage);
    return 2;
  }

  // The day depends only on the machine name, so installing again keeps it; machines without a
  // usable name share the day of "unknown".
  const std::string_view weekday = scan_weekday(machine_name());
  const std::string bytes = utf16le_with_bom(scan_task_xml(weekday, program));
  std::error_code ec;
  // Created new in a folder no other user can reach, so nobody can change it before schtasks.exe
  // reads it.
  const fs::path folder = deps.task_dir.empty() ? vl::vellacort_dir() / "tasks" : deps.task_dir;
  const fs::path file = folder / "vl-scan-task.xml";
  {
    std::optional<std::string> failure =
        vl::create_service_folder(folder, vl::FolderAccess::owner_only);
    // The file is tried only when the folder is ready, so failure holds the first error that
    // occurred.
    if (!failure) {
      auto written = vl::create_file_anew(file, bytes);
      if (!written) failure = written.error();
    }
    if (failure) {
      print_flushed(deps.err, fmt::format("cannot write task definition: {}\n", *failure));
      // Clears away whatever a failed write may have left; the error code keeps a missing file
      // from throwing.
      fs::remove(file, ec);
      return 1;
    }
  }
  // The /F switch here replaces a task of the same name, so install can be repeated. The call
  // returns an exit code, so schtasks.exe has finished with the file before it is deleted.
  auto run = run_schtasks(deps, {"/Create", "/TN", kScanTaskName, "/XML", vl::path_text(file), "/F"});
  fs::remove(file, ec);  // whatever the outcome; a failure to delete is ignored
  // No exit code exists when the program could not be run, so this case is reported apart from a
  // refusal by schtasks.exe.
  if (!run) {
    print_flushed(deps.err, fmt::format("cannot run schtasks: {}\n", run.error()));
    return 1;
  }
  if (run->exit_code == 0) {
    print_flushed(deps.out,
          fmt::format("weekly scan scheduled: {} 03:00 (catches up at next boot if the machine was off)\n", weekday));
    return 0;
  }
  print_flushed(deps.err, fmt::format("schtasks failed: {}{}\n", stream_text(run->out), stream_text(run->err)));
  return 1;
}

}  // namespace vl::reports
