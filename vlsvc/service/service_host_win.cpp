// The service host on the service control manager.
#include <windows.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include "common/local_time.h"
#include "common/text.h"
#include "vlsvc/service/service_host.h"
#include "vlsvc/service/service_log.h"

namespace vl::svc {
namespace {

std::once_flag g_stored;
// Filled before the dispatcher starts and then only read, by service_main on the service's thread.
std::string g_log;
ServiceBody g_body;
// Atomic because service_main stores it while reports may come from the control handler or the
// stop thread.
std::atomic<SERVICE_STATUS_HANDLE> g_status{nullptr};

void set_service_status(std::uint32_t state, std::uint32_t exit_code) {
  SERVICE_STATUS_HANDLE h = g_status.load();
  if (!h) return;
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = state;
  // Both controls are accepted only in the running state; a stop-pending report withdraws them.
  s.dwControlsAccepted = state == SERVICE_RUNNING ? (SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN) : 0;
  s.dwWin32ExitCode = exit_code;
  s.dwServiceSpecificExitCode = 0;
  s.dwCheckPoint = 0;
  s.dwWaitHint = 0;
  SetServiceStatus(h, &s);
}

// Built on first use. The initialisation of a local static is thread-safe, so the service's thread
// and the handler get the same host.
ServiceHost& host() {
  static ServiceHost h([] {
    HostPlatform p;
    p.report = set_service_status;
    p.end_process = [](int code) {
      // ExitProcess bypasses exit(), so buffered output is flushed first.
      std::fflush(nullptr);
      ExitProcess(UINT(code));
    };
    p.sleep = [](std::chrono::milliseconds d) { Sleep(DWORD(d.count())); };
    p.redirect_log = [](const std::filesystem::path& path) { return redirect_log(path); };
    p.timestamp = [] { return vl::local_timestamp(); };
    return p;
  }());
  return h;
}

DWORD WINAPI service_control_handler(DWORD control, DWORD, LPVOID, LPVOID) {
  return host().control(control);
}

void WINAPI service_main(DWORD, LPWSTR*) {
  SERVICE_STATUS_HANDLE h = RegisterServiceCtrlHandlerExW(L"vlsvc", service_control_handler, nullptr);
  if (!h) return;
  // Has to come before the host's service_main, whose running report would otherwise be dropped
  // for want of a handle.
  g_status.store(h);
  host().service_main(g_log, g_body);
}

}  // namespace

std::optional<std::uint32_t> run_service_dispatcher(const std::string& log_path, ServiceBody body) {
  std::call_once(g_stored, [&] {
    g_log = log_path;
    g_body = std::move(body);
  });
  // A writable array, since the table's name field is not const.
  wchar_t name[] = L"vlsvc";
  SERVICE_TABLE_ENTRYW table[] = {{name, service_main}, {nullptr, nullptr}};
  // Blocks the calling thread while the service runs; the control handler is called on this
  // thread.
  if (!StartServiceCtrlDispatcherW(table)) return std::uint32_t(GetLastError());
  return std::nullopt;
}

}  // namespace vl::svc
