/*
 * Passes driver commands from many senders to one receiver through a shared queue state, whose
 * fields are used under its mutex. driver_commands() creates both ends; send() appends and wakes
 * the receiver, and receive() waits and takes from the front. Releasing the last sender wakes a
 * waiting receiver so it can finish, and releasing the receiver makes later sends return false.
 */
#include "port/driver_command.h"

#include <fmt/format.h>

namespace vl::port {

std::string driver_command_name(const DriverCommand& command) {
  switch (command.tag) {
    case DriverCommand::Tag::AddSuspect: return fmt::format("AddSuspect({})", command.pid);
    case DriverCommand::Tag::RemoveSuspect: return fmt::format("RemoveSuspect({})", command.pid);
    case DriverCommand::Tag::PurgeCache: return "PurgeCache";
  }
  return "PurgeCache";
}

DriverCommandSender::DriverCommandSender(std::shared_ptr<detail::ChannelState> s) : s_(std::move(s)) {
  std::lock_guard<std::mutex> lock(s_->mutex);
  ++s_->senders;
}

DriverCommandSender::DriverCommandSender(const DriverCommandSender& o) : s_(o.s_) {
  if (!s_) return;
  std::lock_guard<std::mutex> lock(s_->mutex);
  ++s_->senders;
}

DriverCommandSender& DriverCommandSender::operator=(const DriverCommandSender& o) {
  if (this == &o) return *this;
  // The copy is counted before the old sender is released, so the count cannot touch zero when
  // both share a channel.
  DriverCommandSender copy(o);
  release();
  s_ = std::move(copy.s_);
  return *this;
}

DriverCommandSender& DriverCommandSender::operator=(DriverCommandSender&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void DriverCommandSender::release() {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    if (--s_->senders == 0) s_->ready.notify_all();
  }
  // Done after the lock's block ends, since this may destroy the state and its mutex.
  s_.reset();
}

bool DriverCommandSender::send(const DriverCommand& command) const {
  if (!s_) return false;
  std::lock_guard<std::mutex> lock(s_->mutex);
  if (!s_->receiver_alive) return false;
  s_->queue.push_back(command);
  s_->ready.notify_one();
  return true;
}

DriverCommandReceiver& DriverCommandReceiver::operator=(DriverCommandReceiver&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

void DriverCommandReceiver::release() {
  if (!s_) return;
  {
    std::lock_guard<std::mutex> lock(s_->mutex);
    s_->receiver_alive = false;
    // Commands still waiting are dropped, as nobody can take them now.
    s_->queue.clear();
  }
  s_.reset();
}

std::optional<DriverCommand> DriverCommandReceiver::receive() {
  if (!s_) return std::nullopt;
  std::unique_lock<std::mutex> lock(s_->mutex);
  // Commands queued before the last sender left are still delivered.
  s_->ready.wait(lock, [&] { return !s_->queue.empty() || s_->senders == 0; });
  if (s_->queue.empty()) return std::nullopt;
  DriverCommand c = s_->queue.front();
  s_->queue.pop_front();
  return c;
}

DriverCommandChannel driver_commands() {
  auto s = std::make_shared<detail::ChannelState>();
  DriverCommandChannel ch;
  ch.receiver = DriverCommandReceiver(s);
  ch.sender = DriverCommandSender(s);
  return ch;
}

}  // namespace vl::port
