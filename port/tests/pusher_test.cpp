// The driver-command channel and the suspect pusher: against a scripted driver, and end to end
// against the stand-in minifilter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "port/driver_command.h"
#include "port/suspect_pusher.h"
#include "port/tests/sim_fixture.h"

using namespace vl::port;

namespace {

using vl::testing::file_text;

// Joins the thread once it has ended by itself, waiting at most 20 s.
bool joined(std::thread& t, std::future<void>& done) {
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return false;
  t.join();
  return true;
}

std::thread run_pusher(DriverCommandReceiver r, PusherOps ops, std::promise<void>& done) {
  return std::thread([r = std::move(r), ops = std::move(ops), &done]() mutable {
    suspect_pusher_loop(std::move(r), ops);
    done.set_value();
  });
}

const PortError kGone = PortError::reply(hresult::kPortDisconnected);

// A driver whose answers are scripted per call; every call is written down.
struct ScriptedDriver {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::deque<bool> connects, clears;  // results, in call order; true once the script ends
  std::vector<std::string> failing;   // "add 2", "remove 1", ... fail once each
  std::vector<std::string> refused;   // calls that fail every time

  bool next(std::deque<bool>& q) {
    if (q.empty()) return true;
    bool v = q.front();
    q.pop_front();
    return v;
  }
  bool fails(const std::string& call) {
    for (auto it = failing.begin(); it != failing.end(); ++it)
      if (*it == call) {
        failing.erase(it);
        return true;
      }
    return false;
  }
  vl::Result<Unit, PortError> op(const std::string& call) {
    std::lock_guard<std::mutex> lock(mutex);
    bool fail = fails(call) || std::find(refused.begin(), refused.end(), call) != refused.end();
    calls.push_back(call + (fail ? " FAIL" : ""));
    if (fail) return vl::Err{kGone};
    return Unit{};
  }
  PusherOps ops(std::FILE* out) {
    PusherOps o;
    o.connect = [this]() -> vl::Result<Port, PortError> {
      std::lock_guard<std::mutex> lock(mutex);
      bool ok = next(connects);
      calls.push_back(ok ? "connect" : "connect FAIL");
      if (!ok) return vl::Err{PortError::connect(hresult::kFileNotFound)};
      return Port();
    };
    o.clear = [this](Port&) -> vl::Result<Unit, PortError> {
      std::lock_guard<std::mutex> lock(mutex);
      bool ok = next(clears);
      calls.push_back(ok ? "clear" : "clear FAIL");
      if (!ok) return vl::Err{kGone};
      return Unit{};
    };
    o.add = [this](Port&, std::uint32_t pid) { return op("add " + std::to_string(pid)); };
    o.remove = [this](Port&, std::uint32_t pid) { return op("remove " + std::to_string(pid)); };
    o.purge = [this](Port&) -> vl::Result<std::uint32_t, PortError> {
      auto r = op("purge");
      if (!r) return vl::Err{r.error()};
      return std::uint32_t(7);
    };
    o.out = out;
    return o;
  }
};

std::string failure_line(const std::string& command) {
  return "suspect-pusher: driver command " + command + " failed (" + port_error_text(kGone) +
         "); will reconnect\n";
}

}  // namespace

TEST(DriverCommand, Names) {
  EXPECT_EQ(driver_command_name(DriverCommand::add_suspect(1234)), "AddSuspect(1234)");
  EXPECT_EQ(driver_command_name(DriverCommand::remove_suspect(0)), "RemoveSuspect(0)");
  EXPECT_EQ(driver_command_name(DriverCommand::purge_cache()), "PurgeCache");
}

