// Installation and removal with sc.exe and powershell.exe played by small scripts first on PATH
// (they write down their arguments and answer as scripted), a recording clock, and the tray
// launch.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/file_text.h"
#include "common/testing/test_env.h"
#include "common/testing/test_temp_dir.h"
#include "vlsvc/install/install.h"

using namespace vl::svc;
using namespace std::chrono_literals;
using vl::testing::file_text;
using vl::testing::read_text;

namespace {

// Runs the install, uninstall, driver and tray commands against scripted tools and checks the
// calls made, the text printed, the waits and the exit code. The fixture puts its tool folder
// first on PATH and replaces the clock and the sleep, so that even a thirty-second wait passes at
// once. A test writes the tools' answers first, runs the command, then reads back the recorded
// calls and the two output files. The last test uses the platform's real tray launcher and waits
// in real time for its child.
void write_script(const std::filesystem::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  ::chmod(p.c_str(), 0755);
}

// Each call appends "<name> [arg] [arg]..." to "calls"; the answer of the k-th call with the same
// first argument is line k of "answer.<first argument>" ("<code>|<output>"; the last line
// repeats; no file: code 0, no output).
const char* kFakeTool = R"SH(d=${0%/*}; me=${0##*/}
{ printf '%s' "$me"; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$d/calls"
f="$d/answer.$1"
[ -f "$f" ] || exit 0
k=$(grep -c "^$me \[$1\]" "$d/calls")
line=$(sed -n "${k}p" "$f"); [ -n "$line" ] || line=$(tail -n 1 "$f")
printf '%s\n' "${line#*|}"
echo "noise on standard error" >&2
exit "${line%%|*}"
)SH";

// Each test gets its own folder, tools, clock and output files. The functions in `env_` capture
// this object, so a copy of `env_` must not outlive the test.
class Fixture : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_ = dir_.path() / "tools";
    // The space in the folder's name makes every check of the program's path a check of its
    // quoting too.
    bin_ = dir_.path() / "prog dir";
    std::filesystem::create_directories(tools_);
    std::filesystem::create_directories(bin_);
    write_script(tools_ / "sc.exe", kFakeTool);
    write_script(tools_ / "powershell.exe", kFakeTool);
    // PATH belongs to the whole test process, so it is kept here and put back in TearDown.
    old_path_ = getenv("PATH") ? getenv("PATH") : "";
    ::setenv("PATH", (tools_.string() + ":" + old_path_).c_str(), 1);
    env_.program_path = [this] { return std::optional<std::filesystem::path>(bin_ / "vlsvc"); };
    // Time moves only when the code under test sleeps. A loop that waits for a deadline without
    // calling `sleep` would therefore never end here.
    env_.now = [this] { return t0_ + slept_; };
    env_.sleep = [this](std::chrono::milliseconds d) {
      slept_ += d;
      sleeps_.push_back(d);
    };
    env_.default_log = "C:\\ProgramData\\Vellacort\\vlsvc.log";
    env_.out = out_;
    env_.err = err_;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    std::fclose(out_);
    std::fclose(err_);
  }
  // The file is chosen by the tool's first argument: the verb for sc.exe, "-NoProfile" for
  // PowerShell. Write it before the command runs, since the script reads it at each call.
  void answer(const std::string& tool_verb, const std::string& lines) {
    std::ofstream(tools_ / ("answer." + tool_verb)) << lines;
  }
  std::vector<std::string> calls() {
    std::vector<std::string> v;
    std::istringstream in(read_text(tools_ / "calls"));
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
  }
  std::string prog() const { return (bin_ / "vlsvc").string(); }

  vl::testing::TempDir dir_;
  std::filesystem::path tools_, bin_;
  std::string old_path_;
  InstallEnv env_;
  std::chrono::steady_clock::time_point t0_{};
  std::chrono::milliseconds slept_{0};
  std::vector<std::chrono::milliseconds> sleeps_;
  // Opened when the object is built, before SetUp hands both files to `env_`.
  std::FILE* out_ = vl::testing::temp_file();
  std::FILE* err_ = vl::testing::temp_file();
};

}  // namespace

