/*
 * Carries out the tray's actions through Win32 calls, turning UTF-8 text into wide strings on the
 * way in and a picked path back into UTF-8 on the way out. Child processes come from start_process
 * or ShellExecuteExW, and the two run methods then hand a ProcessPort to wait_for_child, which
 * waits on the child while this thread's messages keep flowing. The window handle is the shared
 * state: it owns the menu, boxes and dialogs and identifies the icon. Failures come back as false,
 * an empty optional or a default result, not as exceptions thrown here.
 */
#include "vltray/win/win_host.h"

#include <commdlg.h>
#include <shellapi.h>

#include "common/process.h"
#include "common/text.h"
#include "state/settings.h"
#include "vltray/logic/actions.h"
#include "vltray/logic/texts.h"

namespace vl::tray::win {
namespace {

// The cast relies on wchar_t being 16 bits wide on Windows. The length n counts UTF-16 units,
// without the terminating NUL.
std::string narrow(const wchar_t* text, std::size_t n) {
  return vl::utf16_to_utf8(std::u16string_view(reinterpret_cast<const char16_t*>(text), n));
}

// Starts `program` (never searched for: the full path is the application name) with a command
// line built from `args`; the process handle, or null.
HANDLE start_process(const std::filesystem::path& program, const std::vector<std::string>& args, DWORD flags) {
  std::u16string line16 = vl::windows_command_line(program, args);
  // CreateProcessW may write into its command line, so it gets this mutable copy rather than a
  // constant string.
  std::wstring line(line16.begin(), line16.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi))
    return nullptr;
  // The thread handle has no further use. The process handle passes to the caller, who must close
  // it.
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// A child process and this thread's message queue: the wait wakes for either, and the pump
// handles what is queued (sent messages from other threads are delivered by PeekMessageW too).
class ProcessPort : public WaitPort {
 public:
  explicit ProcessPort(HANDLE process) : process_(process) {}
  std::uint64_t now_ms() override { return GetTickCount64(); }
  Wake wait(std::uint32_t ms) override {
    // With one handle, WAIT_OBJECT_0 is the child and WAIT_OBJECT_0 + 1 is the queue.
    // MWMO_INPUTAVAILABLE also wakes for messages that an earlier peek saw but left queued;
    // without it the wait could sleep on them.
    DWORD r = MsgWaitForMultipleObjectsEx(1, &process_, ms, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (r == WAIT_OBJECT_0 + 1) return Wake::Input;
    if (r == WAIT_TIMEOUT) return Wake::TimedOut;
    return Wake::ChildEnded;  // ended, or the wait failed: the exit code tells which
  }
  bool pump() override {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // PM_REMOVE has already taken WM_QUIT off the queue, so it is posted again with the same
        // exit code. Otherwise the outer loop would never see it.
        PostQuitMessage(int(msg.wParam));  // for the main message loop
        return false;
      }
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    return true;
  }

 private:
  HANDLE process_;
};

UINT icon_style(BoxIcon icon) {
  switch (icon) {
    case BoxIcon::Error: return MB_ICONERROR;
    case BoxIcon::Warning: return MB_ICONWARNING;
    case BoxIcon::Information: return MB_ICONINFORMATION;
  }
  return MB_ICONERROR;
}

}  // namespace

// Copies unit by unit, so a character outside the basic plane stays a surrogate pair: U+1F600
// becomes the two units D83D DE00.
std::wstring wide(std::string_view text) {
  std::u16string w = vl::utf8_to_utf16(text);
  return std::wstring(w.begin(), w.end());
}

std::optional<TrayStatus> WinHost::read_status() { return vl::tray::read_status(); }
std::uint64_t WinHost::now_epoch_secs() { return vl::tray::now_epoch_secs(); }
bool WinHost::report_home_enabled(bool fallback) { return vl::state::report_home_enabled(fallback); }
bool WinHost::behavioural_arm_enabled(bool fallback) { return vl::state::behavioural_arm_enabled(fallback); }

bool WinHost::is_service_running(std::string_view service) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return false;
  bool running = false;
  if (SC_HANDLE s = OpenServiceW(manager, wide(service).c_str(), SERVICE_QUERY_STATUS)) {
    SERVICE_STATUS status{};
    // A service that is still starting, stopping or paused counts as not running, as does one that
    // can't be opened or queried.
    running = QueryServiceStatus(s, &status) && status.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(s);
  }
  CloseServiceHandle(manager);
  return running;
}

std::optional<std::filesystem::path> WinHost::program_folder() {
  auto self = vl::running_program_path();
  if (!self || !self->has_parent_path()) return std::nullopt;
  return self->parent_path();
}

std::optional<std::filesystem::path> WinHost::install_folder() {
  return std::filesystem::path(wide(kInstallFolder));
}

std::optional<std::filesystem::path> WinHost::system_folder() {
  wchar_t buf[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH + 1);
  // On success n excludes the NUL, so it is at most 260 in this 261-unit buffer. A larger n is the
  // size needed, and the buffer then holds no path.
  if (n == 0 || n > MAX_PATH) return std::nullopt;
  return std::filesystem::path(std::wstring(buf, n));
}

