// Port operations over the local sequenced-packet socket of the stand-in minifilter.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include <fmt/format.h>

#include "port/local_link.h"
#include "port/port.h"
#include "common/data_dir.h"

namespace vl::port {

// At most this many scan requests are held back while a reply or command waits for its answer;
// a driver sends one request at a time per connection, so a longer queue is a broken peer.
constexpr std::size_t kMaxPending = 64;

// Carries the port operations as exchanges on one packet socket: a call sends one tagged packet
// through send_all, then await_packet reads until the matching answer arrives. Scan requests that
// turn up in between go into pending, and get_message empties that queue, oldest first, before it
// reads the socket. Port owns the PortConnection together with its descriptor. Nothing locks, so
// one thread at a time must use a connection; otherwise one call's await_packet could drop the
// answer another call waits for.
struct PortConnection {
  int fd = -1;
  std::deque<std::vector<std::uint8_t>> pending;  // requests that arrived during an exchange
};

namespace link {
std::filesystem::path port_socket_path() { return vellacort_dir() / "VellacortPort"; }
std::filesystem::path driver_pid_path() { return vellacort_dir() / "vlcflt.pid"; }
}  // namespace link

namespace {

// Turns errno into an HRESULT-style code, so callers compare one set of values. An errno not
// listed goes into the low 16 bits of a Win32-facility failure: 22 becomes 0x80070016.
std::uint32_t hresult_from_errno(int e) {
  switch (e) {
    case ENOENT:
    case ECONNREFUSED: return hresult::kFileNotFound;
    case EACCES:
    case EPERM: return hresult::kAccessDenied;
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN: return hresult::kPortDisconnected;
    case EBADF: return hresult::kInvalidHandle;
    default: return 0x80070000u | (std::uint32_t(e) & 0xFFFF);
  }
}

// Loops only to repeat a send that a signal interrupted. The socket keeps packet boundaries, so
// sending the rest after a short write would make a second packet; a short write therefore counts
// as a lost connection.
bool send_all(int fd, const std::uint8_t* data, std::size_t n, std::uint32_t* hr) {
  for (;;) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, reported as kPortDisconnected;
    // without it SIGPIPE would by default end the process.
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w == ssize_t(n)) return true;
    if (w < 0 && errno == EINTR) continue;
    *hr = w < 0 ? hresult_from_errno(errno) : hresult::kPortDisconnected;
    return false;
  }
}

// Receives one packet. Returns its size, or 0 with *hr set when the connection failed.
std::size_t recv_packet(int fd, std::uint8_t* buf, std::size_t cap, std::uint32_t* hr) {
  for (;;) {
    // A result of 0 means the peer closed the connection. It has to set *hr, because callers take
    // a size of 0 as failure and read the code from there.
    ssize_t r = ::recv(fd, buf, cap, 0);
    if (r > 0) return std::size_t(r);
    if (r < 0 && errno == EINTR) continue;
    *hr = r == 0 ? hresult::kPortDisconnected : hresult_from_errno(errno);
    return 0;
  }
}

