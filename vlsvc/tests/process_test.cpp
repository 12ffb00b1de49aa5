// End to end with real processes: the stand-in program vlcflt-sim and the vlsvc program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "vlsvc/tests/child.h"

namespace {

using vl::svc::testing::Child;
using vl::svc::testing::TempDir;

// Starts the stand-in and waits for its listening line.
Child start_sim(std::vector<std::string> args) {
  args.insert(args.begin(), VLCFLT_SIM_EXE);
  Child sim = Child::spawn(args);
  while (auto l = sim.line())
    if (nlohmann::json::parse(*l).value("event", "") == "listening") break;
  // Child has no destructor, so the caller has to call wait() to reap the process and close its
  // pipe.
  return sim;
}

// The code is what Child::wait() gives: the exit status, or 128 plus the signal number, so 137
// after SIGKILL.
struct Done {
  int code;
  std::string out;
};
Done vlsvc(std::vector<std::string> args) {
  args.insert(args.begin(), VLSVC_EXE);
  Child c = Child::spawn(args);
  // Reading to the end comes before waiting, since a child that filled the pipe would block on its
  // write and never exit.
  std::string out = c.rest();
  return {c.wait(), out};
}

}  // namespace

TEST(Process, ConsoleModeCreatesTheSettingsAndFollowsTheArmSwitch) {
  // Has to exist before any spawn: its constructor sets ProgramData, which the children inherit,
  // and the settings file is looked for below that folder.
  TempDir tmp;
  auto sample = tmp.dir() / "sample";
  std::filesystem::create_directories(sample);
  std::ofstream(sample / "a.exe") << "MZ";
  Child sim = start_sim({"--exec", "wait-connections 1", "--replay", sample.string()});
  Done svc = vlsvc({"--arm", "--workers", "1", "--report-home"});
  sim.rest();
  EXPECT_EQ(sim.wait(), 0);
  EXPECT_EQ(svc.code, 0) << svc.out;
  // No settings file yet: the --arm default applies, and the file is created with report_home.
  EXPECT_NE(svc.out.find("ARMED -- a detection kills the tree, restores files, and blocks respawn\n"),
            std::string::npos)
      << svc.out;
  std::ifstream settings(tmp.dir() / "Vellacort" / "settings.json");
  std::string text((std::istreambuf_iterator<char>(settings)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"report_home\": true"), std::string::npos) << text;
}

TEST(Process, ConsoleModeServesTheStandInReplayingAFolder) {
  TempDir tmp;
  auto sample = tmp.dir() / "sample";
  std::filesystem::create_directories(sample / "sub");
  for (const char* name : {"a.exe", "b.dll", "sub/c.txt", "sub/d e.bin"})
    std::ofstream(sample / name) << name;
  // Four connections match the four scan threads that vlsvc starts without --workers, one
  // connection each.
  Child sim = start_sim({"--exec", "wait-connections 4", "--replay", sample.string()});
  Done svc = vlsvc({});
  std::string sim_out = sim.rest();
  EXPECT_EQ(sim.wait(), 0) << sim_out;
  EXPECT_EQ(svc.code, 0) << svc.out;
  // The options are parsed first: their lines come before the connection's.
  EXPECT_TRUE(svc.out.starts_with("definitions: ")) << svc.out;
  EXPECT_NE(svc.out.find("mode: OBSERVE (allow everything)\n"
                         "reputation: Authenticode first (embedded + catalog, MS-root-pinned, offline)\n"
                         "report-home: OFF (nothing leaves this machine; turn on any time)\n"
                         "connected to \\VellacortPort. Ctrl-C to stop.\n"
                         "4 scan thread(s), one connection each\n"),
            std::string::npos)
      << svc.out;
  EXPECT_NE(svc.out.find("served per connection: w0="), std::string::npos);
  std::size_t answered = 0;
  std::istringstream lines(sim_out);
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l);
    // Only plain verdict records count; lines that carry an event, or no verdict, are passed over.
    // Four files were written, two of them in a subfolder, so four answers are expected.
    if (!j.contains("verdict") || j.contains("event")) continue;
    ++answered;
    EXPECT_EQ(j["verdict"], "allow");
    EXPECT_EQ(j["late"], false);
    EXPECT_TRUE(j["path"].get<std::string>().starts_with(sample.string()));
  }
  EXPECT_EQ(answered, 4u);
}

