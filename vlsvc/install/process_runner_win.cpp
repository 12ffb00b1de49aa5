// Child programs from the system folder, and the tray in the console session's user's session.
#include <windows.h>

#include <userenv.h>
#include <wtsapi32.h>

#include <string>

#include "common/os_error.h"
#include "common/text.h"
#include "vlsvc/install/command_line.h"
#include "vlsvc/install/process_runner.h"

namespace vlsvc {
namespace {

// Starts system programs by full path from the system folder and the tray under the console user's
// token. The runner's two waiting calls build the path, quote the arguments into one command line,
// create the process and return its exit code; a captured run also drains a pipe before it waits.
// The tray launcher takes the session user's token first, then that user's environment, and
// reports a missing token apart from a failed start so that the caller can choose another way.
// Text is UTF-8 outside and UTF-16 at the system calls.
std::wstring wide(const std::string& s) {
  std::u16string u = vl::utf8_to_utf16(s);
  return std::wstring(u.begin(), u.end());
}

// Owns one handle and closes it at the end of the scope, on the early error returns too. Both null
// and INVALID_HANDLE_VALUE count as empty, since CreateFileW reports failure with the latter.
// Copying is off because two owners would close the same handle twice.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  // Lets a system call write the handle in place. A handle already held is not closed first, so
  // use it on an empty object or to clear one by hand.
  HANDLE* out() { return &h_; }

 private:
  HANDLE h_;
};

// The system's own copy of the program in the system folder ("sc.exe" there, PowerShell in its
// folder below it), never one from the current folder.
vl::Result<std::wstring> system_program(const std::string& program) {
  wchar_t dir[MAX_PATH];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  // A result of MAX_PATH or more is the size that would be needed, and the buffer then holds no
  // usable path.
  if (n == 0 || n >= MAX_PATH) return vl::err(vl::last_os_error_text());
  std::wstring below = program == "powershell.exe" ? L"\\WindowsPowerShell\\v1.0\\" : L"\\";
  return std::wstring(dir, n) + below + wide(program);
}

// The program's path goes first, as the child expects its own name there, and each argument is
// quoted separately so that spaces inside it do not split it.
std::wstring command_line(const std::wstring& path, const std::vector<std::string>& args) {
  std::u16string p(path.begin(), path.end());
  std::string line = quote_argument(vl::utf16_to_utf8(p));
  for (const auto& a : args) line += " " + quote_argument(a);
  return wide(line);
}

// The handle is inheritable because the child receives it as one of its standard streams.
HANDLE open_nul(DWORD access) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, OPEN_EXISTING, 0, nullptr);
}

std::uint32_t wait_exit(HANDLE process) {
  WaitForSingleObject(process, INFINITE);
  // The code stays 1, a failure, if the exit code cannot be read.
  DWORD code = 1;
  GetExitCodeProcess(process, &code);
  return code;
}

class WinRunner final : public ProcessRunner {
 public:
  vl::Result<Captured> run_captured(const std::string& program, const std::vector<std::string>& args) override {
    auto path = system_program(program);
    if (!path) return vl::err(path.error());
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Handle read_end, write_end;
    if (!CreatePipe(read_end.out(), write_end.out(), &sa, 0)) return vl::err(vl::last_os_error_text());
    // The pipe was created with both ends inheritable; the child needs the write end alone.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle in(open_nul(GENERIC_READ)), err(open_nul(GENERIC_WRITE));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in.get();
    si.hStdOutput = write_end.get();
    si.hStdError = err.get();
    // CreateProcessW may write into the command line, so it needs a buffer of its own that can be
    // changed.
    std::wstring cmd = command_line(*path, args);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path->c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                        &si, &pi))
      return vl::err(vl::last_os_error_text());
    Handle process(pi.hProcess), thread(pi.hThread);
    // The child has its own copy of the write end. This one must go before the loop, or ReadFile
    // would wait forever after the child exits. The null set next keeps the destructor from
    // closing it again.
    CloseHandle(*write_end.out());
    *write_end.out() = nullptr;
    Captured c;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(read_end.get(), buf, sizeof buf, &n, nullptr) && n > 0) c.out.append(buf, n);
    // The wait comes after the reading: a child that fills the pipe blocks until someone reads, so
    // waiting first could hang both.
    c.exit_code = wait_exit(process.get());
    return c;
  }

  vl::Result<std::uint32_t> run_inherited(const std::string& program, const std::vector<std::string>& args) override {
    auto path = system_program(program);
    if (!path) return vl::err(path.error());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = command_line(*path, args);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(path->c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      return vl::err(vl::last_os_error_text());
    Handle process(pi.hProcess), thread(pi.hThread);
    return wait_exit(process.get());
  }

  vl::Result<bool> start(const std::filesystem::path& program) override {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = command_line(program.wstring(), {});
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
      return vl::err(vl::last_os_error_text());
    // Closing the handles does not end the program; it runs on by itself.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return true;
  }
};

class WinTrayLauncher final : public TrayLauncher {
 public:
  std::optional<std::uint32_t> active_console_session() override {
    DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return std::nullopt;
    return std::uint32_t(session);
  }

  Launch launch_as_session_user(std::uint32_t session, const std::filesystem::path& tray) override {
    HANDLE token = nullptr;
    // Every failure here is reported as NoToken, whatever its code.
    if (!WTSQueryUserToken(session, &token)) return {Outcome::NoToken, std::uint32_t(GetLastError())};
    void* env = nullptr;
    // FALSE leaves this process's own variables out of the user's block. If the block cannot be
    // made, the null passed below gives the tray this process's environment instead.
    bool have_env = CreateEnvironmentBlock(&env, token, FALSE);
    // No program name is passed separately, so the system takes it from the command line. The
    // quotes keep a path such as "C:\Program Files\..." in one piece.
    std::wstring cmd = L"\"" + tray.wstring() + L"\"";
    std::wstring folder = tray.parent_path().wstring();
    // An array and not a literal, because the field takes a pointer to changeable text. The name
    // is the desktop the user sees.
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;  // 104 bytes
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessAsUserW(token, nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                   have_env ? CREATE_UNICODE_ENVIRONMENT : 0, have_env ? env : nullptr,
                                   folder.c_str(), &si, &pi);
    // Read at once, since the cleanup calls below can overwrite the last error.
    DWORD error = ok ? 0 : GetLastError();
    if (ok) {
      CloseHandle(pi.hProcess);
      CloseHandle(pi.hThread);
    }
    if (have_env) DestroyEnvironmentBlock(env);
    CloseHandle(token);
    if (!ok) return {Outcome::Failed, std::uint32_t(error)};
    return {Outcome::Started, 0};
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> make_system_process_runner() { return std::make_unique<WinRunner>(); }
std::unique_ptr<TrayLauncher> make_system_tray_launcher() { return std::make_unique<WinTrayLauncher>(); }

std::optional<std::filesystem::path> own_program_path() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), DWORD(buf.size()));
  // A result equal to the buffer's size means the path was cut off, and half a path is no use.
  if (n == 0 || n >= buf.size()) return std::nullopt;
  buf.resize(n);
  return std::filesystem::path(buf);
}

const char* tray_program_name() { return "vltray.exe"; }

}  // namespace vlsvc