TEST(ExitStatus, NegativeCodesInHexadecimal) {
  EXPECT_EQ(exit_status_text(0), "exit code: 0");
  EXPECT_EQ(exit_status_text(1060), "exit code: 1060");
  // As a signed number this is -1073741819, hence hexadecimal; 1060 is positive and stays decimal.
  EXPECT_EQ(exit_status_text(0xC0000005u), "exit code: 0xc0000005");
}

TEST_F(Fixture, InstallRunsTheFourArgumentListsAndQuotesTheCommandLine) {
  answer("create", "0|[SC] CreateService SUCCESS\n");
  std::vector<std::string> args = {"--model", "C:\\m x\\model.txt", "--shadow"};
  EXPECT_EQ(cmd_install(env_, args), 0);
  std::string line = "\"" + prog() + "\" --service --model \"C:\\m x\\model.txt\" --shadow";
  // The order counts: the service must exist before its description and recovery settings can be
  // set. sc.exe takes "binPath=" and its value as two arguments, and the whole quoted command line
  // must arrive as one. The recovery actions restart the service after 5, 30 and 60 seconds, given
  // in milliseconds, and the failure count resets after 86400 seconds, one day.
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "sc.exe [create] [vlsvc] [binPath=] [" + line +
                             "] [start=] [auto] [DisplayName=] [Vellacort protection service]",
                         "sc.exe [description] [vlsvc] [Vellacort real-time protection: answers the vlcflt "
                         "minifilter's scan requests.]",
                         "sc.exe [failure] [vlsvc] [reset=] [86400] [actions=] "
                         "[restart/5000/restart/30000/restart/60000]",
                         "sc.exe [failureflag] [vlsvc] [1]"}));
  EXPECT_EQ(file_text(out_), "installing service 'vlsvc' -> " + line +
                                 "\n[SC] CreateService SUCCESS\ninstalled. start now with: sc.exe start vlsvc\n"
                                 "log: C:\\ProgramData\\Vellacort\\vlsvc.log\n");
  EXPECT_EQ(file_text(err_), "");
  // The wait belongs to a failed create, so a first success must not sleep.
  EXPECT_TRUE(sleeps_.empty());
}

TEST_F(Fixture, InstallWithoutArgumentsNotesObserveMode) {
  // With no answer files, each call succeeds and prints nothing.
  EXPECT_EQ(cmd_install(env_, {}), 0);
  EXPECT_TRUE(file_text(out_).starts_with(
      "note: no scan arguments -- the service will run in OBSERVE mode (allow everything).\n"
      "installing service 'vlsvc' -> \"" + prog() + "\" --service\n"));
}

TEST_F(Fixture, InstallGivesUpAfterTenCreateAttempts) {
  // The single line repeats, so every attempt fails alike.
  answer("create", "1|[SC] CreateService FAILED 1073:\n");
  EXPECT_EQ(cmd_install(env_, {}), 1);
  // All ten calls are creates: after the last failure neither the description nor the recovery
  // settings are tried.
  EXPECT_EQ(calls().size(), 10u);
  // One second follows each failed attempt, the tenth included.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(10, 1000ms));
  std::string out = file_text(out_), err = file_text(err_);
  std::size_t waits = 0;
  // Counts how often the waiting message occurs. Moving on by one character keeps `find` from
  // returning the same match again. Ten failures must print it once.
  for (std::size_t at = 0; (at = out.find("create failed; waiting for any previous instance to clear...\n", at)) !=
                           std::string::npos;
       ++at)
    ++waits;
  EXPECT_EQ(waits, 1u) << out;
  EXPECT_TRUE(err.ends_with("failed (exit code: 1)\n(already installed? run `vlsvc uninstall` first; and "
                            "this needs an elevated shell)\n"))
      << err;
  // The message joins the arguments with plain spaces. The quotes around the program come from the
  // binPath value itself, which is why the display name has none.
  EXPECT_TRUE(err.starts_with("sc.exe create vlsvc binPath= \"" + prog() + "\" --service start= auto "
                              "DisplayName= Vellacort protection service failed (exit code: 1)\n"))
      << err;
}