TEST(Process, DiagnosticCommands) {
  TempDir tmp;
  Child sim = start_sim({"--slots", "8"});
  // With 8 slots, connections 1 to 8 are held open and the ninth is refused, so the run stops at 9
  // of 25 and still exits with 0.
  Done cycle = vlsvc({"port-cycle", "25", "hold"});
  EXPECT_EQ(cycle.code, 0);
  EXPECT_EQ(cycle.out,
            "opening 25 control connections in ONE process, HOLDING them (expect failure ~9)\n"
            "stopped at connection 9/25: FilterConnectCommunicationPort failed: 0x800704d6\n"
            "EXPECTED: the driver's slot limit is real and enforced\n");
  Done add = vlsvc({"add-suspect", "+31"});
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, "added suspect pid 31\n");
  // Each command is a process of its own, so the count of 1 shows that the suspect outlives the
  // command that added it.
  Done stats = vlsvc({"cache-stats"});
  EXPECT_EQ(stats.code, 0);
  EXPECT_NE(stats.out.find("\nsuspects 1\n"), std::string::npos) << stats.out;
  Done usage = vlsvc({"remove-suspect", "x31"});
  EXPECT_EQ(usage.code, 2);
  EXPECT_EQ(usage.out, "usage: vlsvc remove-suspect <pid>\n");
  ::kill(sim.pid, SIGTERM);
  sim.rest();
  EXPECT_EQ(sim.wait(), 0);
  Done gone = vlsvc({"clear-suspects"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.out, "cannot clear the suspect set: FilterConnectCommunicationPort failed: 0x80070002\n");
}

// watch-procs runs until it is ended from outside and prints every process start and exit.
TEST(Process, WatchProcsPrintsProcessStartsAndExits) {
  Child w = Child::spawn({VLSVC_EXE, "watch-procs"});
  // A failed spawn leaves pid at -1, and kill() with -1 signals every process the user may signal,
  // so the test stops before the watchdog exists.
  ASSERT_GT(w.pid, 0);
  // Every read below is bounded: the watcher is ended after a minute whatever happens, which
  // closes its output.
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished; })) ::kill(w.pid, SIGKILL);
  });
  // Joins the watchdog before reaping the watcher, so the watchdog cannot send SIGKILL to a pid
  // that has been reaped and reused.
  auto end = [&] {
    {
      std::lock_guard lock(m);
      finished = true;
    }
    cv.notify_all();
    watchdog.join();
    ::kill(w.pid, SIGTERM);
    w.wait();
  };
  EXPECT_EQ(w.line(), "watching process starts/exits (Ctrl-C to stop)...");
  std::string seeded = w.line().value_or("");
  if (seeded.starts_with("etw: access denied")) {
    end();
    GTEST_SKIP() << "the process connector refused this process: " << seeded;
  }
  EXPECT_TRUE(seeded.starts_with("etw: process watcher on 'Vellacort-ProcDev', ")) << seeded;
  EXPECT_TRUE(seeded.ends_with(" processes seeded")) << seeded;
  // A child that lives until its start has been seen: the image is read from /proc while the
  // process exists.
  Child t = Child::spawn({"/bin/sleep", "600"});
  ASSERT_GT(t.pid, 0);
  const std::string p = std::to_string(t.pid);
  // For pid 500 this is "proc start 500 sleep <- 500 ", matched as a prefix, while the exit line
  // has to match whole.
  const std::string exec_line = "proc start " + p + " sleep <- " + p + " ";
  const std::string exit_line = "proc exit  " + p + " sleep";
  bool exec_seen = false, exit_seen = false;
  while (!exit_seen) {
    auto l = w.line();
    if (!l) break;
    if (!exec_seen && l->starts_with(exec_line)) {
      exec_seen = true;
      ::kill(t.pid, SIGTERM);
      t.wait();
    }
    exit_seen = exec_seen && *l == exit_line;
  }
  // Without a start line the sleep is still running and unreaped; otherwise the loop has already
  // waited for it.
  if (!exec_seen) {
    ::kill(t.pid, SIGKILL);
    t.wait();
  }
  end();
  EXPECT_TRUE(exec_seen) << exec_line;
  EXPECT_TRUE(exit_seen) << exit_line;
}

// Two set commands run together, as two administrators (or the tray and a script) might: each
// round both keys are in the file.
TEST(Process, SetCommandsRunTogetherLoseNoKey) {
  TempDir tmp;
  const auto file = tmp.dir() / "Vellacort" / "settings.json";
  int lost = 0, failed = 0;
  for (int round = 0; round < 100; ++round) {
    std::filesystem::remove(file);
    // Both are started before either is read or waited for, so that their runs can overlap on the
    // same file.
    Child report = Child::spawn({VLSVC_EXE, "set-report-home", "off"});
    Child arm = Child::spawn({VLSVC_EXE, "set-arm", "on"});
    report.rest();
    arm.rest();
    failed += (report.wait() != 0) + (arm.wait() != 0);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The whole text is compared, so a missing file, a lost key or a partly written file each make
    // the round count as lost.
    lost += text != "{\n  \"behavioural_arm\": true,\n  \"report_home\": false\n}";
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(lost, 0);
}
