/*
 * Runs the service body between status reports and turns stop controls into a delayed end of the
 * process. service_main and control run on different threads in the service; the stop flag they
 * share decides the exit code when the body returns.
 */
#include "vlsvc/service/service_host.h"

#include <thread>

#include <fmt/format.h>

#include "common/text.h"

namespace vl::svc {

struct ServiceHost::Shared {
  HostPlatform p;
  std::atomic<bool> stop{false};

  void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), p.out);
    std::fflush(p.out);
  }
};

ServiceHost::ServiceHost(HostPlatform platform) : s_(std::make_shared<Shared>()) {
  s_->p = std::move(platform);
}

bool ServiceHost::stop_requested() const { return s_->stop.load(); }

void ServiceHost::service_main(const std::string& log_path, const ServiceBody& body) {
  (void)s_->p.redirect_log(vl::path_from_utf8(log_path));  // on failure the output stays where it was
  s_->print(fmt::format("=== vlsvc service start {} ===\n", s_->p.timestamp()));
  s_->p.report(kServiceRunning, 0);
  if (body) body(log_path);
  int code = s_->stop.load() ? 0 : 1;
  s_->p.report(kServiceStopped, std::uint32_t(code));
  s_->p.end_process(code);
}

std::uint32_t ServiceHost::control(std::uint32_t code) {
  if (code != kControlStop && code != kControlShutdown) return 0;
  // Set before anything is reported, so a body that returns from here on ends with 0 instead of 1.
  s_->stop.store(true);
  s_->p.report(kServiceStopPending, 0);
  s_->print("service stop requested\n");
  // Detached, so the handler returns at once and the process ends after the grace even while the
  // body still runs.
  std::thread([s = s_] {
    s->p.sleep(kStopGrace);
    s->p.report(kServiceStopped, 0);
    s->p.end_process(0);
  }).detach();
  return 0;
}

}  // namespace vl::svc
