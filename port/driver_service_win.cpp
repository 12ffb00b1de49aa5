/*
 * Asks the service control manager for the state of vlcflt; any failed step gives false.
 */
#include <windows.h>

#include "port/driver_service.h"

namespace vl::port {

bool filter_service_running() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!scm) return false;
  bool running = false;
  SC_HANDLE svc = OpenServiceW(scm, L"vlcflt", SERVICE_QUERY_STATUS);
  if (svc) {
    SERVICE_STATUS status{};
    // A service still starting, stopping or paused counts as not running.
    if (QueryServiceStatus(svc, &status)) running = status.dwCurrentState == SERVICE_RUNNING;
    CloseServiceHandle(svc);
  }
  CloseServiceHandle(scm);
  return running;
}

}  // namespace vl::port