int connect_socket(std::uint32_t* hr) {
  // auto makes a copy here: native() returns a reference into a temporary path that is gone after
  // this statement.
  auto path = link::port_socket_path().native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because the terminating null copied below needs the last byte.
  // With a 108-byte sun_path the longest path accepted is 107 bytes.
  if (path.size() >= sizeof(addr.sun_path)) {
    *hr = hresult::kFileNotFound;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *hr = hresult_from_errno(errno);
    return -1;
  }
  // On failure hr is taken from errno before close, which may overwrite it.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    *hr = hresult_from_errno(errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for the packet with tag `want`, holding back scan requests that arrive first.
// Returns the packet, or an empty vector with *hr set.
std::vector<std::uint8_t> await_packet(PortConnection& c, std::uint32_t want, std::uint32_t* hr) {
  std::uint8_t buf[link::kMaxPacket];
  for (;;) {
    std::size_t n = recv_packet(c.fd, buf, sizeof buf, hr);
    if (n == 0) return {};
    if (n < link::kTagSize) continue;
    std::uint32_t tag = get_u32(buf);
    // Tested before the kRequest case, so a caller that waits for a request gets it directly and
    // not through the queue.
    if (tag == want) return std::vector<std::uint8_t>(buf, buf + n);
    if (tag == link::kRequest) {
      if (c.pending.size() >= kMaxPending) {
        *hr = hresult::kPortDisconnected;
        return {};
      }
      c.pending.emplace_back(buf, buf + n);
    }
    // Any other packet is stale (an answer nobody waits for) and is dropped.
  }
}

Result<std::vector<std::uint8_t>, PortError> send_command(Port& port, CommandCode code,
                                                          std::uint32_t pid) {
  // Command failures use the reply kind of PortError, so even a failed query_stats reads
  // "FilterReplyMessage failed: 0x80070057".
  if (!port.valid()) return Err{PortError::reply(hresult::kInvalidHandle)};
  PortConnection& c = *port.get();
  std::uint8_t packet[link::kCommandPacket];
  put_u32(packet, link::kCommand);
  auto cmd = encode_command({PROTOCOL_VERSION, std::uint32_t(code), pid});
  std::memcpy(packet + link::kTagSize, cmd.data(), cmd.size());
  put_u32(packet + link::kTagSize + kCommandSize, std::uint32_t(answer_size(code)));
  std::uint32_t hr = 0;
  if (!send_all(c.fd, packet, sizeof packet, &hr)) return Err{PortError::reply(hr)};
  auto answer = await_packet(c, link::kCommandAnswer, &hr);
  if (answer.empty()) return Err{PortError::reply(hr)};
  if (answer.size() < link::kCommandAnswerHeader)
    return Err{PortError::reply(hresult::kInvalidParameter)};
  std::uint32_t status = get_u32(answer.data() + link::kTagSize);
  // The top bit marks an HRESULT as failed; with it clear, any value counts as success.
  if (status & 0x80000000u) return Err{PortError::reply(status)};
  std::size_t cap = answer_size(code);
  // Bytes beyond the expected size are cut off, while a shorter answer is passed on as it is, so
  // the result can be smaller than answer_size(code) or even empty.
  std::size_t got = std::min(answer.size() - link::kCommandAnswerHeader, cap);
  return std::vector<std::uint8_t>(answer.begin() + link::kCommandAnswerHeader,
                                   answer.begin() + std::ptrdiff_t(link::kCommandAnswerHeader + got));
}

}  // namespace

// Closes the socket and discards the requests still in pending. Setting c_ to null makes a second
// call, or the destructor after it, do nothing.
void Port::reset() {
  if (!c_) return;
  if (c_->fd >= 0) ::close(c_->fd);
  delete c_;
  c_ = nullptr;
}

void close_port(Port& port) { port.reset(); }

Result<Port, PortError> connect_port_with_context(const ConnectionContext& context) {
  std::uint32_t hr = 0;
  int fd = connect_socket(&hr);
  if (fd < 0) return Err{PortError::connect(hr)};
  // From here on Port owns the descriptor, so each early return below closes it through the
  // destructor.
  Port port(new PortConnection{fd, {}});
  std::uint8_t packet[link::kConnectPacket];
  put_u32(packet, link::kConnect);
  auto ctx = encode_context(context);
  std::memcpy(packet + link::kTagSize, ctx.data(), ctx.size());
  if (!send_all(fd, packet, sizeof packet, &hr)) return Err{PortError::connect(hr)};
  auto ack = await_packet(*port.get(), link::kConnectAck, &hr);
  if (ack.empty()) return Err{PortError::connect(hr)};
  if (ack.size() < link::kConnectAckPacket) return Err{PortError::connect(hresult::kAccessDenied)};
  std::uint32_t status = get_u32(ack.data() + link::kTagSize);
  if (status & 0x80000000u) return Err{PortError::connect(status)};
  return port;
}

Result<Port, PortError> connect_scan_port() {
  return connect_port_with_context({PROTOCOL_VERSION, std::uint32_t(PortRole::Scan)});
}

Result<Port, PortError> connect_control_port() {
  return connect_port_with_context({PROTOCOL_VERSION, std::uint32_t(PortRole::Control)});
}

Result<ScanRequest, PortError> get_message(Port& port) {
  if (!port.valid()) return Err{PortError::get_message(hresult::kInvalidHandle)};
  PortConnection& c = *port.get();
  std::vector<std::uint8_t> packet;
  // Held requests go first to keep the order of arrival; reading the socket first would let newer
  // requests overtake them, or block while one is already waiting here.
  if (!c.pending.empty()) {
    packet = std::move(c.pending.front());
    c.pending.pop_front();
  } else {
    std::uint32_t hr = 0;
    packet = await_packet(c, link::kRequest, &hr);
    if (packet.empty()) return Err{PortError::get_message(hr)};
  }
  ScanRequest r = decode_request(std::span<const std::uint8_t>(packet).subspan(link::kTagSize));
  if (r.version != PROTOCOL_VERSION) return Err{PortError::protocol(r.version, PROTOCOL_VERSION)};
  return r;
}