TEST_F(Fixture, UninstallPollsUntilStoppedThenDeletes) {
  // One line for each query: running, stopping, stopped.
  answer("query", "0|STATE : 4 RUNNING\n0|STATE : 3 STOP_PENDING\n0|STATE : 1 STOPPED\n");
  EXPECT_EQ(cmd_uninstall(env_), 0);
  EXPECT_EQ(calls(), (std::vector<std::string>{"sc.exe [stop] [vlsvc]", "sc.exe [query] [vlsvc]",
                                               "sc.exe [query] [vlsvc]", "sc.exe [query] [vlsvc]",
                                               "sc.exe [delete] [vlsvc]"}));
  // The state is asked before each wait, so three queries need two waits, and a service already
  // stopped needs none.
  EXPECT_EQ(sleeps_, std::vector<std::chrono::milliseconds>(2, 500ms));
  EXPECT_EQ(file_text(out_), "service removed.\n");  // the queries' output is not shown
  EXPECT_EQ(file_text(err_), "");
}

TEST_F(Fixture, UninstallDeletesAnywayAfterThirtySeconds) {
  answer("query", "0|STATE : 4 RUNNING\n");
  // Running out of time gives a warning, not a failure; the result is 0 because the delete
  // succeeds.
  EXPECT_EQ(cmd_uninstall(env_), 0);
  // 30 s in steps of 500 ms make 60 waits.
  EXPECT_EQ(sleeps_.size(), 60u);
  // One stop, one query at the start and one after each of the 60 waits, then one delete: 63
  // calls.
  EXPECT_EQ(calls().size(), 1u + 61u + 1u);
  EXPECT_EQ(file_text(err_), "warning: service did not report STOPPED within 30 s; deleting anyway\n");
}

TEST_F(Fixture, UninstallOfAServiceThatIsNotInstalled) {
  // An exit status keeps the low 8 bits, and 1060 - 4 * 256 = 36.
  answer("stop", "36|[SC] OpenService FAILED 1060:\n");  // 1060 as far as an exit status here holds it
  answer("query", "36|[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\n");
  answer("delete", "36|[SC] OpenService FAILED 1060:\n");
  EXPECT_EQ(cmd_uninstall(env_), 1);
  // Stop, one query and delete: a query that fails this way ends the polling at once, while the
  // delete is still tried and decides the result.
  EXPECT_EQ(calls().size(), 3u);
  EXPECT_TRUE(sleeps_.empty());
  // The text appears twice, from stop and delete. The query's output is left out, and so is the
  // line the tools write to standard error.
  EXPECT_EQ(file_text(out_), "[SC] OpenService FAILED 1060:\n[SC] OpenService FAILED 1060:\n");
  EXPECT_EQ(file_text(err_), "sc.exe stop vlsvc failed (exit code: 36)\nsc.exe delete vlsvc failed (exit code: "
                             "36)\n(this needs an elevated shell)\n");
}

TEST_F(Fixture, WithoutScExeEveryStepSaysSo) {
  // PATH is then cut down to the tool folder, so no other program of this name can be found
  // further along.
  std::filesystem::remove(tools_ / "sc.exe");
  ::setenv("PATH", tools_.c_str(), 1);
  EXPECT_EQ(cmd_uninstall(env_), 1);
  std::string err = file_text(err_);
  EXPECT_TRUE(err.starts_with("could not run sc.exe: ")) << err;
  // A query that could not run says nothing about the service, so the polling goes on to its
  // deadline before the delete is tried.
  EXPECT_NE(err.find("warning: service did not report STOPPED within 30 s; deleting anyway\n"), std::string::npos);
  EXPECT_TRUE(err.ends_with("(this needs an elevated shell)\n")) << err;
}

TEST_F(Fixture, DriverScriptsRunThroughPowerShellWithTheirExitCode) {
  // The script's file is looked for first. PowerShell is not started without it, which the single
  // recorded call below confirms.
  EXPECT_EQ(run_driver_script(env_, "install-driver.ps1"), 1);
  EXPECT_EQ(file_text(err_), "driver script install-driver.ps1 not found next to vlsvc.exe\n");
  std::ofstream(bin_ / "uninstall-driver.ps1") << "# removes the driver\n";
  answer("-NoProfile", "3|removed\n");
  // The script's own exit code, 3, is passed through unchanged.
  EXPECT_EQ(run_driver_script(env_, "uninstall-driver.ps1"), 3);
  EXPECT_EQ(calls(), std::vector<std::string>{"powershell.exe [-NoProfile] [-ExecutionPolicy] [Bypass] [-File] [" +
                                              (bin_ / "uninstall-driver.ps1").string() + "]"});
  std::filesystem::remove(tools_ / "powershell.exe");
  std::ofstream(bin_ / "install-driver.ps1") << "# installs the driver\n";
  EXPECT_EQ(run_driver_script(env_, "install-driver.ps1"), 1);
  // Searched for and not compared whole, because the file still holds the first message and the
  // system's text follows this one.
  EXPECT_NE(file_text(err_).find("could not run install-driver.ps1: "), std::string::npos);
}

