// End to end with real processes: the stand-in program vlcflt-sim and the vlsvc program.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/vlp-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::setenv("ProgramData", dir_.c_str(), 1);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // standard output and standard error together
  std::string pending;

  static Child spawn(const std::vector<std::string>& argv) {
    Child c;
    int fds[2];
    if (::pipe(fds) != 0) return c;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&c.pid, args[0], &fa, nullptr, args.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    c.out = fds[0];
    return c;
  }
  // The next line, without its line break; empty at the end of output.
  std::optional<std::string> line() {
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return l;
      }
      char buf[4096];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      pending.append(buf, std::size_t(n));
    }
  }
  std::string rest() {
    std::string all;
    while (auto l = line()) all += *l + "\n";
    return all;
  }
  int wait() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out >= 0) ::close(out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
};

// Starts the stand-in and waits for its listening line.
Child start_sim(std::vector<std::string> args) {
  args.insert(args.begin(), VLCFLT_SIM_EXE);
  Child sim = Child::spawn(args);
  while (auto l = sim.line())
    if (nlohmann::json::parse(*l).value("event", "") == "listening") break;
  return sim;
}

struct Done {
  int code;
  std::string out;
};
Done vlsvc(std::vector<std::string> args) {
  args.insert(args.begin(), VLSVC_EXE);
  Child c = Child::spawn(args);
  std::string out = c.rest();
  return {c.wait(), out};
}

}  // namespace

TEST(Process, ConsoleModeCreatesTheSettingsAndFollowsTheArmSwitch) {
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
  Child sim = start_sim({"--exec", "wait-connections 4", "--replay", sample.string()});
  Done svc = vlsvc({});
  std::string sim_out = sim.rest();
  EXPECT_EQ(sim.wait(), 0) << sim_out;
  EXPECT_EQ(svc.code, 0) << svc.out;
  // The options are parsed first: their lines come before the connection's.
  EXPECT_TRUE(svc.out.starts_with("definitions: ")) << svc.out;
  EXPECT_NE(svc.out.find("mode: OBSERVE (allow everything)\n"
                         "reputation: Authenticode first (embedded + catalog, MS-root-pinned, offline)\n"
                         "connected to \\VellacortPort. Ctrl-C to stop.\n"
                         "4 scan thread(s), one connection each\n"),
            std::string::npos)
      << svc.out;
  EXPECT_NE(svc.out.find("served per connection: w0="), std::string::npos);
  std::size_t answered = 0;
  std::istringstream lines(sim_out);
  for (std::string l; std::getline(lines, l);) {
    auto j = nlohmann::json::parse(l);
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
  Done cycle = vlsvc({"port-cycle", "25", "hold"});
  EXPECT_EQ(cycle.code, 0);
  EXPECT_EQ(cycle.out,
            "opening 25 control connections in ONE process, HOLDING them (expect failure ~9)\n"
            "stopped at connection 9/25: FilterConnectCommunicationPort failed: 0x800704d6\n"
            "EXPECTED: the driver's slot limit is real and enforced\n");
  Done add = vlsvc({"add-suspect", "+31"});
  EXPECT_EQ(add.code, 0);
  EXPECT_EQ(add.out, "added suspect pid 31\n");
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

// Two set commands run together, as two administrators (or the tray and a script) might: each
// round both keys are in the file.
TEST(Process, SetCommandsRunTogetherLoseNoKey) {
  TempDir tmp;
  const auto file = tmp.dir() / "Vellacort" / "settings.json";
  int lost = 0, failed = 0;
  for (int round = 0; round < 100; ++round) {
    std::filesystem::remove(file);
    Child report = Child::spawn({VLSVC_EXE, "set-report-home", "off"});
    Child arm = Child::spawn({VLSVC_EXE, "set-arm", "on"});
    report.rest();
    arm.rest();
    failed += (report.wait() != 0) + (arm.wait() != 0);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    lost += text != "{\n  \"behavioural_arm\": true,\n  \"report_home\": false\n}";
  }
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(lost, 0);
}

// What this build does not have fails with 1 and says so.
TEST(Process, MissingPiecesEndWithOne) {
  TempDir tmp;
  Done service = vlsvc({"--service"});
  EXPECT_EQ(service.code, 1);
  EXPECT_EQ(service.out, "vlsvc: the service host (--service) is not available in this build\n");
  Done watch = vlsvc({"--watch-procs"});
  EXPECT_EQ(watch.code, 1);
  EXPECT_TRUE(watch.out.ends_with("vlsvc: --watch-procs is not available in this build\n")) << watch.out;
}
