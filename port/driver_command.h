#pragma once
// The driver-command channel: the behaviour tracker and the response send the changes they want
// in the driver's state (suspect set, verdict cache) without waiting for the driver; one pusher
// thread takes them off the channel in order and sends them over one control connection.
//
// The channel is unbounded, first in first out, with many senders and one receiver. Sending
// never blocks and never fails while the receiver exists; the receiver learns when the last
// sender is gone.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace vl::port {

struct DriverCommand {
  enum class Tag : std::uint32_t { AddSuspect = 0, RemoveSuspect = 1, PurgeCache = 2 };
  Tag tag = Tag::PurgeCache;
  std::uint32_t pid = 0;  // AddSuspect and RemoveSuspect

  static DriverCommand add_suspect(std::uint32_t pid) { return {Tag::AddSuspect, pid}; }
  static DriverCommand remove_suspect(std::uint32_t pid) { return {Tag::RemoveSuspect, pid}; }
  static DriverCommand purge_cache() { return {Tag::PurgeCache, 0}; }
  bool operator==(const DriverCommand&) const = default;
};

// "AddSuspect(1234)", "RemoveSuspect(1234)", "PurgeCache".
std::string driver_command_name(const DriverCommand& command);

namespace detail {
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<DriverCommand> queue;
  std::size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

struct DriverCommandChannel;
DriverCommandChannel driver_commands();

class DriverCommandSender {
 public:
  DriverCommandSender() = default;
  DriverCommandSender(const DriverCommandSender& o);
  DriverCommandSender& operator=(const DriverCommandSender& o);
  DriverCommandSender(DriverCommandSender&& o) noexcept : s_(std::move(o.s_)) {}
  DriverCommandSender& operator=(DriverCommandSender&& o) noexcept;
  ~DriverCommandSender() { release(); }

  // False only when the receiver is gone (or this sender is empty); never blocks.
  bool send(const DriverCommand& command) const;
  bool valid() const { return s_ != nullptr; }

 private:
  friend DriverCommandChannel driver_commands();
  explicit DriverCommandSender(std::shared_ptr<detail::ChannelState> s);
  void release();
  std::shared_ptr<detail::ChannelState> s_;
};

class DriverCommandReceiver {
 public:
  DriverCommandReceiver() = default;
  DriverCommandReceiver(DriverCommandReceiver&& o) noexcept : s_(std::move(o.s_)) {}
  DriverCommandReceiver& operator=(DriverCommandReceiver&& o) noexcept;
  DriverCommandReceiver(const DriverCommandReceiver&) = delete;
  DriverCommandReceiver& operator=(const DriverCommandReceiver&) = delete;
  ~DriverCommandReceiver() { release(); }

  // The next command, waiting for one; empty once every sender is gone and the queue is empty.
  std::optional<DriverCommand> receive();
  bool valid() const { return s_ != nullptr; }

 private:
  friend DriverCommandChannel driver_commands();
  explicit DriverCommandReceiver(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {}
  void release();
  std::shared_ptr<detail::ChannelState> s_;
};

struct DriverCommandChannel {
  DriverCommandSender sender;
  DriverCommandReceiver receiver;
};
DriverCommandChannel driver_commands();

}  // namespace vl::port
