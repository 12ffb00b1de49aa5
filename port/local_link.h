#pragma once
// The local transport that carries the port's byte formats where there is no Filter Manager:
// one AF_UNIX SOCK_SEQPACKET socket at a fixed name in the data folder, served by the stand-in
// minifilter (tools/vlcflt-sim). Every packet starts with a 32-bit little-endian tag; the rest
// is the port's own byte layout, unchanged.
//
//   client -> driver   kConnect   + 8-byte connection context      (first packet, once)
//                      kReply     + 32-byte ScanReply
//                      kCommand   + 16-byte command + u32 answer capacity
//   driver -> client   kConnectAck + u32 HRESULT                   (0: accepted)
//                      kRequest   + 1088-byte ScanRequest
//                      kReplyAck  + u32 HRESULT                    (0x801F0020: came too late),
//                                   optionally followed by the next kRequest packet, so that the
//                                   acknowledgement and the next request cost one exchange
//                      kCommandAnswer + u32 HRESULT + answer bytes (at most the capacity)
#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "port/wire.h"

namespace vl::port::link {

enum Tag : std::uint32_t {
  kConnect = 0x434F4E31,      // "1NOC"
  kConnectAck = 0x41434B31,
  kRequest = 0x52455131,
  kReply = 0x52504C31,
  kReplyAck = 0x52414B31,
  kCommand = 0x434D4431,
  kCommandAnswer = 0x414E5331,
};

inline constexpr std::size_t kTagSize = 4;
inline constexpr std::size_t kConnectPacket = kTagSize + kContextSize;
inline constexpr std::size_t kConnectAckPacket = kTagSize + 4;
inline constexpr std::size_t kRequestPacket = kTagSize + kScanRequestSize;
inline constexpr std::size_t kReplyPacket = kTagSize + kScanReplySize;
inline constexpr std::size_t kReplyAckPacket = kTagSize + 4;
inline constexpr std::size_t kCommandPacket = kTagSize + kCommandSize + 4;
inline constexpr std::size_t kCommandAnswerHeader = kTagSize + 4;
inline constexpr std::size_t kMaxAnswer = 64;
inline constexpr std::size_t kMaxPacket = kReplyAckPacket + kRequestPacket;
static_assert(kRequestPacket == 1092 && kReplyPacket == 36 && kCommandPacket == 24);

// The socket's fixed name: <data folder>/Vellacort/VellacortPort.
std::filesystem::path port_socket_path();
// Where the stand-in leaves its process id while it runs: <data folder>/Vellacort/vlcflt.pid
// (what the service checks to see whether the driver's service is running).
std::filesystem::path driver_pid_path();

}  // namespace vl::port::link
