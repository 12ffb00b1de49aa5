#pragma once
// Client operations on the minifilter's communication port. Every operation is a free function
// over a port handle; failures come back as PortError values and nothing retries or prints.
//
// Windows: the Filter Manager user-mode library (port_win.cpp).
// Elsewhere: the same byte formats over a local sequenced-packet socket served by the stand-in
// minifilter, with HRESULT-style errors that read like the Windows ones (port_posix.cpp).
#include <cstdint>
#include <string>
#include <utility>

#include "common/result.h"
#include "port/wire.h"

namespace vl::port {

struct PortConnection;  // defined per platform

// One connection to the port, owned by whoever connected it. Closing is idempotent.
class Port {
 public:
  Port() = default;
  explicit Port(PortConnection* c) : c_(c) {}
  Port(Port&& o) noexcept : c_(std::exchange(o.c_, nullptr)) {}
  Port& operator=(Port&& o) noexcept {
    if (this != &o) {
      reset();
      c_ = std::exchange(o.c_, nullptr);
    }
    return *this;
  }
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;
  ~Port() { reset(); }

  bool valid() const { return c_ != nullptr; }
  PortConnection* get() const { return c_; }
  void reset();  // closes the connection, if any

 private:
  PortConnection* c_ = nullptr;
};

struct Unit {};

Result<Port, PortError> connect_scan_port();
Result<Port, PortError> connect_control_port();
// Connects with any context; the two above use {2, role}. Exposed for the stand-in's tests.
Result<Port, PortError> connect_port_with_context(const ConnectionContext& context);

// Blocks until the driver sends a message or the connection fails. A message whose version is
// not PROTOCOL_VERSION gives Protocol.
Result<ScanRequest, PortError> get_message(Port& port);
Result<Unit, PortError> reply_message(Port& port, std::uint64_t message_id, PortVerdict verdict,
                                      std::uint64_t score_scaled);

Result<KernelCacheStats, PortError> query_stats(Port& port);
Result<Unit, PortError> add_suspect(Port& port, std::uint32_t pid);
Result<Unit, PortError> remove_suspect(Port& port, std::uint32_t pid);
Result<Unit, PortError> clear_suspects(Port& port);
Result<std::uint32_t, PortError> purge_cache(Port& port);

void close_port(Port& port);

// Asks the system to load the driver: "FilterLoad" or "SCM StartService" on success, else the
// error text "FilterLoad 0x........ (SeLoadDriverPrivilege enable ok|FAILED), StartService error N".
Result<std::string> load_filter_driver(const std::string& name);

}  // namespace vl::port