TEST(DriverCommand, ChannelKeepsOrderAcrossSendersAndEndsWithTheLastSender) {
  auto ch = driver_commands();
  DriverCommandSender second = ch.sender;
  std::thread t([s = second]() {
    for (std::uint32_t i = 0; i < 1000; ++i) s.send(DriverCommand::add_suspect(i));
  });
  for (std::uint32_t i = 0; i < 1000; ++i) ch.sender.send(DriverCommand::remove_suspect(i));
  t.join();
  ch.sender = DriverCommandSender();
  second = DriverCommandSender();
  std::uint32_t next_add = 0, next_remove = 0;
  while (auto c = ch.receiver.receive()) {
    if (c->tag == DriverCommand::Tag::AddSuspect) EXPECT_EQ(c->pid, next_add++);
    else EXPECT_EQ(c->pid, next_remove++);
  }
  EXPECT_EQ(next_add, 1000u);
  EXPECT_EQ(next_remove, 1000u);
}

TEST(DriverCommand, SendingFailsOnlyOnceTheReceiverIsGone) {
  auto ch = driver_commands();
  EXPECT_TRUE(ch.sender.send(DriverCommand::purge_cache()));
  ch.receiver = DriverCommandReceiver();
  EXPECT_FALSE(ch.sender.send(DriverCommand::purge_cache()));
}

// Connection failures drop commands silently; ClearSuspects is tried on every new connection
// until one succeeds and never after; every new connection carries the kept pids again.
TEST(SuspectPusher, ClearsUntilOnceSucceededAndCarriesTheKeptPids) {
  ScriptedDriver driver;
  driver.connects = {false};     // the first command finds no driver
  driver.clears = {false, true};  // the first ClearSuspects fails, the second succeeds
  driver.failing = {"add 2", "remove 1"};
  std::FILE* out = vl::testing::temp_file();
  auto ch = driver_commands();
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread t = run_pusher(std::move(ch.receiver), driver.ops(out), done);
  ch.sender.send(DriverCommand::add_suspect(1));
  ch.sender.send(DriverCommand::add_suspect(2));
  ch.sender.send(DriverCommand::purge_cache());
  ch.sender.send(DriverCommand::remove_suspect(1));
  ch.sender.send(DriverCommand::add_suspect(3));
  ch.sender = DriverCommandSender();  // the last sender goes: the thread ends
  ASSERT_TRUE(joined(t, ended));
  std::vector<std::string> want = {
      "connect FAIL",                                  // AddSuspect(1): dropped, no message
      "connect", "clear FAIL", "add 1", "add 2 FAIL",  // AddSuspect(2) on a new connection
      "connect", "clear", "add 1", "add 2",            // at once a new one, carrying 1 and 2
      "purge", "remove 1 FAIL",                        // RemoveSuspect(1) fails
      "connect", "add 2",                              // cleared already: only the kept pid
      "add 3"};
  EXPECT_EQ(driver.calls, want);
  EXPECT_EQ(file_text(out), failure_line("AddSuspect(2)") + failure_line("RemoveSuspect(1)"));
  std::fclose(out);
}

TEST(SuspectPusher, NoClearAfterOneSucceeded) {
  ScriptedDriver driver;
  driver.connects = {true, false, true};
  driver.failing = {"purge"};
  std::FILE* out = vl::testing::temp_file();
  auto ch = driver_commands();
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread t = run_pusher(std::move(ch.receiver), driver.ops(out), done);
  ch.sender.send(DriverCommand::purge_cache());
  ch.sender.send(DriverCommand::remove_suspect(9));
  ch.sender = DriverCommandSender();
  ASSERT_TRUE(joined(t, ended));
  std::vector<std::string> want = {"connect", "clear", "purge FAIL", "connect FAIL", "connect",
                                   "remove 9"};
  EXPECT_EQ(driver.calls, want);
  EXPECT_EQ(file_text(out), failure_line("PurgeCache"));
  std::fclose(out);
}

