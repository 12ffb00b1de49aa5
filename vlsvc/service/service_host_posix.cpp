// The service host without a service manager: the body runs on its own thread while the main
// thread takes the supervisor's signals as controls.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/local_time.h"
#include "response/kill/container.h"
#include "vlsvc/service/service_host.h"
#include "vlsvc/service/service_log.h"

namespace vl::svc {
namespace {

std::once_flag g_stored;
std::string g_log;
ServiceBody g_body;

const char* state_name(std::uint32_t state) {
  switch (state) {
    case kServiceStopped: return "stopped";
    case kServiceStopPending: return "stop-pending";
    case kServiceRunning: return "running";
  }
  return "unknown";
}

HostPlatform posix_platform() {
  HostPlatform p;
  p.report = [](std::uint32_t state, std::uint32_t exit_code) {
    std::string line = fmt::format("service status: {} (exit code {})\n", state_name(state), exit_code);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  };
  p.end_process = [](int code) {
    std::fflush(nullptr);
    response::release_system_containers();
    ::_exit(code);
  };
  p.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  p.redirect_log = [](const std::filesystem::path& path) { return redirect_log(path); };
  p.timestamp = [] { return vl::local_timestamp(); };
  return p;
}

}  // namespace

std::optional<std::uint32_t> run_service_dispatcher(const std::string& log_path, ServiceBody body) {
  std::call_once(g_stored, [&] {
    g_log = log_path;
    g_body = std::move(body);
  });
  // Every thread started from here on inherits the blocked signals; only sigwait takes them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  static ServiceHost host(posix_platform());
  std::thread([] { host.service_main(g_log, g_body); }).detach();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    if (sig == SIGTERM)
      host.control(kControlStop);
    else if (sig == SIGINT)
      host.control(kControlShutdown);
    else
      host.control(kControlInterrogate);
  }
}

}  // namespace vl::svc