bool WinHost::file_exists(const std::filesystem::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  // True for directories too. Any failure to read the attributes, not just a missing file, gives
  // false.
  return GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) != 0;
}

MenuCommand WinHost::show_menu(const std::vector<MenuItem>& items) {
  HMENU menu = CreatePopupMenu();
  if (!menu) return MenuCommand::None;
  for (const auto& item : items) {
    if (item.separator) {
      AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      continue;
    }
    UINT flags = MF_STRING | (item.grayed ? MF_GRAYED : 0) | (item.checked ? MF_CHECKED : 0);
    AppendMenuW(menu, flags, UINT_PTR(item.id), wide(item.text).c_str());
  }
  POINT at{};
  GetCursorPos(&at);
  // Without the foreground window, the menu would stay open when the user clicks outside it.
  SetForegroundWindow(window_);
  // TPM_RETURNCMD makes the call return the chosen item's id instead of posting WM_COMMAND.
  // Dismissal gives 0, so an item with id 0 could not be told apart from it.
  UINT chosen = UINT(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_BOTTOMALIGN | TPM_RIGHTBUTTON, at.x, at.y, 0,
                                    window_, nullptr));
  // Lets the menu close properly when the user clicks elsewhere.
  PostMessageW(window_, WM_NULL, 0, 0);
  DestroyMenu(menu);
  return static_cast<MenuCommand>(chosen);
}

void WinHost::message_box(std::string_view caption, std::string_view text, BoxIcon icon) {
  MessageBoxW(window_, wide(text).c_str(), wide(caption).c_str(), icon_style(icon));
}

bool WinHost::confirm_yes_no(std::string_view text) {
  return MessageBoxW(window_, wide(text).c_str(), wide(kCaption).c_str(), MB_YESNO | MB_ICONWARNING) == IDYES;
}

std::optional<std::string> WinHost::pick_file() {
  static const wchar_t kFilter[] = L"Programs\0*.exe;*.dll;*.sys\0All files\0*.*\0";  // ends in two NULs
  // Zeroed because the dialog reads this buffer first as the initial file name.
  wchar_t file[260] = {};
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = window_;
  ofn.lpstrFilter = kFilter;
  ofn.nFilterIndex = 0;
  ofn.lpstrFile = file;
  ofn.nMaxFile = 260;
  ofn.Flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  // Cancelling and failing look the same to the caller, including a path too long for the 260-unit
  // buffer.
  if (!GetOpenFileNameW(&ofn)) return std::nullopt;
  return narrow(file, wcsnlen(file, 260));
}

void WinHost::shell_open(const std::filesystem::path& target) {
  ShellExecuteW(window_, L"open", target.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

ElevatedRun WinHost::run_elevated(const std::filesystem::path& program, std::string_view parameters) {
  std::wstring params = wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS;
  info.hwnd = window_;
  info.lpVerb = L"runas";
  info.lpFile = program.c_str();
  info.lpParameters = params.c_str();
  info.nShow = SW_HIDE;
  // A declined elevation prompt ends here with the default result. The handle is checked
  // separately because the call can succeed without starting a new process.
  if (!ShellExecuteExW(&info) || !info.hProcess) return ElevatedRun{};
  ProcessPort port(info.hProcess);
  WaitEnd end = wait_for_child(port, kElevatedWaitMs);
  DWORD code = 0;
  // Any end but Quit reads the code, so a child still running at that point yields STILL_ACTIVE
  // (259).
  bool read = end != WaitEnd::Quit && GetExitCodeProcess(info.hProcess, &code) != 0;
  CloseHandle(info.hProcess);
  return ElevatedRun{read, code};
}

HiddenRun WinHost::run_hidden(const std::filesystem::path& program, const std::vector<std::string>& args,
                              std::uint32_t bound_ms) {
  HANDLE process = start_process(program, args, CREATE_NO_WINDOW);
  if (!process) return HiddenRun{};
  ProcessPort port(process);
  HiddenRun run{true, wait_for_child(port, bound_ms), kStillActive};  // an unreadable code is no success
  DWORD code = 0;
  // After a timeout or quit, exit_code keeps kStillActive, so callers should look at run.end
  // first.
  if (run.end == WaitEnd::ChildEnded && GetExitCodeProcess(process, &code)) run.exit_code = code;
  CloseHandle(process);
  return run;
}

void WinHost::start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Closing the handle doesn't end the child, which runs on unobserved. A failed start is silently
  // dropped.
  if (HANDLE process = start_process(program, args, CREATE_NO_WINDOW)) CloseHandle(process);
}

void remove_tray_icon(HWND window) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = kTrayIconId;
  Shell_NotifyIconW(NIM_DELETE, &nid);
}

void WinHost::quit() {
  // The icon goes first, while the window that identifies it is still there. If a wait is pumping
  // messages, its pump meets the WM_QUIT posted next and stops.
  remove_tray_icon(window_);
  PostQuitMessage(0);
}

}  // namespace vl::tray::win
