/*
 * Starts programs and waits for them, and answers questions about running processes and system
 * paths. Programs run in three ways: with output captured through two pipes, created suspended and
 * resumed later, or plainly on this process's own streams. Each way builds its command line with
 * command_line and passes the program's full path separately to CreateProcessW. Failures come back
 * as values holding the system's error text, or as an empty optional.
 */
#include <windows.h>

#include <thread>

#include "common/os_error.h"
#include "common/process.h"
#include "common/text.h"

namespace vl {
namespace {

// wchar_t is 16 bits wide on Windows, so copying the UTF-16 units one by one loses nothing.
std::wstring wide(std::string_view utf8) {
  const std::u16string w = utf8_to_utf16(utf8);
  return std::wstring(w.begin(), w.end());
}

// windows_command_line as the wide string CreateProcessW takes.
std::wstring command_line(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const std::u16string line = windows_command_line(program, args);
  return std::wstring(line.begin(), line.end());
}

// Reads until the write end is closed or a read fails. Past kMaxCapturedBytes it keeps reading and
// drops the bytes, because a child writing to a full pipe that nobody empties would block and
// never exit.
void drain(HANDLE h, std::string& to) {
  char buf[16384];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) {
    if (to.size() < kMaxCapturedBytes) to.append(buf, std::min<std::size_t>(n, kMaxCapturedBytes - to.size()));
  }
}

// Closes its handle once, at scope exit or at an earlier reset(). Null means nothing to close;
// INVALID_HANDLE_VALUE is not treated as empty, so it must not be stored here.
struct Handle {
  HANDLE h = nullptr;
  ~Handle() {
    if (h) CloseHandle(h);
  }
  void reset() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
};

// An inheritable duplicate of one of this process's standard handles; empty when it has none.
HANDLE inheritable_copy(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
  HANDLE copy = nullptr;
  if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

}  // namespace

// Returns after both pipes have ended and the process has exited. A program that ran and failed is
// still a value, with its code in exit_code; the error side means that the pipes or the process
// could not be created.
Result<ProcessOutput> run_process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle out_r, out_w, err_r, err_w;
  if (!CreatePipe(&out_r.h, &out_w.h, &sa, 0) || !CreatePipe(&err_r.h, &err_w.h, &sa, 0))
    return err(last_os_error_text());
  // CreatePipe made both ends inheritable through sa. The read ends are taken back out, so that
  // the child inherits only the write ends of these pipes.
  SetHandleInformation(out_r.h, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_r.h, HANDLE_FLAG_INHERIT, 0);

  // Not const, because CreateProcessW may write into the command line buffer it is given.
  std::wstring line = command_line(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = out_w.h;
  si.hStdError = err_w.h;
  PROCESS_INFORMATION pi{};
  const std::wstring app = program.wstring();
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                      &pi))
    return err(last_os_error_text());
  Handle process{pi.hProcess}, thread{pi.hThread};
  // The parent's write ends must go before the draining starts: while one stays open here,
  // ReadFile never reports the end of the pipe and drain would not return.
  out_w.reset();
  err_w.reset();

  ProcessOutput result;
  // Both pipes are emptied at the same time. Reading one to its end first could deadlock with a
  // child that is blocked on the other, full one. The threads write to different strings, and the
  // join comes before result is used.
  std::thread err_reader([&] { drain(err_r.h, result.err); });
  drain(out_r.h, result.out);
  err_reader.join();
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  result.exit_code = code;
  return result;
}

// Owns the process and thread handles of a suspended start. The resumed flag decides whether
// destruction ends the process or merely lets go of it.
struct SuspendedProcess::State {
  PROCESS_INFORMATION pi{};
  bool resumed = false;
  ~State() {
    // Never resumed: the program has run nothing of its own.
    if (!resumed && pi.hProcess) TerminateProcess(pi.hProcess, 1);
    if (pi.hThread) CloseHandle(pi.hThread);
    if (pi.hProcess) CloseHandle(pi.hProcess);
  }
};

SuspendedProcess::SuspendedProcess(std::unique_ptr<State> state) : state_(std::move(state)) {}
SuspendedProcess::SuspendedProcess(SuspendedProcess&&) noexcept = default;
SuspendedProcess& SuspendedProcess::operator=(SuspendedProcess&&) noexcept = default;
SuspendedProcess::~SuspendedProcess() = default;

// Reads through state_, as resume() and wait() do, so none of them may be called on a moved-from
// object.
std::uint32_t SuspendedProcess::pid() const { return std::uint32_t(state_->pi.dwProcessId); }

// Returns nothing on success and the error text otherwise. A second call after a success is
// refused without touching the thread.
std::optional<std::string> SuspendedProcess::resume() {
  State& s = *state_;
  if (s.resumed) return std::string("already resumed");
  if (ResumeThread(s.pi.hThread) == DWORD(-1)) {
    // The text is taken before TerminateProcess, which could replace the thread's last error.
    const std::string text = last_os_error_text();
    TerminateProcess(s.pi.hProcess, 1);
    return text;
  }
  s.resumed = true;
  return std::nullopt;
}

