#pragma once
// The service's run loop and status writer. The loop never ends in the service: it watches the
// minifilter's service, connects to the driver's port (asking for the driver load, retrying
// every 5 s), checks the protocol version, serves until every connection is lost, and starts
// over; the status writer publishes the loop's state in the status file every 5 s.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "port/port.h"
#include "state/status.h"

namespace vl::svc {

using vl::state::ServiceState;

// One byte shared by the run loop (writer) and the status writer (reader), without a lock.
using ServiceStateCell = std::atomic<std::uint8_t>;

inline constexpr std::chrono::seconds kReconnectWait{5};
inline constexpr std::chrono::seconds kRefusedHandshakeWait{300};

struct RunLoopDeps {
  std::function<bool()> filter_service_running;
  // The first scan connection, waiting as long as it takes (empty: the wait was given up).
  std::function<std::optional<vl::port::Port>()> connect;
  std::function<bool()> handshake;
  // Serves until every worker has ended.
  std::function<void(vl::port::Port)> serve;
  // Waits; false gives up the loop (tests). The service's wait always goes on.
  std::function<bool(std::chrono::seconds)> sleep;
  std::function<std::string()> timestamp;
  // Called with every state the loop sets (tests).
  std::function<void(ServiceState)> observe;
  std::FILE* out = stdout;
};

// Runs the loop. Returns only when the connect or a wait is given up.
void run_loop(ServiceStateCell& state, const RunLoopDeps& deps);

// "shadow" in shadow mode, else "armed", whatever the arm switch says.
inline const char* status_mode(bool shadow) { return shadow ? "shadow" : "armed"; }

// The status writer thread: writes the state (values past 3 as 3) and the mode at once and then
// every `period`, ignoring errors. Destroying it (or stop()) ends and joins the thread; the
// service keeps it for the life of the process.
class StatusWriter {
 public:
  using Write = std::function<void(ServiceState, const std::string& mode)>;
  StatusWriter(std::shared_ptr<const ServiceStateCell> cell, bool shadow,
               std::chrono::milliseconds period, Write write);
  ~StatusWriter();
  StatusWriter(const StatusWriter&) = delete;
  StatusWriter& operator=(const StatusWriter&) = delete;
  void stop();

 private:
  void loop();
  std::shared_ptr<const ServiceStateCell> cell_;
  std::string mode_;
  std::chrono::milliseconds period_;
  Write write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

inline constexpr std::chrono::milliseconds kStatusPeriod{5000};

// Starts the status writer over the status file.
std::unique_ptr<StatusWriter> start_status_writer(std::shared_ptr<const ServiceStateCell> cell, bool shadow,
                                                  std::chrono::milliseconds period = kStatusPeriod);

}  // namespace vl::svc
