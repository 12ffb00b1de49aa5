/*
 * Installs and removes the Windows service through sc.exe, runs driver scripts and starts the tray
 * program. The commands take their streams, clock, sleep, program path and tray launcher from an
 * InstallEnv, which system_install_env fills with the real ones, so a caller can replace them.
 * Service changes go through run_sc, which prints the tool's output and reports failure, while the
 * command decides whether that failure ends it. Scripts and the tray are looked up in the
 * program's own directory.
 */
#include "vlsvc/install/install.h"

#include <thread>

#include <fmt/format.h>

#include "common/data_dir.h"
#include "common/process.h"
#include "common/text.h"
#include "vlsvc/install/command_line.h"
#include "vlsvc/service/service_host.h"

namespace vl::svc {
namespace {

void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// For messages only: arguments are joined without quoting, so the text may not work as a command
// line.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// Gives nothing when the program's path is unknown or the file is not there; callers print their
// own message.
std::optional<std::filesystem::path> beside_program(const InstallEnv& env, const std::string& name) {
  auto self = env.program_path ? env.program_path() : std::nullopt;
  if (!self) return std::nullopt;
  auto p = self->parent_path() / name;
  std::error_code ec;
  if (!std::filesystem::exists(p, ec) || ec) return std::nullopt;  // its metadata cannot be read
  return p;
}

// A system program on the console's own streams: its exit code.
vl::Result<std::uint32_t> run_on_console(std::string_view name, const std::vector<std::string>& args) {
  auto program = vl::require_system_program(name);
  if (!program) return vl::err(program.error());
  return vl::run_process_inherited(*program, args);
}

}  // namespace

InstallEnv system_install_env() {
  // The environment holds a plain pointer to the launcher, so the launcher is static and outlives
  // every copy of it.
  static auto tray = make_system_tray_launcher();
  InstallEnv env;
  env.tray = tray.get();
  env.program_path = vl::running_program_path;
  env.now = [] { return std::chrono::steady_clock::now(); };
  env.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  env.default_log = vl::default_log_path();
  return env;
}

std::string exit_status_text(std::uint32_t code) {
  // Codes with the top bit set are shown in hex, the usual form of Windows status values:
  // 0xc0000005 instead of 3221225477.
  if (std::int32_t(code) < 0) return fmt::format("exit code: {:#x}", code);
  return fmt::format("exit code: {}", code);
}

// True only if sc.exe ran and returned 0. Its output is shown in both cases, before the failure
// line, because it holds the tool's own explanation.
bool run_sc(const InstallEnv& env, const std::vector<std::string>& args) {
  auto r = vl::run_system_program("sc.exe", args);
  if (!r) {
    put(env.err, fmt::format("could not run sc.exe: {}\n", r.error()));
    return false;
  }
  std::string text = vl::utf8_lossy(r->out);
  std::string_view shown = vl::trim(text);
  if (!shown.empty()) put(env.out, fmt::format("{}\n", shown));
  if (r->exit_code != 0) {
    put(env.err, fmt::format("sc.exe {} failed ({})\n", joined(args), exit_status_text(r->exit_code)));
    return false;
  }
  return true;
}

int cmd_install(const InstallEnv& env, Args args) {
  auto self = env.program_path ? env.program_path() : std::nullopt;
  if (!self) {
    put(env.err, "cannot find this program's own path; nothing installed\n");
    return 1;
  }
  std::string line = service_command_line(vl::path_text(*self), args);
  if (args.empty()) put(env.out, "note: no scan arguments -- the service will run in OBSERVE mode (allow everything).\n");
  put(env.out, fmt::format("installing service '{}' -> {}\n", kServiceName, line));
  bool created = false;
  // A service marked for deletion keeps its name until the last handle to it closes, so creation
  // can fail for a while after an uninstall. Each failed attempt is followed by a wait.
  for (int attempt = 1; attempt <= kCreateAttempts && !created; ++attempt) {
    // sc.exe expects the value after `binPath=` as a separate argument, and likewise for the other
    // options.
    created = run_sc(env, {"create", kServiceName, "binPath=", line, "start=", "auto", "DisplayName=",
                           kServiceDisplayName});
    if (created) break;
    if (attempt == 1) put(env.out, "create failed; waiting for any previous instance to clear...\n");
    env.sleep(kCreateRetryWait);
  }
  if (!created) {
    put(env.err, "(already installed? run `vlsvc uninstall` first; and this needs an elevated shell)\n");
    return 1;
  }
  // These three settings are optional: a failure is printed by run_sc, but the service exists and
  // the install still counts as done.
  run_sc(env, {"description", kServiceName, kServiceDescription});
  // Restarts after 5, 30 and 60 seconds; the failure count resets after a day without failures
  // (86400 seconds).
  run_sc(env, {"failure", kServiceName, "reset=", "86400", "actions=", "restart/5000/restart/30000/restart/60000"});
  // Applies the restart actions also when the service stops by itself with an error, not only when
  // it crashes.
  run_sc(env, {"failureflag", kServiceName, "1"});
  put(env.out, fmt::format("installed. start now with: sc.exe start {}\n", kServiceName));
  put(env.out, fmt::format("log: {}\n", vl::path_text(env.default_log)));
  return 0;
}

int cmd_uninstall(const InstallEnv& env) {
  // The result is ignored, since stopping fails for a service that is not running, and that one
  // can still be deleted.
  run_sc(env, {"stop", kServiceName});
  auto deadline = env.now() + kStopDeadline;
  for (;;) {
    auto q = vl::run_system_program("sc.exe", {"query", kServiceName});
    if (q && q->exit_code != 0) break;  // not there (or not queryable): delete at once
    // A service still in STOP_PENDING does not match, so the loop goes on polling.
    if (q && vl::utf8_lossy(q->out).find("STOPPED") != std::string::npos) break;
    if (q && env.now() < deadline) {
      env.sleep(kStopPoll);
      continue;
    }
    put(env.err, "warning: service did not report STOPPED within 30 s; deleting anyway\n");
    break;
  }
  if (!run_sc(env, {"delete", kServiceName})) {
    put(env.err, "(this needs an elevated shell)\n");
    return 1;
  }
  put(env.out, "service removed.\n");
  return 0;
}

// Returns the script's own exit code, or 1 if it could not be found or started.
int run_driver_script(const InstallEnv& env, const std::string& script) {
  auto path = beside_program(env, script);
  if (!path) {
    put(env.err, fmt::format("driver script {} not found next to vlsvc.exe\n", script));
    return 1;
  }
  // The script writes straight to the same console, so text still buffered here must go out first
  // to keep the order.
  std::fflush(nullptr);
  auto r = run_on_console("powershell.exe", {"-NoProfile", "-ExecutionPolicy", "Bypass", "-File",
                                             vl::path_text(*path)});
  if (!r) {
    put(env.err, fmt::format("could not run {}: {}\n", script, r.error()));
    return 1;
  }
  return int(*r);
}

// Tries the user of the active console session first. Starting the tray in the caller's session is
// a fallback for a missing user token only, and only if the caller allows it.
void start_tray(const InstallEnv& env, bool allow_caller_session) {
  auto tray = beside_program(env, tray_program_name());
  if (!tray) {
    put(env.err, "vltray.exe not found next to vlsvc.exe\n");
    return;
  }
  auto session = env.tray->active_console_session();
  if (!session) {
    put(env.out, "no active console session; tray starts at next logon (Run key)\n");
    return;
  }
  auto launch = env.tray->launch_as_session_user(*session, *tray);
  switch (launch.outcome) {
    case TrayLauncher::Outcome::Started:
      put(env.out, fmt::format("tray started in session {}\n", *session));
      return;
    // A launch that failed with a token is final and does not reach the fallback below.
    case TrayLauncher::Outcome::Failed:
      put(env.err, fmt::format("CreateProcessAsUser failed: {}\n", launch.error));
      return;
    case TrayLauncher::Outcome::NoToken:
      break;
  }
  if (!allow_caller_session) return;
  auto started = vl::start_process(*tray);
  if (started)
    put(env.out, "tray started (caller's session)\n");
  else
    put(env.err, fmt::format("could not start tray: {}\n", started.error()));
}

}  // namespace vl::svc
