#pragma once
// The service host: makes the program a service of the system's service manager. The entry
// hands over the main thread (run_service_dispatcher); the service's main function sends the
// output to the service log, prints the start banner, reports running and runs the body; a stop
// or shutdown control reports stop-pending and ends the process 200 ms later, nothing wound down.
//
// Windows: the service control manager (service_host_win.cpp). Elsewhere the same body runs in
// the foreground as a supervisor would run it: SIGTERM is the stop control, SIGINT shutdown and
// SIGUSR1 interrogate, and the status reports go to the log (service_host_posix.cpp).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vl::svc {

inline constexpr const char* kServiceName = "vlsvc";

// Service states and controls as the service manager numbers them.
inline constexpr std::uint32_t kServiceStopped = 1;
inline constexpr std::uint32_t kServiceStopPending = 3;
inline constexpr std::uint32_t kServiceRunning = 4;
inline constexpr std::uint32_t kControlStop = 1;
inline constexpr std::uint32_t kControlInterrogate = 4;
inline constexpr std::uint32_t kControlShutdown = 5;

inline constexpr std::chrono::milliseconds kStopGrace{200};

// The service body; in the service it never returns.
using ServiceBody = std::function<void(const std::string& log_path)>;

// Stores the log path and the body (a second store keeps the first) and hands the main thread
// to the service manager. Empty when the service has ended, else the system's error code (the
// dispatcher could not start: the program was not started by the service manager).
std::optional<std::uint32_t> run_service_dispatcher(const std::string& log_path, ServiceBody body);

// What the host's logic needs from the platform.
struct HostPlatform {
  // SetServiceStatus; does nothing while the control handler is not registered.
  std::function<void(std::uint32_t state, std::uint32_t exit_code)> report;
  // Flushes the output and ends the process.
  std::function<void(int code)> end_process;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<std::optional<std::string>(const std::filesystem::path&)> redirect_log;
  std::function<std::string()> timestamp;
  std::FILE* out = stdout;
};

// The platform-free part of the host: the service's main function after the control handler
// is registered, and the control handler. Copies share one state, so the stop watchdog may
// outlive the copy that started it.
class ServiceHost {
 public:
  explicit ServiceHost(HostPlatform platform);

  // Log, banner, running, the body; should the body return: stopped with 0 after a stop
  // request, else 1, and the process ends with that code.
  void service_main(const std::string& log_path, const ServiceBody& body);
  // The control handler: stop and shutdown set the stop flag, report stop-pending, print
  // "service stop requested" and start the stop watchdog; every control returns 0 (NO_ERROR).
  std::uint32_t control(std::uint32_t code);
  bool stop_requested() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
};

}  // namespace vl::svc
