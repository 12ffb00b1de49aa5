/*
 * Runs the cycle of connecting, shaking hands and serving, and publishes its current state from a
 * second thread. run_loop stores each state in an atomic byte; StatusWriter's thread polls that
 * byte, so neither side waits for the other. A lost connection or a refused handshake leads back
 * to the top of the loop, after a wait whose length depends on which it was.
 */
#include "vlsvc/service/run_loop.h"

#include <algorithm>

#include <fmt/format.h>

namespace vl::svc {

void run_loop(ServiceStateCell& state, const RunLoopDeps& deps) {
  auto set = [&](ServiceState s) {
    state.store(std::uint8_t(s));
    if (deps.observe) deps.observe(s);
  };
  for (;;) {
    set(deps.filter_service_running() ? ServiceState::RestartRequired : ServiceState::NoDriver);
    auto port = deps.connect();
    if (!port) return;
    if (deps.handshake()) {
      set(ServiceState::Ok);
      deps.serve(std::move(*port));
      set(ServiceState::NoDriver);
      std::string line = fmt::format("[{}] scan connections lost; reconnecting\n", deps.timestamp());
      std::fwrite(line.data(), 1, line.size(), deps.out);
      std::fflush(deps.out);
      if (!deps.sleep(kReconnectWait)) return;
    } else {
      set(ServiceState::RestartRequired);
      // serve was not given the port on this path, so it is closed here before the next connect.
      vl::port::close_port(*port);
      if (!deps.sleep(kRefusedHandshakeWait)) return;
    }
  }
}

StatusWriter::StatusWriter(std::shared_ptr<const ServiceStateCell> cell, bool shadow,
                           std::chrono::milliseconds period, Write write)
    : cell_(std::move(cell)), mode_(status_mode(shadow)), period_(period), write_(std::move(write)) {
  // Started in the body, once the members that loop() reads are initialised.
  thread_ = std::thread([this] { loop(); });
}

StatusWriter::~StatusWriter() { stop(); }

void StatusWriter::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void StatusWriter::loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    std::uint8_t v = std::min<std::uint8_t>(cell_->load(), 3);
    // The callback runs unlocked, so stop() can set the flag during a slow write; its join still
    // waits for that write to end.
    lock.unlock();
    try {
      write_(ServiceState(v), mode_);
    } catch (...) {  // errors of one write are ignored; the next comes a period later
    }
    lock.lock();
    // The predicate is checked under the mutex before waiting, so a stop() made during the write
    // is not missed.
    wake_.wait_for(lock, period_, [&] { return stop_; });
  }
}

std::unique_ptr<StatusWriter> start_status_writer(std::shared_ptr<const ServiceStateCell> cell, bool shadow,
                                                  std::chrono::milliseconds period) {
  return std::make_unique<StatusWriter>(std::move(cell), shadow, period,
                                        [](ServiceState s, const std::string& mode) {
                                          (void)vl::state::write_status(s, mode);
                                        });
}

}  // namespace vl::svc
