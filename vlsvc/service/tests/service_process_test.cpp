// `vlsvc --service` as a real process, as a supervisor runs it: SIGTERM stops it, SIGINT shuts it
// down, SIGUSR1 interrogates; its output and status reports go to the service log.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/testing/file_text.h"
#include "vlsvc/tests/child.h"

using vl::svc::testing::Child;
using vl::svc::testing::TempDir;
using vl::testing::read_text;

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

// Waits (at most 20 s) until the file holds `what` at least `n` times.
bool wait_text(const std::filesystem::path& p, const std::string& what, std::size_t n = 1) {
  for (int i = 0; i < 2000; ++i) {
    if (count(read_text(p), what) >= n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

}  // namespace

TEST(ServiceProcess, StopEndsWithZeroAfterTheStopLineAndInterrogateChangesNothing) {
  TempDir tmp;
  auto log = tmp.dir() / "logs" / "vlsvc.log";
  std::filesystem::create_directories(log.parent_path());
  std::ofstream(log).close();
  std::filesystem::resize_file(log, 20971521);  // one byte past the limit: rolled over at start
  Child svc = Child::spawn({VLSVC_EXE, "--verbose", "--service", "--log", log.string()});
  ASSERT_TRUE(wait_text(log, "retrying every 5 s\n")) << read_text(log);
  ::kill(svc.pid, SIGUSR1);
  ::kill(svc.pid, SIGTERM);
  auto code = svc.wait_for(20);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(std::filesystem::file_size(log.string() + ".1"), 20971521u);
  auto lines = lines_of(read_text(log));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(lines[0].starts_with("=== vlsvc service start ") && lines[0].ends_with(" ===")) << lines[0];
  EXPECT_EQ(lines[1], "service status: running (exit code 0)");
  std::vector<std::string> tail(lines.end() - 3, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"service status: stop-pending (exit code 0)", "service stop requested",
                                            "service status: stopped (exit code 0)"}));
  EXPECT_EQ(count(read_text(log), "service status:"), 3u);
}

// The whole body against the stand-in program, which drops every connection twice and then
// ends: the service reconnects each time, and once the driver is gone the status says so.
TEST(ServiceProcess, ServesTheStandInThroughDropsAndShutsDownOnSigint) {
  TempDir tmp;
  std::vector<std::string> files;
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    files.push_back((tmp.dir() / name).string());
    std::ofstream(files.back()) << name;
  }
  auto log = tmp.dir() / "vlsvc.log";
  std::vector<std::string> sim_args = {VLCFLT_SIM_EXE};
  for (std::size_t i = 0; i < files.size(); ++i) {
    for (std::string line : {std::string("wait-connections 1"), "open " + std::to_string(i + 1) + " " + files[i],
                             std::string("wait-idle")})
      sim_args.insert(sim_args.end(), {"--exec", line});
    if (i + 1 < files.size()) sim_args.insert(sim_args.end(), {"--exec", "drop"});
  }
  Child sim = Child::spawn(sim_args);
  while (auto l = sim.line())
    if (nlohmann::json::parse(*l).value("event", "") == "listening") break;
  Child svc = Child::spawn({VLSVC_EXE, "--service", "--workers", "1", "--log", log.string()});
  std::string sim_out = sim.rest();
  EXPECT_EQ(sim.wait(), 0) << sim_out;
  EXPECT_EQ(count(sim_out, "\"verdict\":\"allow\""), 3u) << sim_out;
  ASSERT_TRUE(wait_text(log, "] scan connections lost; reconnecting\n", 3)) << read_text(log);
  ASSERT_TRUE(wait_text(tmp.dir() / "Vellacort" / "status.json", "\"state\": \"no-driver\""));
  ::kill(svc.pid, SIGINT);
  auto code = svc.wait_for(20);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0);
  std::string text = read_text(log);
  EXPECT_EQ(count(text, "connected to \\VellacortPort. Ctrl-C to stop.\n"), 3u) << text;
  // Every process that ends on this machine sends the driver a RemoveSuspect; the one that first
  // meets a dropped connection reports it, at whatever moment some process happens to end. Those
  // lines may fall anywhere, so the ending is judged without them.
  std::string own;
  for (const std::string& l : lines_of(text))
    if (!l.starts_with("suspect-pusher: ")) own += l + "\n";
  EXPECT_TRUE(own.ends_with("service stop requested\nservice status: stopped (exit code 0)\n")) << text;
}