// Gives 1 at once when the process was not resumed, since waiting for a suspended process could
// last forever. Also gives 1 when the exit code cannot be read.
std::uint32_t SuspendedProcess::wait() {
  State& s = *state_;
  if (!s.resumed) return 1;
  WaitForSingleObject(s.pi.hProcess, INFINITE);
  DWORD code = 1;
  if (!GetExitCodeProcess(s.pi.hProcess, &code)) code = 1;
  return code;
}

Result<SuspendedProcess> start_suspended(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = command_line(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  // This process's own streams, as inheritable copies for the child.
  Handle in{inheritable_copy(STD_INPUT_HANDLE)}, out{inheritable_copy(STD_OUTPUT_HANDLE)},
      error{inheritable_copy(STD_ERROR_HANDLE)};
  si.hStdInput = in.h;
  si.hStdOutput = out.h;
  si.hStdError = error.h;
  auto state = std::make_unique<SuspendedProcess::State>();
  const std::wstring app = program.wstring();
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                      &state->pi)) {
    const std::string text = last_os_error_text();
    // Cleared so that ~State finds no handles to terminate or close.
    state->pi = PROCESS_INFORMATION{};
    return err(text);
  }
  return SuspendedProcess(std::move(state));
}

std::uint32_t current_process_id() { return std::uint32_t(GetCurrentProcessId()); }

// Gives the creation time as one FILETIME number, in 100-nanosecond steps, or nothing when the
// process cannot be opened or queried or has ended.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  const BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  // An ended process can still be opened while someone holds a handle to it, so opening it does
  // not show that it runs; the exit code is checked too.
  DWORD code = STILL_ACTIVE;
  const BOOL running = GetExitCodeProcess(h, &code) && code == STILL_ACTIVE;
  CloseHandle(h);
  if (!ok || !running) return std::nullopt;
  // The high half counts in steps of 2^32: high 1 and low 5 give 4294967301.
  return (std::uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The boot time from the system's time-of-day information (NtQuerySystemInformation, class 3),
// looked up in ntdll at run time; it stays the same for the whole boot, where the current time
// minus the tick count would wander by milliseconds.
std::optional<std::string> boot_id() {
  struct TimeOfDay {
    LARGE_INTEGER boot_time;
    LARGE_INTEGER current_time;
    LARGE_INTEGER time_zone_bias;
    ULONG time_zone_id;
    ULONG reserved;
    ULONGLONG boot_time_bias;
    ULONGLONG sleep_time_bias;
  } info{};
  using Query = LONG(WINAPI*)(int, void*, ULONG, ULONG*);
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto query = ntdll ? reinterpret_cast<Query>(reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQuerySystemInformation")))
                     : nullptr;
  ULONG got = 0;
  // A negative NTSTATUS is a failure. A boot time of zero or less is refused too, so a returned
  // text is a positive number.
  if (!query || query(3, &info, sizeof info, &got) < 0 || info.boot_time.QuadPart <= 0) return std::nullopt;
  return std::to_string(info.boot_time.QuadPart);
}

std::optional<std::filesystem::path> system_program_path(std::string_view name) {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  // On success n leaves out the terminator; when the buffer is too small it is the size needed,
  // which is above MAX_PATH. The file itself is not checked for existence.
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  std::filesystem::path dir(std::wstring(buf, n));
  if (name == "powershell.exe") dir = dir / L"WindowsPowerShell" / L"v1.0";
  return dir / wide(name);
}

std::optional<std::filesystem::path> running_program_path() {
  std::wstring buf(MAX_PATH, L'\0');
  // Tries sizes from MAX_PATH (260) doubling up to 8320 characters, then gives up.
  for (int i = 0; i < 6; ++i) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
    if (n == 0) return std::nullopt;
    // A cut-off path fills the buffer and returns its full size, so only a smaller n proves that
    // the path is whole.
    if (n < buf.size()) return std::filesystem::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
  return std::nullopt;
}

// Background mode also lowers I/O priority, which the priority class alone does not. Results are
// ignored: a failure leaves the process running at its former priority.
void lower_own_priority() {
  SetPriorityClass(GetCurrentProcess(), PROCESS_MODE_BACKGROUND_BEGIN);
  SetPriorityClass(GetCurrentProcess(), IDLE_PRIORITY_CLASS);
}

namespace {

// Creates the program by its full path on this process's own streams and environment.
Result<PROCESS_INFORMATION> create_plain(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::wstring line = command_line(program, args);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  const std::wstring app = program.wstring();
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    return err(last_os_error_text());
  return pi;
}

}  // namespace

// Blocks until the program ends and returns its exit code.
Result<std::uint32_t> run_process_inherited(const std::filesystem::path& program,
                                            const std::vector<std::string>& args) {
  auto pi = create_plain(program, args);
  if (!pi) return err(pi.error());
  Handle process{pi->hProcess}, thread{pi->hThread};
  WaitForSingleObject(process.h, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(process.h, &code);
  return std::uint32_t(code);
}

Result<bool> start_process(const std::filesystem::path& program) {
  auto pi = create_plain(program, {});
  if (!pi) return err(pi.error());
  // Closing the handles does not end the program; it runs on without being waited for.
  CloseHandle(pi->hThread);
  CloseHandle(pi->hProcess);
  return true;
}

}  // namespace vl
