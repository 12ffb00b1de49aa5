// The tray in the console session's user's session.
#include <windows.h>

#include <userenv.h>
#include <wtsapi32.h>

#include <string>

#include "vlsvc/install/tray_launcher.h"

namespace vl::svc {
namespace {

class WinTrayLauncher final : public TrayLauncher {
 public:
  // Returns nothing when no session is attached to the console, which Windows reports as
  // 0xFFFFFFFF.
  std::optional<std::uint32_t> active_console_session() override {
    DWORD session = WTSGetActiveConsoleSessionId();
    if (session == 0xFFFFFFFF) return std::nullopt;
    return std::uint32_t(session);
  }

  Launch launch_as_session_user(std::uint32_t session, const std::filesystem::path& tray) override {
    HANDLE token = nullptr;
    // Fails when no user is logged on to the session, so it has its own outcome, apart from a
    // failed start.
    if (!WTSQueryUserToken(session, &token)) return {Outcome::NoToken, std::uint32_t(GetLastError())};
    void* env = nullptr;
    // A missing block does not stop the launch: the tray then gets a null environment and inherits
    // this process's.
    bool have_env = CreateEnvironmentBlock(&env, token, FALSE);
    // With no separate program name, Windows takes it from the command line, so the quotes keep a
    // path with spaces whole.
    std::wstring cmd = L"\"" + tray.wstring() + L"\"";
    std::wstring folder = tray.parent_path().wstring();
    wchar_t desktop[] = L"winsta0\\default";
    STARTUPINFOW si{};
    si.cb = sizeof si;  // 104 bytes
    si.lpDesktop = desktop;
    PROCESS_INFORMATION pi{};
    BOOL ok = CreateProcessAsUserW(token, nullptr, cmd.data(), nullptr, nullptr, FALSE,
                                   have_env ? CREATE_UNICODE_ENVIRONMENT : 0, have_env ? env : nullptr,
                                   folder.c_str(), &si, &pi);
    // Read before the cleanup calls below, which may overwrite the thread's last error.
    DWORD error = ok ? 0 : GetLastError();
    if (ok) {
      // Closing these handles does not end the tray.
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

std::unique_ptr<TrayLauncher> make_system_tray_launcher() { return std::make_unique<WinTrayLauncher>(); }

const char* tray_program_name() { return "vltray.exe"; }

}  // namespace vl::svc