// Sends the verdict and waits for its acknowledgement, whose status tells whether the driver still
// took it: a reply that comes too late can fail with 0x801f0020.
Result<Unit, PortError> reply_message(Port& port, std::uint64_t message_id, PortVerdict verdict,
                                      std::uint64_t score_scaled) {
  if (!port.valid()) return Err{PortError::reply(hresult::kInvalidHandle)};
  PortConnection& c = *port.get();
  std::uint8_t packet[link::kReplyPacket];
  put_u32(packet, link::kReply);
  auto body = encode_reply({0, message_id, PROTOCOL_VERSION, std::uint32_t(verdict), score_scaled});
  std::memcpy(packet + link::kTagSize, body.data(), body.size());
  std::uint32_t hr = 0;
  if (!send_all(c.fd, packet, sizeof packet, &hr)) return Err{PortError::reply(hr)};
  auto ack = await_packet(c, link::kReplyAck, &hr);
  if (ack.empty()) return Err{PortError::reply(hr)};
  if (ack.size() < link::kReplyAckPacket) return Err{PortError::reply(hresult::kInvalidParameter)};
  // The next request may travel with the acknowledgement.
  if (ack.size() >= link::kReplyAckPacket + link::kRequestPacket &&
      get_u32(ack.data() + link::kReplyAckPacket) == link::kRequest && c.pending.size() < kMaxPending)
    c.pending.emplace_back(ack.begin() + std::ptrdiff_t(link::kReplyAckPacket), ack.end());
  // Read only after an attached request has been queued, so a refused reply does not lose the
  // request that came with it.
  std::uint32_t status = get_u32(ack.data() + link::kTagSize);
  if (status & 0x80000000u) return Err{PortError::reply(status)};
  return Unit{};
}

Result<KernelCacheStats, PortError> query_stats(Port& port) {
  auto a = send_command(port, CommandCode::QueryStats, 0);
  if (!a) return Err{a.error()};
  return decode_cache_stats(*a);
}

Result<Unit, PortError> add_suspect(Port& port, std::uint32_t pid) {
  auto a = send_command(port, CommandCode::AddSuspect, pid);
  if (!a) return Err{a.error()};
  return Unit{};
}

Result<Unit, PortError> remove_suspect(Port& port, std::uint32_t pid) {
  auto a = send_command(port, CommandCode::RemoveSuspect, pid);
  if (!a) return Err{a.error()};
  return Unit{};
}

Result<Unit, PortError> clear_suspects(Port& port) {
  auto a = send_command(port, CommandCode::ClearSuspects, 0);
  if (!a) return Err{a.error()};
  return Unit{};
}

Result<std::uint32_t, PortError> purge_cache(Port& port) {
  auto a = send_command(port, CommandCode::PurgeCache, 0);
  if (!a) return Err{a.error()};
  // Missing answer bytes stay zero, so an empty answer gives a count of 0.
  std::uint8_t b[4] = {0, 0, 0, 0};
  std::memcpy(b, a->data(), std::min<std::size_t>(a->size(), 4));
  return get_u32(b);
}

Result<std::string> load_filter_driver(const std::string& name) {
  // The stand-in is "loaded" when its socket accepts a connection; nothing can start it here.
  (void)name;
  // Only the connect is tried and no context is sent. A missing socket leaves 0x80070002 in hr for
  // the error text below.
  std::uint32_t hr = 0;
  int fd = connect_socket(&hr);
  if (fd >= 0) {
    ::close(fd);
    return std::string("FilterLoad");
  }
  // No service manager: starting the driver's service fails as for a service that does not
  // exist (ERROR_SERVICE_DOES_NOT_EXIST).
  bool privilege = ::geteuid() == 0;
  return err(fmt::format("FilterLoad {:#010x} (SeLoadDriverPrivilege enable {}), StartService error {}",
                         hr, privilege ? "ok" : "FAILED", 1060));
}

}  // namespace vl::port
