#include "port/suspect_pusher.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace vl::port {
namespace {

class Pusher {
 public:
  explicit Pusher(const PusherOps& ops) : ops_(ops) {}

  void handle(const DriverCommand& cmd) {
    keep(cmd);
    // Driver not reachable: the command is dropped. A kept pid that the new connection could not
    // carry never takes this command with it.
    if (!port_ && !open(&cmd)) return;
    if (send(cmd)) return;
    // The connection failed under this command: a new one at once carries every kept pid,
    // this command's own included when it added one.
    open(nullptr);
  }

  void close() {
    if (port_) close_port(*port_);
    port_.reset();
  }

 private:
  // The pids added and not removed, in the order they were added.
  void keep(const DriverCommand& cmd) {
    auto at = std::find(kept_.begin(), kept_.end(), cmd.pid);
    if (cmd.tag == DriverCommand::Tag::AddSuspect && at == kept_.end()) kept_.push_back(cmd.pid);
    if (cmd.tag == DriverCommand::Tag::RemoveSuspect && at != kept_.end()) kept_.erase(at);
  }

  // Opens a connection, clears the driver's set while no clear has succeeded, and adds the kept
  // pids (except `current`'s own, which is about to be sent). A kept pid whose AddSuspect fails
  // on the fresh connection is one the driver refuses: it is dropped from the kept list with one
  // line, and a new connection carries the rest (each round drops one pid, so this ends). False
  // when no connection can be opened.
  bool open(const DriverCommand* current) {
    for (;;) {
      auto c = ops_.connect();
      if (!c) return false;
      port_.emplace(std::move(*c));
      if (!cleared_ && ops_.clear(*port_)) cleared_ = true;
      std::vector<std::uint32_t> again = kept_;
      bool carried = true;
      for (std::uint32_t pid : again) {
        if (current && current->tag == DriverCommand::Tag::AddSuspect && current->pid == pid) continue;
        auto failure = attempt(DriverCommand::add_suspect(pid));
        if (!failure) continue;
        kept_.erase(std::find(kept_.begin(), kept_.end(), pid));
        say(fmt::format("suspect-pusher: driver refused {} ({}); pid {} is no longer carried to new connections\n",
                        driver_command_name(DriverCommand::add_suspect(pid)), port_error_text(*failure), pid));
        close();
        carried = false;
        break;
      }
      if (carried) return true;
    }
  }

  // Sends one command on the current connection; the failure, if any.
  std::optional<PortError> attempt(const DriverCommand& cmd) {
    switch (cmd.tag) {
      case DriverCommand::Tag::AddSuspect:
        if (auto r = ops_.add(*port_, cmd.pid); !r) return r.error();
        break;
      case DriverCommand::Tag::RemoveSuspect:
        if (auto r = ops_.remove(*port_, cmd.pid); !r) return r.error();
        break;
      case DriverCommand::Tag::PurgeCache:
        if (auto r = ops_.purge(*port_); !r) return r.error();
        break;
    }
    return std::nullopt;
  }

  bool send(const DriverCommand& cmd) {
    auto failure = attempt(cmd);
    if (!failure) return true;
    say(fmt::format("suspect-pusher: driver command {} failed ({}); will reconnect\n", driver_command_name(cmd),
                    port_error_text(*failure)));
    close();
    return false;
  }

  void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), ops_.out);
    std::fflush(ops_.out);
  }

  const PusherOps& ops_;
  std::optional<Port> port_;
  bool cleared_ = false;
  std::vector<std::uint32_t> kept_;
};

}  // namespace

void suspect_pusher_loop(DriverCommandReceiver receiver, const PusherOps& ops) {
  Pusher pusher(ops);
  while (auto cmd = receiver.receive()) {
    try {
      pusher.handle(*cmd);
    } catch (const std::exception&) {
      pusher.close();  // a failure of one command ends neither the thread nor the senders
    } catch (...) {
      pusher.close();
    }
  }
  pusher.close();
}

std::thread start_suspect_pusher(DriverCommandReceiver receiver, PusherOps ops) {
  return std::thread([r = std::move(receiver), o = std::move(ops)]() mutable {
    suspect_pusher_loop(std::move(r), o);
  });
}

}  // namespace vl::port
