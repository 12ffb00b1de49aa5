#pragma once
// The suspect pusher: one thread that takes the driver commands off the channel, in order, and
// sends them to the driver over one control connection, opened when needed and kept while it
// works.
//
// On the first connection that it opens it empties the driver's suspect set (ClearSuspects),
// left over from an earlier run; once a ClearSuspects has succeeded no later connection clears.
// It keeps the pids it has added and not removed, and every new connection after the first
// carries them again (AddSuspect each, in the order they were added): a driver that was
// reloaded starts with an empty suspect set, and the processes still under watch must stay in
// it. After a failed command it opens a new connection at once, so the failed AddSuspect is in
// the driver again without waiting for the next command. A kept pid that a fresh connection
// refuses is dropped from the kept list (one line says so), so one pid the driver will not take
// never holds up the commands after it.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>

#include "common/result.h"
#include "port/driver_command.h"
#include "port/port.h"

namespace vl::port {

// The driver operations the pusher uses; the port client's by default.
struct PusherOps {
  std::function<Result<Port, PortError>()> connect = connect_control_port;
  std::function<Result<Unit, PortError>(Port&)> clear = clear_suspects;
  std::function<Result<Unit, PortError>(Port&, std::uint32_t)> add = add_suspect;
  std::function<Result<Unit, PortError>(Port&, std::uint32_t)> remove = remove_suspect;
  std::function<Result<std::uint32_t, PortError>(Port&)> purge = purge_cache;
  std::FILE* out = stdout;
};

// The thread body: runs until every sender is gone, then closes its connection.
void suspect_pusher_loop(DriverCommandReceiver receiver, const PusherOps& ops = {});

// Starts the pusher on its own thread. The service detaches it; tests join it.
std::thread start_suspect_pusher(DriverCommandReceiver receiver, PusherOps ops = {});

}  // namespace vl::port
