// The service body and its run loop against the stand-in minifilter: states, reconnection after
// dropped connections, the refused handshake, a driver's service running without its port, and
// the status file's mode. Waits of the loop go through a recording clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "port/tests/sim_fixture.h"
#include "state/status.h"
#include "vlsvc/service/protection.h"

using namespace vl::state;
using namespace vl::svc;
using namespace std::chrono_literals;

namespace {

using vl::testing::file_text;

// The status file once it satisfies `pred`; null after 10 s.
nlohmann::json wait_status(const std::function<bool(const nlohmann::json&)>& pred) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = vl::port::testing::read_file(vl::state::status_path());
    // The last argument turns exceptions off: a file that is missing, empty or half written gives
    // a discarded value and is read again 5 ms later.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (!j.is_discarded() && pred(j)) return j;
    std::this_thread::sleep_for(5ms);
  }
  // Becomes a JSON null, which the callers test with is_null().
  return nullptr;
}

auto state_is(const std::string& word) {
  // The word is captured by copy, as the argument may be a temporary that is gone when the
  // predicate runs. A status without a state compares as empty and does not match.
  return [word](const nlohmann::json& j) { return j.value("state", "") == word; };
}

// Runs the service body on its own thread with recorded states and waits.
class Body {
 public:
  // give_up is asked at each wait of the loop; when it returns true the wait returns false and the
  // loop ends.
  Body(std::vector<std::string> args, std::function<bool(std::chrono::seconds)> give_up = {})
      : args_(std::move(args)), give_up_(std::move(give_up)) {
    ServiceDeps deps;
    // Short, so that a new state reaches the status file well within the 10 s of wait_status.
    deps.status_period = 10ms;
    deps.arm_period = 1h;
    deps.io = ServeIo{out_, out_};
    // The same flag answers here and in the sleep below, so stop() ends the body whether it is
    // connecting or waiting.
    deps.cancelled = [this] { return stop_.load(); };
    deps.loop.observe = [this](ServiceState s) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(s);
    };
    deps.loop.timestamp = [] { return std::string("T"); };
    deps.loop.sleep = [this](std::chrono::seconds d) {
      {
        // Recorded before give_up is asked, so the wait that ends the loop is in sleeps() as well.
        // The lock is dropped before the callback and the pause.
        std::lock_guard<std::mutex> lock(mutex_);
        sleeps_.push_back(d);
      }
      if (give_up_ && give_up_(d)) return false;
      std::this_thread::sleep_for(10ms);  // the recorded wait passes at once, nearly
      return !stop_.load();
    };
    // deps is copied because the local one dies with the constructor. Its callbacks still point at
    // this object, so the destructor has to join the thread before the members go.
    thread_ = std::thread([this, deps] {
      run_protection(args_, "unused.log", deps);
      done_.set_value();
    });
    ended_ = done_.get_future();
  }
  ~Body() {
    // Comes first, since the join below would not return while the loop goes on.
    stop_ = true;
    if (thread_.joinable()) {
      ended_.wait_for(20s);
      thread_.join();
    }
    // Closed only after the join, as the body writes to it until it returns.
    std::fclose(out_);
  }
  // Only raises the flag; ended() is what waits for the body to notice it.
  void stop() { stop_ = true; }
  // Waits (at most 20 s) until the body has returned.
  bool ended() { return ended_.wait_for(20s) == std::future_status::ready; }
  std::vector<ServiceState> states() {
    // The body's thread may still be adding states, so a copy is taken under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  std::vector<std::chrono::seconds> sleeps() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }
  std::string output() { return file_text(out_); }  // once ended

 private:
  std::vector<std::string> args_;
  std::function<bool(std::chrono::seconds)> give_up_;
  std::FILE* out_ = vl::testing::temp_file();
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<ServiceState> states_;
  std::vector<std::chrono::seconds> sleeps_;
  std::promise<void> done_;
  std::future<void> ended_;
  std::thread thread_;
};

using S = ServiceState;

}  // namespace

