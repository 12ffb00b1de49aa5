/*
 * Tests the dispatcher with handlers that write down their call as text and do no work. Recorder
 * fills a complete Commands table, dispatch_captured runs dispatch() with a temporary file as its
 * error stream, and run() combines the two into an exit code, an error text and a list of calls.
 * The recorded handlers report success, so a non-zero code comes from dispatch() itself. The
 * undo-restore tests also depend on the real file system, because dispatch() looks for the folder
 * before it calls the handler.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "vlsvc/cli/dispatch.h"
#include "response/incident_paths.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"

using namespace vl::response;
using namespace vl::svc;

namespace {

// Handlers that record what they were asked and return 0.
struct Recorder {
  std::vector<std::string> calls;
  // The handlers keep a pointer to this Recorder, so it must stay alive and in place for as long
  // as the returned table is used.
  Commands commands() {
    Commands c;
    auto rec = [this](std::string s) {
      calls.push_back(std::move(s));
      return 0;
    };
    // The brackets keep argument borders visible: "a b" as one argument gives [a b], as two it
    // gives [a][b]. An empty list gives an empty text, which is why some expected calls end in a
    // space.
    auto join = [](Args a) {
      std::string s;
      for (const auto& x : a) s += "[" + x + "]";
      return s;
    };
    // [=] copies `rec` and `join` into each handler. They are locals of commands(), so references
    // to them would dangle once it returns.
    c.scan = [=](Args a) { return rec("scan " + join(a)); };
    c.schedule_scan = [=](Args a) { return rec("schedule-scan " + join(a)); };
    c.check_update_available = [=] { return rec("check-update-available"); };
    c.check_update = [=] { return rec("check-update"); };
    c.apply_update = [=](const std::string& p) { return rec("apply-update " + p); };
    c.check_signer = [=](const std::string& p) { return rec("check-signer " + p); };
    c.check_defs = [=] { return rec("check-defs"); };
    c.install = [=](Args a) { return rec("install " + join(a)); };
    c.uninstall = [=] { return rec("uninstall"); };
    c.install_driver = [=] { return rec("install-driver"); };
    c.remove_driver = [=] { return rec("remove-driver"); };
    c.start_tray = [=] { return rec("start-tray"); };
    // Writes the parsed bool and not the typed word, so `set-arm 1` is recorded as "set-arm on".
    c.set_arm = [=](bool on) { return rec(std::string("set-arm ") + (on ? "on" : "off")); };
    c.set_report_home = [=](bool on) {
      return rec(std::string("set-report-home ") + (on ? "on" : "off"));
    };
    // " dry" records a missing --apply openly, so a lost flag cannot pass unnoticed.
    c.restore = [=](const std::string& d, bool apply) {
      return rec("restore " + d + (apply ? " apply" : " dry"));
    };
    c.undo_restore = [=](const std::string& d, bool apply) {
      return rec("undo-restore " + d + (apply ? " apply" : " dry"));
    };
    c.kill_tree = [=](std::uint32_t pid, bool apply) {
      return rec("kill-tree " + std::to_string(pid) + (apply ? " apply" : " dry"));
    };
    c.detonate = [=](Args a) { return rec("detonate " + join(a)); };
    c.watch_file = [=](std::uint32_t pid, bool raw) {
      return rec("watch-file " + std::to_string(pid) + (raw ? " raw" : ""));
    };
    c.watch_procs = [=] { return rec("watch-procs"); };
    c.port_cycle = [=](Args a) { return rec("port-cycle " + join(a)); };
    c.cache_stats = [=] { return rec("cache-stats"); };
    c.purge_cache = [=] { return rec("purge-cache"); };
    c.add_suspect = [=](std::uint32_t p) { return rec("add-suspect " + std::to_string(p)); };
    c.remove_suspect = [=](std::uint32_t p) { return rec("remove-suspect " + std::to_string(p)); };
    c.clear_suspects = [=] { return rec("clear-suspects"); };
    c.service = [=](const std::string& log, Args a) -> std::optional<std::uint32_t> {
      // The 0 from rec is dropped on purpose of the return type: here a number, even 0, would mean
      // a failed hand-over, and nullopt means the service ended.
      rec("service " + log + " " + join(a));
      return std::nullopt;
    };
    c.console = [=](Args a) { return rec("console " + join(a)); };
    return c;
  }
};

struct Outcome {
  int code;
  std::string err;
  std::vector<std::string> calls;
};

// Dispatches with `commands`: the exit code and what went to the error stream.
std::pair<int, std::string> dispatch_captured(const std::vector<std::string>& args, const Commands& commands) {
  std::FILE* err = vl::testing::temp_file();
  int code = dispatch(args, commands, err);
  // After writing, the stream stands at its end, and C requires a repositioning between output and
  // input on the same stream.
  std::rewind(err);
  std::string text;
  // Read in pieces and appended by count, because fread adds no terminating null.
  char buf[512];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, err)) > 0) text.append(buf, n);
  std::fclose(err);
  return {code, text};
}

Outcome run(std::vector<std::string> args, Recorder* r = nullptr) {
  Recorder local;
  if (!r) r = &local;
  auto [code, text] = dispatch_captured(args, r->commands());
  // Copies the calls, so the outcome stays valid after the local recorder is gone.
  return {code, text, r->calls};
}

}  // namespace

// The value must directly follow the command word: `kill-tree --apply 5` is refused although a
// valid pid comes later. Switch words are case-sensitive, so "ON" and "True" fail, and "0x10"
// fails because pids are decimal.
TEST(Dispatch, UsageErrorsPrintTheLineAndDoNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"apply-update"}, "usage: vlsvc apply-update <path-to-installer>\n"},
      {{"check-signer"}, "usage: vlsvc check-signer <path-to-exe>\n"},
      {{"set-arm"}, "usage: vlsvc set-arm <on|off>\n"},
      {{"set-arm", "ON"}, "usage: vlsvc set-arm <on|off>\n"},
      {{"set-arm", "yes"}, "usage: vlsvc set-arm <on|off>\n"},
      {{"set-report-home", "True"}, "usage: vlsvc set-report-home <on|off>\n"},
      {{"restore"}, "usage: vlsvc restore <journal-dir> [--apply]\n"},
      {{"restore", "--apply"}, "usage: vlsvc restore <journal-dir> [--apply]\n"},
      {{"kill-tree"}, "usage: vlsvc kill-tree <pid> [--apply]\n"},
      {{"kill-tree", "-5"}, "usage: vlsvc kill-tree <pid> [--apply]\n"},
      {{"kill-tree", "--apply", "5"}, "usage: vlsvc kill-tree <pid> [--apply]\n"},
      {{"kill-tree", "4294967296"}, "usage: vlsvc kill-tree <pid> [--apply]\n"},
      {{"kill-tree", "12a"}, "usage: vlsvc kill-tree <pid> [--apply]\n"},
      {{"detonate"}, "usage: vlsvc detonate <exe> [args...]\n"},
      {{"watch-file"}, "usage: vlsvc watch-file <pid> [raw]\n"},
      {{"watch-file", "x"}, "usage: vlsvc watch-file <pid> [raw]\n"},
      {{"watch-file", "0x10"}, "usage: vlsvc watch-file <pid> [raw]\n"},
      {{"watch-file", "--raw", "1234"}, "usage: vlsvc watch-file <pid> [raw]\n"},
      {{"add-suspect"}, "usage: vlsvc add-suspect <pid>\n"},
      {{"remove-suspect", "+"}, "usage: vlsvc remove-suspect <pid>\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    // The plain 2 pins the exit code as callers see it; changing kExitUsage would fail here.
    EXPECT_EQ(r.code, 2) << c.args[0];
    EXPECT_EQ(r.err, c.line);
    // Shows that the arguments are checked before a handler is called, so a refused command has no
    // effect.
    EXPECT_TRUE(r.calls.empty()) << c.args[0];
  }
}

// Kept out of the table above because the expected text contains a folder determined at run time.
TEST(Dispatch, UndoRestoreUsageNamesTheIncidentsFolder) {
  Outcome r = run({"undo-restore", "--apply"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "usage: vlsvc undo-restore <incident-id|evidence-dir> [--apply]\n"
                   "  puts back the files a restore replaced (incident ids: " +
                       vl::path_text(incidents_dir()) + "\\<id>)\n");
}

// Stricter than the parts of parse_version: white space is not trimmed, and a value above
// 4294967295 is refused where a version part would become 0. Leading zeros are accepted and stay
// decimal, so "00042" is 42.
TEST(Dispatch, PidParser) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> v;
  } cases[] = {
      {"5", 5u},          {"+5", 5u},           {"-5", std::nullopt},
      {"", std::nullopt}, {"+", std::nullopt},  {"-", std::nullopt},
      {"4294967295", 4294967295u},              {"4294967296", std::nullopt},
      {"12a", std::nullopt}, {"00042", 42u},    {"++5", std::nullopt},
      {" 5", std::nullopt}, {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_pid(c.text), c.v) << c.text;
}

// Commands without parameters drop extra words, as "check-update-available extra" shows, while
// those taking Args receive them all. "restore -" is a dry run on a folder named "-", since a
// single dash is no option.
TEST(Dispatch, CommandsReceiveTheirArguments) {
  struct Case {
    std::vector<std::string> args;
    std::string call;
  } cases[] = {
      {{"scan", "C:\\x", "--json"}, "scan [C:\\x][--json]"},
      {{"schedule-scan"}, "schedule-scan "},
      {{"check-update-available", "extra"}, "check-update-available"},
      {{"apply-update", "a.msi"}, "apply-update a.msi"},
      {{"set-arm", "1"}, "set-arm on"},
      {{"set-arm", "false"}, "set-arm off"},
      {{"set-report-home", "on"}, "set-report-home on"},
      {{"restore", "j", "--apply"}, "restore j apply"},
      {{"restore", "-"}, "restore - dry"},
      {{"kill-tree", "+5"}, "kill-tree 5 dry"},
      {{"kill-tree", "5", "--apply"}, "kill-tree 5 apply"},
      {{"watch-file", "7", "--raw"}, "watch-file 7 raw"},
      {{"watch-file", "7", "raw"}, "watch-file 7 raw"},
      {{"watch-file", "7"}, "watch-file 7"},
      {{"watch-file", "1234", "raw"}, "watch-file 1234 raw"},
      {{"watch-procs", "extra"}, "watch-procs"},
      {{"detonate", "a.exe"}, "detonate [a.exe]"},
      {{"detonate", "a.exe", "-x"}, "detonate [a.exe][-x]"},
      {{"install", "--shadow"}, "install [--shadow]"},
      {{"port-cycle", "3", "hold"}, "port-cycle [3][hold]"},
      {{"add-suspect", "4294967295"}, "add-suspect 4294967295"},
      {{"clear-suspects"}, "clear-suspects"},
  };
  for (const auto& c : cases) {
    Outcome r = run(c.args);
    EXPECT_EQ(r.code, 0);
    // Must hold before calls[0] is read, and it also rules out a second handler running for the
    // same line.
    ASSERT_EQ(r.calls.size(), 1u) << c.args[0];
    EXPECT_EQ(r.calls[0], c.call);
  }
}

TEST(Dispatch, ServiceAnywhereAndTheFirstLog) {
  Outcome a = run({"--verbose", "--service"});
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_TRUE(a.calls[0].starts_with("service ")) << a.calls[0];
  // Compares from the log's file name onward, because the default folder in front of it depends on
  // the machine. The handler receives the whole list, "--service" included.
  EXPECT_NE(a.calls[0].find("vlsvc.log [--verbose][--service]"), std::string::npos);

  // Of two logs the first is used, yet both stay in the arguments handed over.
  Outcome b = run({"--service", "--log", "a.log", "--log", "b.log"});
  EXPECT_EQ(b.calls.at(0), "service a.log [--service][--log][a.log][--log][b.log]");

  // A "--log" with nothing behind it falls back to the default path and is not an error.
  Outcome c = run({"--service", "--log"});
  EXPECT_NE(c.calls.at(0).find("vlsvc.log [--service][--log]"), std::string::npos);
}

TEST(Dispatch, ServiceFailureIsReported) {
  Recorder rec;
  Commands c = rec.commands();
  // Replaces one handler and keeps the recorded rest. The returned 1063 has to appear in the
  // message as a decimal number, while the exit code stays 1.
  c.service = [](const std::string&, Args) -> std::optional<std::uint32_t> { return 1063u; };
  auto [code, err] = dispatch_captured({"--service"}, c);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err,
            "--service is for the SCM (StartServiceCtrlDispatcher failed, error 1063).\n"
            "Run without --service for console mode, or `vlsvc install` to register the "
            "service.\n");
}

// A build without the service host says so and ends with 1, never 0: the hand-over failed.
TEST(Dispatch, ServiceWithoutAHostFails) {
  const std::string line = "vlsvc: the service host (--service) is not available in this build\n";
  Recorder rec;
  Commands unset = rec.commands();
  // Assigning nullptr empties the std::function, the state dispatch() tests for before it works
  // out a log path.
  unset.service = nullptr;
  // The first list names its type so that the loop can deduce the element type from it; the second
  // is converted to that type.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"--service"}, {"--verbose", "--service", "--log", "x.log"}}) {
    auto [code, err] = dispatch_captured(args, unset);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(err, line);
  }
  // Console mode must not step in for the missing service, so no handler at all may have been
  // called.
  EXPECT_TRUE(rec.calls.empty());
}

// Commands are matched exactly, so the misspelt "scna" and the upper-case "SCAN" are both passed
// on whole. With no arguments the joined list is empty and "console " remains.
TEST(Dispatch, UnknownWordsAndNoArgumentsGoToTheConsoleMode) {
  EXPECT_EQ(run({}).calls.at(0), "console ");
  EXPECT_EQ(run({"scna", "-v"}).calls.at(0), "console [scna][-v]");
  EXPECT_EQ(run({"-h"}).calls.at(0), "console [-h]");
  EXPECT_EQ(run({"SCAN"}).calls.at(0), "console [SCAN]");
}

TEST(Dispatch, UndoRestoreResolvesFolderOrIncidentId) {
  vl::testing::TempDir tmp("vl-undo");
  // The temporary folder exists, so its path is used directly and no incident lookup takes place.
  Outcome a = run({"undo-restore", vl::path_text(tmp.path())});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.calls.at(0), "undo-restore " + vl::path_text(tmp.path()) + " dry");

  // This name must exist neither as a folder in the working directory nor as an incident on the
  // machine. dispatch() then fails by itself with 1, and the error shows the folder derived from
  // the id.
  Outcome b = run({"undo-restore", "20990101-000000-r1", "--apply"});
  EXPECT_EQ(b.code, 1);
  EXPECT_TRUE(b.calls.empty());
  EXPECT_EQ(b.err, "no such incident or evidence dir: " +
                       vl::path_text(evidence_dir("20990101-000000-r1")) + "\n");
}

// Keeps the word table and the comparisons in dispatch() in step. A bare word may end in a usage
// line with no call or in its own handler; a console call alone means that dispatch() does not
// know it. The count has to be raised together with the table.
TEST(Dispatch, EveryCommandWordIsKnown) {
  EXPECT_EQ(command_words().size(), 26u);
  for (auto w : command_words()) {
    Outcome r = run({std::string(w)});
    bool console = !r.calls.empty() && r.calls[0].starts_with("console");
    EXPECT_FALSE(console) << w;
  }
}
