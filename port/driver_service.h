#pragma once
// Whether the minifilter's service "vlcflt" is running.
//
// Windows: the service control manager's view (OpenSCManagerW, OpenServiceW, QueryServiceStatus).
// Elsewhere: the stand-in minifilter leaves its process id in "vlcflt.pid" in the data folder
// while it runs; the service counts as running while that process is alive.
namespace vl::port {

bool filter_service_running();

}  // namespace vl::port
