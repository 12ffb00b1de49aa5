// The update task: script, task definition and the schtasks.exe sequence.
#include "update/launch.h"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "common/open_file.h"
#include "common/process.h"
#include "common/text.h"
#include "update/update.h"

namespace vl::update {
// The file object ends with this function, so the caller gets the outcome but no open handle, and
// schtasks.exe can then read what was written.
Result<bool> write_anew(const std::filesystem::path& p, std::string_view bytes) {
  auto f = create_file_anew(p, bytes);
  if (!f) return err(f.error());
  return true;
}

namespace {

// Two kinds of failure come back: the text of `run_process` when the program could not be run, or
// its trimmed error output when it exits non-zero. `what` only labels the message and is not
// passed to the program.
Result<bool> schtasks(const std::filesystem::path& exe, std::vector<std::string> args,
                      std::string_view what) {
  auto r = run_process(exe, args);
  if (!r) return err(r.error());
  if (r->exit_code != 0) {
    return err(fmt::format("schtasks {} failed: {}", what, trim(utf8_lossy(r->err))));
  }
  return true;
}

}  // namespace

std::filesystem::path updates_dir() {
  auto v = net::detail::env_text("ProgramData");
  std::filesystem::path base = path_from_utf8(v ? *v : std::string("C:\\ProgramData"));
  return base / "Vellacort" / "updates";
}

std::string update_script(std::string_view installer, std::string_view log) {
  std::string ext;
  // A dot counts as the start of an extension only after the last separator. In "C:\a.b\Setup" the
  // dot is at 4 and the separator at 6, so `ext` stays empty and the branch for other installers
  // is taken.
  if (auto dot = installer.rfind('.'); dot != std::string_view::npos) {
    auto sep = installer.find_last_of("/\\");
    if (sep == std::string_view::npos || sep < dot) ext = ascii_lower(installer.substr(dot + 1));
  }
  std::string s = "@echo off\r\n";
  if (ext == "msi") {
    // `sc.exe stop` only requests the stop, so the script polls for STOPPED before msiexec runs.
    // `if not errorlevel 1` is true when `find` matched. The counter ends the polling at the 60th
    // unsuccessful query, and the install then goes ahead regardless.
    s += "sc.exe stop vlsvc\r\n"
         "set /a n=0\r\n"
         ":wait\r\n"
         "sc.exe query vlsvc | find \"STOPPED\" >nul\r\n"
         "if not errorlevel 1 goto go\r\n"
         "set /a n+=1\r\n"
         "if %n% geq 60 goto go\r\n"
         "timeout /t 1 /nobreak >nul\r\n"
         "goto wait\r\n"
         ":go\r\n";
    s += fmt::format("msiexec.exe /i \"{}\" /qn /norestart /l*v \"{}\"\r\n", installer, log);
  } else {
    s += fmt::format("\"{}\" /S\r\n", installer);
  }
  // The task removes itself as the script's last step. The name is spelled out here and must stay
  // equal to `kTaskName`, under which the task is created and run.
  s += "schtasks.exe /Delete /TN \"Vellacort update\" /F\r\n";
  return s;
}

// The start boundary lies far in the future because the run comes from `/Run`. S-1-5-18 is the
// local system account, and PT10M ends a run after ten minutes. The header declares UTF-16, which
// becomes true only once `task_xml_file` has encoded the text. The script path is escaped so that
// a character such as "&" keeps the XML well formed.
std::string task_xml(std::string_view script) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
      "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
      "  <RegistrationInfo>\n"
      "    <Author>Quorvane LTD</Author>\n"
      "    <Description>Applies a verified Vellacort update, then removes itself.</Description>\n"
      "  </RegistrationInfo>\n"
      "  <Triggers>\n"
      "    <TimeTrigger><StartBoundary>2099-01-01T03:00:00</StartBoundary><Enabled>true</Enabled></TimeTrigger>\n"
      "  </Triggers>\n"
      "  <Principals>\n"
      "    <Principal id=\"Author\"><UserId>S-1-5-18</UserId><RunLevel>HighestAvailable</RunLevel></Principal>\n"
      "  </Principals>\n"
      "  <Settings>\n"
      "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
      "    <AllowHardTerminate>true</AllowHardTerminate>\n"
      "    <ExecutionTimeLimit>PT10M</ExecutionTimeLimit>\n"
      "    <Enabled>true</Enabled>\n"
      "  </Settings>\n"
      "  <Actions Context=\"Author\">\n"
      "    <Exec><Command>cmd.exe</Command><Arguments>/c \"{}\"</Arguments></Exec>\n"
      "  </Actions>\n"
      "</Task>\n",
      xml_escape(script));
}

std::string task_xml_file(std::string_view script) {
  std::u16string units = utf8_to_utf16(task_xml(script));
  std::string bytes = "\xFF\xFE";
  for (char16_t u : units) {
    // The low byte goes first, to match the FF FE mark: "A" (0x0041) becomes 41 00. A character
    // outside the basic plane is two units, written in turn.
    bytes += char(u & 0xFF);
    bytes += char(u >> 8);
  }
  return bytes;
}

Result<bool> launch_installer_task(const std::filesystem::path& installer) {
  std::filesystem::path dir = installer.has_parent_path() ? installer.parent_path() : updates_dir();
  const auto script = dir / kScriptName;
  const auto log = dir / kLogName;
  const auto task = dir / kTaskFileName;
  // The order matters: the task file names the script, `/Create` reads the task file, and `/Run`
  // needs the created task.
  if (auto w = write_anew(script, update_script(path_text(installer), path_text(log))); !w) return w;
  if (auto w = write_anew(task, task_xml_file(path_text(script))); !w) return w;
  // The result of the delete that follows is dropped on purpose: it fails whenever no earlier task
  // exists, which is the normal case.
  auto exe = require_system_program("schtasks.exe");
  if (!exe) return err(exe.error());
  (void)run_process(*exe, {"/Delete", "/TN", std::string(kTaskName), "/F"});
  if (auto r = schtasks(*exe, {"/Create", "/TN", std::string(kTaskName), "/XML", path_text(task), "/F"},
                        "/Create");
      !r) {
    return r;
  }
  return schtasks(*exe, {"/Run", "/TN", std::string(kTaskName)}, "/Run");
}

Result<bool> apply_installer_file(std::string_view path) {
  std::error_code ec;
  const auto p = path_from_utf8(path);
  const auto st = std::filesystem::status(p, ec);
  if (ec || !std::filesystem::exists(st)) return err(fmt::format("no such file: {}", path));
  // The task runs from another folder: it gets the absolute path.
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return err("launch: " + ec.message());
  // An absolute path has a parent, so even for a bare "Setup.exe" the script and task file land
  // beside the installer and not in `updates_dir()`.
  auto r = launch_installer_task(abs);
  if (!r) return err("launch: " + r.error());
  return true;
}

// The stream parameter `err` hides the `err()` helper inside this function. Exit code 0 means the
// task was started, not that the installation has finished.
int cmd_apply_update(std::string_view path, std::FILE* out, std::FILE* err) {
  auto r = apply_installer_file(path);
  if (!r) {
    std::fprintf(err, "apply-update failed: %s\n", r.error().c_str());
    std::fflush(err);
    return 1;
  }
  std::string line = fmt::format("launcher fired; the scheduled task is applying {}\n", path);
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace vl::update
