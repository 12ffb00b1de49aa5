#pragma once
// Child programs and the running program itself: the path of the running program, where a
// system program lives, running one with its output and error streams captured, starting one
// held before its first instruction, and lowering the own process's priority. One
// implementation per platform.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vl {

// What a finished child program left behind.
struct ProcessOutput {
  std::uint32_t exit_code = 0;  // elsewhere than Windows, ended by a signal: 128 + its number
  std::string out;  // its output stream, at most kMaxCapturedBytes
  std::string err;  // its error stream, at most kMaxCapturedBytes
};

// Each captured stream keeps at most this many bytes; the rest is read and dropped, so a
// chatty child can neither block on a full pipe nor make the caller hold without bound.
inline constexpr std::size_t kMaxCapturedBytes = std::size_t(1) << 20;

// Runs `program` (a full path; it is never searched for) with `args`, waits for it to end and
// returns its exit code and the captured streams. The error is the system's text when the
// program could not be started.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args);

// Where a system program such as "schtasks.exe" is run from: on Windows the system folder
// (GetSystemDirectoryW) joined with the name ("powershell.exe" in its folder
// "WindowsPowerShell\v1.0" there), never the current folder; elsewhere the first
// folder of PATH that holds an executable file of that name (the stand-ins the tests provide).
// Empty when there is none.
std::optional<std::filesystem::path> system_program_path(std::string_view name);

// A child program started but held before it runs anything of its own, so that the caller can
// arrange to watch it first. Windows: created suspended, then its first thread is resumed.
// Elsewhere: forked, and the child waits for the word to execute the program; an exec failure
// comes back to the parent through a pipe closed on exec.
class SuspendedProcess {
 public:
  struct State;
  explicit SuspendedProcess(std::unique_ptr<State> state);
  SuspendedProcess(SuspendedProcess&&) noexcept;
  SuspendedProcess& operator=(SuspendedProcess&&) noexcept;
  // A child that was never resumed is ended; one that runs is left running.
  ~SuspendedProcess();

  std::uint32_t pid() const;
  // Lets the program run. Nothing when it runs; else the system's text of why it could not be
  // started (the child is then gone).
  std::optional<std::string> resume();
  // Waits for the resumed program to end and gives its exit code: 1 when it was not resumed,
  // 128 + the signal when a signal ended it (Linux).
  std::uint32_t wait();

 private:
  std::unique_ptr<State> state_;
};

// Starts `program` (the path as given, relative to the current folder; never searched for on
// PATH) with `args`, sharing this process's standard streams, held until resume(). The error
// is the system's text when no process could be made (on Windows this includes a program that
// does not exist; elsewhere that shows at resume()).
Result<SuspendedProcess> start_suspended(const std::filesystem::path& program, const std::vector<std::string>& args);

// This process's id.
std::uint32_t current_process_id();

// When the running process `pid` started, in the platform's units (Windows: its creation time,
// 100 ns since 1601; elsewhere: clock ticks since boot). With its id this names one process: an
// id alone can belong to a later process. Nothing when no such process runs or it cannot be asked.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The running system's boot, as text that differs from one boot to the next (Linux: the kernel's
// boot id, /proc/sys/kernel/random/boot_id; Windows: the boot time, 100 ns since 1601, in
// decimal). Start times are only compared within one boot. Nothing when it cannot be read.
std::optional<std::string> boot_id();

// The full path of the running program; empty when it cannot be determined.
std::optional<std::filesystem::path> running_program_path();

// Background and idle priority for the rest of the process's life (results ignored).
void lower_own_priority();

// Also: running a child on the console's own streams, starting one without waiting, and the
// quoting of Windows command lines; with the administration commands' sc.exe and powershell.exe,
// the updater's and the scheduled scan's schtasks.exe, every child program goes through here.

// system_program_path's answer, or the system's "file not found" text when there is none.
Result<std::filesystem::path> require_system_program(std::string_view name);
// The system program `name` run with run_process.
Result<ProcessOutput> run_system_program(std::string_view name, const std::vector<std::string>& args);

// Runs `program` (a full path; never searched for) with `args` on this process's own standard
// streams and waits for it: its exit code (as in ProcessOutput). The error is the system's text
// when it could not be started.
Result<std::uint32_t> run_process_inherited(const std::filesystem::path& program,
                                            const std::vector<std::string>& args);

// Starts `program` (a full path) without arguments, with this process's environment and
// standard streams, and does not wait for it. The error is the system's text.
Result<bool> start_process(const std::filesystem::path& program);

// One argument as it goes into a Windows command line, so that CommandLineToArgvW (and the C
// runtime) read it back unchanged: bare when it is not empty and holds no space, tab, line break
// or double quote; else in double quotes, with each quote escaped by a backslash and the
// backslashes before a quote (or before the closing quote) doubled.
std::string quote_argument(std::string_view arg);

// A Windows command line that CommandLineToArgvW splits back into `program` and `args`: the
// program's path in double quotes (the first word is read by other rules: up to the next quote,
// without escapes; a path holds no quote), then each argument as quote_argument writes it.
std::u16string windows_command_line(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace vl
