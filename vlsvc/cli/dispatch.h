#pragma once
// The program's entry logic: the command table, argument checks, usage lines and exit codes.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vlsvc/cli/args.h"

namespace vl::svc {

inline constexpr const char* kVersion = "0.2.5";

// Exit codes shared by every command.
enum ExitCode : int { kExitOk = 0, kExitFailure = 1, kExitUsage = 2, kExitUpToDate = 10 };

// "+5" -> 5; empty, "+", "-5", "12a" and values past 4294967295 are invalid.
std::optional<std::uint32_t> parse_pid(std::string_view text);
// "on"/"true"/"1" and "off"/"false"/"0", compared exactly.
std::optional<bool> parse_on_off(std::string_view text);
bool find_apply_flag(Args args);
bool find_raw_flag(Args args);
// The value after the command word, unless missing or an option ("--x").
std::optional<std::string> value_argument(Args args);
// The log path of the service hand-over: the argument after the first "--log", or the default.
std::string service_log_path(Args args, const std::string& default_path);

// What each command runs. Every handler returns the process exit code.
struct Commands {
  std::function<int(Args)> scan;           // arguments after the word
  std::function<int(Args)> schedule_scan;  // arguments after the word
  std::function<int()> check_update_available;
  std::function<int()> check_update;
  std::function<int(const std::string&)> apply_update;
  std::function<int(const std::string&)> check_signer;
  std::function<int()> check_defs;
  std::function<int(Args)> install;  // scan options for the service
  std::function<int()> uninstall;
  std::function<int()> install_driver;
  std::function<int()> remove_driver;
  std::function<int()> start_tray;
  std::function<int(bool)> set_arm;
  std::function<int(bool)> set_report_home;
  std::function<int(const std::string&, bool apply)> restore;
  std::function<int(const std::string&, bool apply)> undo_restore;
  std::function<int(std::uint32_t, bool apply)> kill_tree;
  std::function<int(Args)> detonate;  // program path, then its arguments
  std::function<int(std::uint32_t, bool raw)> watch_file;
  std::function<int()> watch_procs;
  std::function<int(Args)> port_cycle;  // arguments after the word
  std::function<int()> cache_stats;
  std::function<int()> purge_cache;
  std::function<int(std::uint32_t)> add_suspect;
  std::function<int(std::uint32_t)> remove_suspect;
  std::function<int()> clear_suspects;
  // Service hand-over: empty when the service ended, else the dispatcher's Windows error. Left
  // unset in a build without the service host: "--service" then says so and ends with 1.
  std::function<std::optional<std::uint32_t>(const std::string& log, Args args)> service;
  // Console protection mode over the whole argument list.
  std::function<int(Args)> console;
};

// The 26 command words, in table order.
std::span<const std::string_view> command_words();

// The handlers of this build.
Commands default_commands();

// What a piece this build does not have says: "vlsvc: {what} is not available in this build\n"
// on `err`. Gives kExitFailure.
int not_available(std::FILE* err, std::string_view what);

// Runs the program over its arguments (without the program name) and gives the exit code.
// Usage lines and the service hand-over failure go to `err`.
int dispatch(Args args, const Commands& commands, std::FILE* err);

}  // namespace vl::svc
