// vltray: the per-user notification-area program. One UI thread: a hidden window receives the
// icon's callbacks and a 700 ms timer; everything that decides lives in vltray/logic.
#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "common/last_resort.h"
#include "common/process.h"
#include "vltray/logic/presentation.h"
#include "vltray/logic/tray.h"
#include "vltray/win/win_host.h"

namespace {

using namespace vl::tray;
using namespace vl::tray::win;

constexpr wchar_t kMutexName[] = L"Local\\VellacortTray";
constexpr wchar_t kClassName[] = L"VellacortTray";
constexpr wchar_t kWindowTitle[] = L"Vellacort";
constexpr UINT_PTR kRefreshTimerId = 1;
constexpr UINT kRefreshIntervalMs = 700;

// Stays 0 until run_tray registers the message, and also if registering fails; the window
// procedure then skips the comparison.
UINT g_taskbar_created = 0;
// g_tray keeps a reference to *g_host, so the host is created first and destroyed last.
std::unique_ptr<WinHost> g_host;
std::unique_ptr<TrayController> g_tray;

template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::string_view text) {
  // N - 1 leaves room for the terminating zero: a 128-unit field takes at most 127 units of text.
  // The fill below writes that zero and clears the rest.
  std::u16string w = utf16_field(text, N - 1);
  std::copy(w.begin(), w.end(), field);
  std::fill(field + w.size(), field + N, L'\0');
}

// "vlshield.ico" beside the program at the small-icon size, else the stock shield. Loaded
// once; a failed load is not tried again.
HICON load_shield_icon() {
  static HICON cached = [] {
    HICON icon = nullptr;
    if (auto self = vl::running_program_path(); self && self->has_parent_path()) {
      std::filesystem::path file = self->parent_path() / L"vlshield.ico";
      icon = static_cast<HICON>(LoadImageW(nullptr, file.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                           GetSystemMetrics(SM_CYSMICON), LR_LOADFROMFILE));
    }
    return icon ? icon : LoadIconW(nullptr, IDI_SHIELD);
  }();
  return cached;
}

// The shell identifies the icon by window and uID together, so adding and modifying must use the
// same pair.
NOTIFYICONDATAW icon_record(HWND window, HICON icon, std::string_view tooltip) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = window;
  nid.uID = kTrayIconId;
  nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
  nid.uCallbackMessage = kTrayIconMessage;
  nid.hIcon = icon;
  copy_field(nid.szTip, tooltip);
  return nid;
}

void add_tray_icon(HWND window) {
  NOTIFYICONDATAW nid = icon_record(window, load_shield_icon(), start_tooltip());
  Shell_NotifyIconW(NIM_ADD, &nid);
}

void refresh_tray(HWND window) {
  Presentation p = g_tray->refresh();
  HICON icon = p.icon == IconImage::Shield ? load_shield_icon() : LoadIconW(nullptr, IDI_ERROR);
  NOTIFYICONDATAW nid = icon_record(window, icon, p.tooltip);
  Shell_NotifyIconW(NIM_MODIFY, &nid);
  // The balloon goes in its own record with NIF_INFO alone, which leaves the icon and tooltip just
  // set as they are.
  if (p.balloon) {
    NOTIFYICONDATAW info{};
    info.cbSize = sizeof info;
    info.hWnd = window;
    info.uID = kTrayIconId;
    info.uFlags = NIF_INFO;
    info.dwInfoFlags = NIIF_INFO;
    copy_field(info.szInfoTitle, p.balloon->title);
    copy_field(info.szInfo, p.balloon->text);
    Shell_NotifyIconW(NIM_MODIFY, &info);
  }
}

LRESULT CALLBACK tray_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NULL) return DefWindowProcW(window, message, wparam, lparam);
  if (message == WM_TIMER) {
    if (wparam != kRefreshTimerId) return DefWindowProcW(window, message, wparam, lparam);
    // Ticks also arrive while a menu or box is open, through its own message loop; busy_ holds
    // back clicks, not refreshes.
    refresh_tray(window);
    return 0;
  }
  if (message == kTrayIconMessage) {
    UINT event = LOWORD(lparam);
    // Both buttons open the same menu; a click while a menu, box or dialog is open is ignored.
    if (event == WM_LBUTTONUP || event == WM_RBUTTONUP) g_tray->open_menu();
    return 0;
  }
  // Explorer broadcasts this when it creates the taskbar anew, and the old icon is gone by then.
  // Adding it shows the shield and start tooltip, so a refresh follows at once.
  if (g_taskbar_created != 0 && message == g_taskbar_created) {
    add_tray_icon(window);
    refresh_tray(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    remove_tray_icon(window);
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

}  // namespace

static int run_tray() {
  // One instance per logon session; the handle stays open until the process ends.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutexName);
  // An existing mutex still yields a valid handle, so only the error code tells the two cases
  // apart; it must be read before another call can change it.
  if (!mutex || GetLastError() == ERROR_ALREADY_EXISTS) return 0;

  HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW wc{};
  wc.lpfnWndProc = tray_wnd_proc;
  wc.hInstance = module;
  wc.lpszClassName = kClassName;
  RegisterClassW(&wc);
  // Never shown, but a real top-level window: a message-only window would not receive the
  // TaskbarCreated broadcast.
  HWND window = CreateWindowExW(0, kClassName, kWindowTitle, 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (!window) return 0;

  // The window procedure uses g_tray unchecked on ticks and clicks, so both objects must exist
  // before the icon is added and the timer starts.
  g_host = std::make_unique<WinHost>(window);
  g_tray = std::make_unique<TrayController>(*g_host);
  g_taskbar_created = RegisterWindowMessageW(L"TaskbarCreated");
  add_tray_icon(window);
  // Shows the real state at once instead of the start tooltip for the first 700 ms.
  refresh_tray(window);
  SetTimer(window, kRefreshTimerId, kRefreshIntervalMs, nullptr);

  MSG msg;
  // Ends on WM_QUIT, which gives 0, and on an error, which gives -1 and would otherwise loop
  // forever.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  g_tray.reset();
  g_host.reset();
  return 0;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return vl::run_last_resort("vltray", run_tray); }
