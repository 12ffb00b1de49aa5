/*
 * Turns the program's argument list into a call of one handler in Commands and passes that
 * handler's exit code back. The first argument selects the command by exact comparison, and small
 * helpers read its pid, switch or path before the handler runs, so a bad argument ends in a usage
 * line and code 2 with no handler called. If the first argument is no command word, the list is
 * searched for "--service"; without it the console handler gets the whole list. Of the handlers,
 * just `service` is tested for being set, so the others must be filled in.
 */
#include "vlsvc/cli/dispatch.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "response/incident_paths.h"
#include "common/data_dir.h"
#include "common/decimal.h"
#include "common/text.h"

namespace vl::svc {
namespace {

// Serves command_words() alone; dispatch() makes its own comparisons, so a new word has to be
// added in both places. The array size must follow too: with fewer words than the size, the tail
// would be empty views.
constexpr std::array<std::string_view, 26> kWords = {
    "scan",          "schedule-scan",   "check-update-available", "check-update",
    "apply-update",  "check-signer",    "check-defs",             "install",
    "uninstall",     "install-driver",  "remove-driver",          "start-tray",
    "set-arm",       "set-report-home", "restore",                "undo-restore",
    "kill-tree",     "detonate",        "watch-file",             "watch-procs",
    "port-cycle",    "cache-stats",     "purge-cache",            "add-suspect",
    "remove-suspect", "clear-suspects"};

// The line goes out through fputs and not as a format, so a "%" in a folder name inside it is
// printed unchanged.
int usage(std::FILE* err, const std::string& line) {
  std::fputs(line.c_str(), err);
  std::fflush(err);
  return kExitUsage;
}

}  // namespace

// The view points into a constant with static lifetime, so it stays valid for the whole run.
std::span<const std::string_view> command_words() { return kWords; }

int not_available(std::FILE* err, std::string_view what) {
  std::fprintf(err, "vlsvc: %.*s is not available in this build\n", int(what.size()), what.data());
  std::fflush(err);
  return kExitFailure;
}

std::optional<std::uint32_t> parse_pid(std::string_view text) { return vl::parse_decimal_u32(text); }

std::optional<bool> parse_on_off(std::string_view text) {
  if (text == "on" || text == "true" || text == "1") return true;
  if (text == "off" || text == "false" || text == "0") return false;
  return std::nullopt;
}

// Looks at all arguments, so the flag may stand anywhere after the command's value.
bool find_apply_flag(Args args) {
  for (const auto& a : args)
    if (a == "--apply") return true;
  return false;
}

bool find_raw_flag(Args args) {
  for (const auto& a : args)
    if (a == "raw" || a == "--raw") return true;
  return false;
}

std::optional<std::string> value_argument(Args args) {
  if (args.size() < 2) return std::nullopt;
  const std::string& v = args[1];
  // Keeps a flag from being taken for the value: `restore --apply` yields nothing and leads to the
  // usage line. A single "-" is still accepted.
  if (v.size() >= 2 && v.starts_with("--")) return std::nullopt;
  return v;
}

std::string service_log_path(Args args, const std::string& default_path) {
  // The first "--log" settles it. If it is the last argument, the default is used.
  for (std::size_t i = 0; i < args.size(); ++i)
    if (args[i] == "--log") return i + 1 < args.size() ? args[i + 1] : default_path;
  return default_path;
}

int dispatch(Args args, const Commands& c, std::FILE* err) {
  // Must stay ahead of args[0], which does not exist in an empty span.
  if (args.empty()) return c.console(args);
  const std::string& word = args[0];
  // A view and not a copy: handlers that take Args read the caller's strings, which must live
  // until the call returns.
  Args rest = args.subspan(1);
  // Null when the argument is missing. Unlike value_argument it lets "--x" through, so a path
  // starting with dashes reaches its handler.
  auto second = [&]() -> const std::string* { return args.size() >= 2 ? &args[1] : nullptr; };
  // A missing pid and a malformed one end the same way, in the usage line; `run` is called with a
  // parsed number only.
  auto pid_or_usage = [&](const std::string& line, auto&& run) -> int {
    const std::string* s = second();
    auto pid = s ? parse_pid(*s) : std::nullopt;
    if (!pid) return usage(err, line);
    return run(*pid);
  };

  if (word == "scan") return c.scan(rest);
  if (word == "schedule-scan") return c.schedule_scan(rest);
  if (word == "check-update-available") return c.check_update_available();
  if (word == "check-update") return c.check_update();
  if (word == "apply-update") {
    if (!second()) return usage(err, "usage: vlsvc apply-update <path-to-installer>\n");
    return c.apply_update(*second());
  }
  if (word == "check-signer") {
    if (!second()) return usage(err, "usage: vlsvc check-signer <path-to-exe>\n");
    return c.check_signer(*second());
  }
  if (word == "check-defs") return c.check_defs();
  if (word == "install") return c.install(rest);
  if (word == "uninstall") return c.uninstall();
  if (word == "install-driver") return c.install_driver();
  if (word == "remove-driver") return c.remove_driver();
  if (word == "start-tray") return c.start_tray();
  // Both switches share one path, and the usage line takes its name from the word typed.
  if (word == "set-arm" || word == "set-report-home") {
    auto on = second() ? parse_on_off(*second()) : std::nullopt;
    if (!on) return usage(err, "usage: vlsvc " + word + " <on|off>\n");
    return word == "set-arm" ? c.set_arm(*on) : c.set_report_home(*on);
  }
  if (word == "restore") {
    auto dir = value_argument(args);
    if (!dir) return usage(err, "usage: vlsvc restore <journal-dir> [--apply]\n");
    return c.restore(*dir, find_apply_flag(args));
  }
  if (word == "undo-restore") {
    auto value = value_argument(args);
    if (!value)
      return usage(err, "usage: vlsvc undo-restore <incident-id|evidence-dir> [--apply]\n"
                        "  puts back the files a restore replaced (incident ids: " +
                            vl::path_text(response::incidents_dir()) + "\\<id>)\n");
    std::error_code ec;
    // An existing folder wins; otherwise the value is taken as an incident id. The calls that take
    // `ec` report errors as false instead of throwing, so an unreadable path also goes on to the
    // id lookup.
    std::filesystem::path folder = vl::path_from_utf8(*value);
    if (!std::filesystem::is_directory(folder, ec)) folder = response::evidence_dir(*value);
    if (!std::filesystem::exists(folder, ec)) {
      // Prints the folder derived from the id, which shows where the incident was looked for.
      std::fprintf(err, "no such incident or evidence dir: %s\n", vl::path_text(folder).c_str());
      std::fflush(err);
      return kExitFailure;
    }
    return c.undo_restore(vl::path_text(folder), find_apply_flag(args));
  }
  if (word == "kill-tree") {
    auto v = value_argument(args);
    auto pid = v ? parse_pid(*v) : std::nullopt;
    if (!pid) return usage(err, "usage: vlsvc kill-tree <pid> [--apply]\n");
    return c.kill_tree(*pid, find_apply_flag(args));
  }
  if (word == "detonate") {
    if (!second()) return usage(err, "usage: vlsvc detonate <exe> [args...]\n");
    // The list is passed on untouched, so options such as "--apply" belong to the started program
    // and are not read here.
    return c.detonate(rest);
  }
  if (word == "watch-file")
    return pid_or_usage("usage: vlsvc watch-file <pid> [raw]\n",
                        [&](std::uint32_t pid) { return c.watch_file(pid, find_raw_flag(args)); });
  if (word == "watch-procs") return c.watch_procs();
  if (word == "port-cycle") return c.port_cycle(rest);
  if (word == "cache-stats") return c.cache_stats();
  if (word == "purge-cache") return c.purge_cache();
  if (word == "add-suspect" || word == "remove-suspect")
    return pid_or_usage("usage: vlsvc " + word + " <pid>\n", [&](std::uint32_t pid) {
      return word == "add-suspect" ? c.add_suspect(pid) : c.remove_suspect(pid);
    });
  if (word == "clear-suspects") return c.clear_suspects();

  // Reached only when the first argument is no command word, so `scan --service` remains a scan.
  // Elsewhere in the list "--service" may take any position.
  for (const auto& a : args) {
    if (a != "--service") continue;
    // An explicit failure: falling through would start console mode in place of the service.
    if (!c.service) return not_available(err, "the service host (--service)");
    std::string log = service_log_path(args, vl::path_text(vl::default_log_path()));
    auto failure = c.service(log, args);
    // An empty result means the service ran and ended; a number is the Windows error of a
    // hand-over that did not happen.
    if (!failure) return kExitOk;
    std::fprintf(err,
                 "--service is for the SCM (StartServiceCtrlDispatcher failed, error %u).\n"
                 "Run without --service for console mode, or `vlsvc install` to register the "
                 "service.\n",
                 *failure);
    std::fflush(err);
    return kExitFailure;
  }
  // A misspelt command also arrives here, with its arguments complete.
  return c.console(args);
}

}  // namespace vl::svc