namespace {

// Answers with the preset session and result and records each path it is asked to start; it starts
// nothing.
struct FakeLauncher : TrayLauncher {
  std::optional<std::uint32_t> session;
  Launch result;
  std::vector<std::filesystem::path> launched;
  std::optional<std::uint32_t> active_console_session() override { return session; }
  Launch launch_as_session_user(std::uint32_t, const std::filesystem::path& tray) override {
    launched.push_back(tray);
    return result;
  }
};

}  // namespace

TEST_F(Fixture, TrayLaunchOutcomes) {
  using O = TrayLauncher::Outcome;
  struct Case {
    bool tray_present;
    std::optional<std::uint32_t> session;
    TrayLauncher::Launch launch;
    bool allow_caller;
    std::string out, err;
  };
  // In order: no tray file, no session, a start, a failed start, and a missing token without and
  // with leave to use the caller's session. Without leave, a missing token is passed over
  // silently; with it, the tray is started directly, so the small script that exits at once really
  // runs.
  const std::vector<Case> cases = {
      {false, 1, {O::Started, 0}, true, "", "vltray.exe not found next to vlsvc.exe\n"},
      {true, std::nullopt, {O::Started, 0}, true, "no active console session; tray starts at next logon (Run key)\n", ""},
      {true, 5, {O::Started, 0}, false, "tray started in session 5\n", ""},
      {true, 5, {O::Failed, 5}, true, "", "CreateProcessAsUser failed: 5\n"},
      {true, 5, {O::NoToken, 1008}, false, "", ""},
      {true, 5, {O::NoToken, 1008}, true, "tray started (caller's session)\n", ""},
  };
  auto tray = bin_ / tray_program_name();
  write_script(tray, "exit 0\n");
  for (const auto& c : cases) {
    // Moved aside and later moved back, so the following cases find the same script in place.
    if (!c.tray_present) std::filesystem::rename(tray, dir_.path() / "away");
    FakeLauncher launcher;
    launcher.session = c.session;
    launcher.result = c.launch;
    // A copy, so each case has its own launcher and empty output files.
    InstallEnv env = env_;
    env.tray = &launcher;
    env.out = vl::testing::temp_file();
    env.err = vl::testing::temp_file();
    start_tray(env, c.allow_caller);
    EXPECT_EQ(file_text(env.out), c.out);
    EXPECT_EQ(file_text(env.err), c.err);
    // With a tray and a session the launcher is asked exactly once, failures included. The start
    // in the caller's session does not pass through it a second time.
    if (c.tray_present && c.session) {
      ASSERT_EQ(launcher.launched.size(), 1u);
      EXPECT_EQ(launcher.launched[0], tray);
    }
    std::fclose(env.out);
    std::fclose(env.err);
    if (!c.tray_present) std::filesystem::rename(dir_.path() / "away", tray);
  }
}

// The launcher of this platform starts the tray as a child, without arguments, in its folder.
TEST_F(Fixture, TrayStartsAsAChildInItsFolder) {
  auto record = dir_.path() / "tray-ran";
  // The script writes its argument count and folder to a temporary file and then renames it, so
  // once the record exists it is complete.
  write_script(bin_ / tray_program_name(), "echo \"$# $(pwd)\" > \"" + record.string() + ".tmp\"\nmv \"" +
                                               record.string() + ".tmp\" \"" + record.string() + "\"\n");
  auto launcher = make_system_tray_launcher();
  // `env_` only borrows the launcher, which must live until start_tray returns.
  env_.tray = launcher.get();
  start_tray(env_, false);
  EXPECT_TRUE(file_text(out_).starts_with("tray started in session ")) << file_text(err_);
  // The child is a real process that nobody waits for, so this polls with the real clock, for 2000
  // * 10 ms = 20 s at most.
  for (int i = 0; i < 2000 && !std::filesystem::exists(record); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_text(record), "0 " + bin_.string() + "\n");
}