// A driver that refuses one pid for good: the pid is dropped from the kept list with one line,
// and the commands after it (and the one that found the connection gone) all reach the driver.
TEST(SuspectPusher, APidTheDriverAlwaysRefusesIsDropped) {
  ScriptedDriver driver;
  driver.connects = {true, false};  // the reconnection right after the first refusal finds no driver
  driver.refused = {"add 5"};
  driver.failing = {"remove 1"};
  std::FILE* out = vl::testing::temp_file();
  auto ch = driver_commands();
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread t = run_pusher(std::move(ch.receiver), driver.ops(out), done);
  ch.sender.send(DriverCommand::add_suspect(1));
  ch.sender.send(DriverCommand::add_suspect(5));
  ch.sender.send(DriverCommand::purge_cache());
  ch.sender.send(DriverCommand::remove_suspect(1));
  ch.sender.send(DriverCommand::add_suspect(7));
  ch.sender.send(DriverCommand::remove_suspect(7));
  ch.sender = DriverCommandSender();
  ASSERT_TRUE(joined(t, ended));
  std::vector<std::string> want = {
      "connect", "clear", "add 1", "add 5 FAIL",  // refused the first time
      "connect FAIL",                             // no driver for the reconnection
      "connect", "add 1", "add 5 FAIL",           // PurgeCache connects; 5 refused again: dropped
      "connect", "add 1",                         // carried without it
      "purge", "remove 1 FAIL",                   // PurgeCache is still sent; RemoveSuspect(1) fails
      "connect",                                  // nothing kept to carry
      "add 7", "remove 7"};
  EXPECT_EQ(driver.calls, want);
  EXPECT_EQ(file_text(out), failure_line("AddSuspect(5)") + "suspect-pusher: driver refused AddSuspect(5) (" +
                                port_error_text(kGone) + "); pid 5 is no longer carried to new connections\n" +
                                failure_line("RemoveSuspect(1)"));
  std::fclose(out);
}

// End to end: the stand-in is unloaded (losing its suspect set) while two pids are watched; the
// command that meets the dead connection fails with its line, and once the driver is back the
// new connection adds every watched pid again, without clearing.
TEST(SuspectPusher, StandInReloadGetsTheWatchedPidsBack) {
  vl::port::testing::TempData data;
  vl::fltsim::SimConfig cfg;
  cfg.stay = true;
  cfg.slots = 1;  // the pusher's connection must be released when it ends
  vl::port::testing::SimRun sim(cfg, {"wait-commands 3", "unload", "sleep 200", "reload"});
  std::FILE* out = vl::testing::temp_file();
  PusherOps ops;
  ops.out = out;
  auto ch = driver_commands();
  std::promise<void> done;
  auto ended = done.get_future();
  std::thread t = run_pusher(std::move(ch.receiver), ops, done);
  ch.sender.send(DriverCommand::add_suspect(10));
  ch.sender.send(DriverCommand::add_suspect(20));
  ASSERT_TRUE(sim.wait_event("unloaded"));
  ch.sender.send(DriverCommand::add_suspect(30));  // meets the dead connection
  ASSERT_TRUE(sim.wait_event("listening", 2));
  ch.sender.send(DriverCommand::add_suspect(40));
  ASSERT_TRUE(sim.wait_for([](const nlohmann::json& l) {
    return l.value("event", "") == "command" && l.value("pid", 0u) == 40u;
  }));
  ch.sender = DriverCommandSender();
  ASSERT_TRUE(joined(t, ended));

  std::vector<std::pair<unsigned, unsigned>> before, after;
  bool unloaded = false;
  for (const auto& l : sim.lines()) {
    if (l.value("event", "") == "unloaded") unloaded = true;
    if (l.value("event", "") != "command") continue;
    (unloaded ? after : before).emplace_back(l["command"].get<unsigned>(), l["pid"].get<unsigned>());
  }
  std::vector<std::pair<unsigned, unsigned>> first = {{4, 0}, {2, 10}, {2, 20}};
  EXPECT_EQ(before, first);
  std::vector<std::pair<unsigned, unsigned>> again = {{2, 10}, {2, 20}, {2, 30}, {2, 40}};
  EXPECT_EQ(after, again);
  EXPECT_EQ(file_text(out), "suspect-pusher: driver command AddSuspect(30) failed (" +
                                port_error_text(kGone) + "); will reconnect\n");
  std::fclose(out);
  // The pusher closed its connection: the one slot is free again.
  auto c = connect_control_port();
  EXPECT_TRUE(c.ok());
}