TEST(RunLoop, NoDriverThenOkAndBackAfterEveryDrop) {
  vl::port::testing::TempData data;
  auto file = data.dir() / "a.txt", file2 = data.dir() / "b.txt";
  vl::port::testing::write_file(file, "hello");
  vl::port::testing::write_file(file2, "again");
  Body body({"--service", "--workers", "1"});
  ASSERT_FALSE(wait_status(state_is("no-driver")).is_null());
  // The state is set before the first try: the stand-in starts only once the body has found no
  // driver and waits for one.
  for (int i = 0; i < 2000 && body.sleeps().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(body.sleeps().empty());

  vl::fltsim::SimConfig cfg;
  cfg.stay = true;
  // The script opens the first file over one connection, drops it, and opens the second only after
  // the body has connected again.
  vl::port::testing::SimRun sim(cfg, {"wait-connections 1", "open 7 " + file.string(), "wait-idle", "drop",
                           "wait-connections 1", "open 8 " + file2.string(), "wait-idle"});
  // Pid 8 belongs to the second open, so its answer shows that the reconnected body is serving.
  ASSERT_TRUE(sim.wait_for([](const nlohmann::json& l) { return l.value("pid", 0u) == 8u && l.contains("id"); }));
  auto ok = wait_status(state_is("ok"));
  ASSERT_FALSE(ok.is_null());
  EXPECT_EQ(ok["mode"], "armed");
  EXPECT_EQ(ok["protecting"], true);
  // The flag has to be up before the connections go, so that the wait after the loss ends the loop
  // instead of starting another round.
  body.stop();
  sim.stop();  // the stand-in ends: the connections go once more
  ASSERT_TRUE(body.ended());

  EXPECT_EQ(body.states(), (std::vector<S>{S::NoDriver, S::Ok, S::NoDriver, S::RestartRequired, S::Ok, S::NoDriver}));
  std::string out = body.output();
  EXPECT_NE(out.find("cannot load vlcflt ("), std::string::npos) << out;
  // One unbroken text, so it also checks the order: the count of a connection, the loss, then the
  // new connection.
  EXPECT_NE(out.find("served per connection: w0=1\n[T] scan connections lost; reconnecting\n"
                     "connected to \\VellacortPort. Ctrl-C to stop.\n1 scan thread(s), one connection each\n"
                     "served per connection: w0=1\n[T] scan connections lost; reconnecting\n"),
            std::string::npos)
      << out;
  std::size_t lost = 0;
  for (std::size_t at = 0; (at = out.find("[T] scan connections lost; reconnecting\n", at)) != std::string::npos; ++at)
    ++lost;
  EXPECT_EQ(lost, 2u) << out;
  EXPECT_EQ(body.sleeps().back(), 5s);
}

TEST(RunLoop, RefusedHandshakeShowsRestartRequiredAndWaitsFiveMinutes) {
  vl::port::testing::TempData data;
  vl::fltsim::SimConfig cfg;
  cfg.stay = true;
  // With this set the body can connect, but its handshake is refused.
  cfg.fail_query_stats = true;
  vl::port::testing::SimRun sim(cfg);
  // Gives up at the 300 s wait only; any other wait would go on and show up in sleeps().
  Body body({}, [](std::chrono::seconds d) { return d == 300s; });
  ASSERT_TRUE(body.ended());
  // Set twice in one round: at the top, because the driver's service is running, and again after
  // the refusal. The loop reports a state even when it has not changed.
  EXPECT_EQ(body.states(), (std::vector<S>{S::RestartRequired, S::RestartRequired}));
  EXPECT_EQ(body.sleeps(), std::vector<std::chrono::seconds>{300s});
  std::string out = body.output();
  EXPECT_NE(out.find("driver handshake refused ("), std::string::npos) << out;
  EXPECT_NE(out.find(") -- a driver is loaded but does not speak our protocol version; a restart is "
                     "needed to finish the upgrade\n"),
            std::string::npos)
      << out;
  // This line is printed only after serve returns, and a refused handshake never gets that far.
  EXPECT_EQ(out.find("scan connections lost"), std::string::npos) << out;
}

TEST(RunLoop, DriverServiceRunningWithoutItsPortShowsRestartRequired) {
  vl::port::testing::TempData data;
  vl::fltsim::SimConfig cfg;
  cfg.stay = true;
  vl::port::testing::SimRun sim(cfg, {"unload"});
  // Without this wait the body might still find the port open and reach Ok.
  ASSERT_TRUE(sim.wait_event("unloaded"));
  Body body({});
  auto st = wait_status(state_is("restart-required"));
  ASSERT_FALSE(st.is_null());
  EXPECT_EQ(st["protecting"], false);
  body.stop();
  ASSERT_TRUE(body.ended());
  // One state only: the body stays inside its first connect call until it is stopped, so the loop
  // never comes round to set another.
  EXPECT_EQ(body.states(), std::vector<S>{S::RestartRequired});
}

// The mode is fixed by --shadow, whatever the arm switch says.
TEST(RunLoop, StatusModeFollowsShadowNotTheArmSwitch) {
  struct Case {
    std::vector<std::string> args;
    const char* mode;
  };
  for (const Case& c : {Case{{"--shadow"}, "shadow"}, Case{{"--shadow", "--arm"}, "shadow"}, Case{{}, "armed"},
                        Case{{"--arm"}, "armed"}}) {
    // Declared before the body, so it is destroyed only after the body's thread has been joined.
    vl::port::testing::TempData data;
    Body body(c.args);
    auto st = wait_status(state_is("no-driver"));
    ASSERT_FALSE(st.is_null());
    EXPECT_EQ(st["mode"], c.mode);
    body.stop();
    ASSERT_TRUE(body.ended());
  }
}
