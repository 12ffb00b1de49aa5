/*
 * Sends single requests to the minifilter's control port and turns each outcome into text and an
 * exit code. The request commands connect, send, close the port and only then print: the result
 * goes to `out` with code 0, or the port error to `err` with code 1. The statistics and purge
 * commands hand their open connection to a helper that closes it. The port cycle instead opens
 * many connections in a row to see whether closing one gives its slot back.
 */
#include "vlsvc/drivercmd/drivercmd.h"

#include "common/decimal.h"

#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace vl::svc {
namespace {

// Flushes after each text, so progress shows at once and keeps its order with output on the other
// stream.
void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}


// Collects a failed connect and a refused request in one optional, so both end in the same message
// and exit code.
int suspect_command(bool add, std::uint32_t pid, std::FILE* out, std::FILE* err) {
  auto control = fp::connect_control_port();
  std::optional<fp::PortError> failure;
  if (!control) {
    failure = control.error();
  } else {
    auto r = add ? fp::add_suspect(*control, pid) : fp::remove_suspect(*control, pid);
    // Closed before the result is looked at, so a refused request gives its connection back too.
    fp::close_port(*control);
    if (!r) failure = r.error();
  }
  if (failure) {
    put(err, fmt::format("cannot update the suspect set: {}\n", fp::port_error_text(*failure)));
    return 1;
  }
  put(out, fmt::format("{} suspect pid {}\n", add ? "added" : "removed", pid));
  return 0;
}

}  // namespace

// The connection is closed on return, so the caller must not use or close it again.
vl::Result<fp::KernelCacheStats, fp::PortError> query_kernel_cache_stats(fp::Port control) {
  auto r = fp::query_stats(control);
  fp::close_port(control);
  return r;
}

vl::Result<std::uint32_t, fp::PortError> purge_kernel_cache(fp::Port control) {
  auto r = fp::purge_cache(control);
  fp::close_port(control);
  return r;
}

// The hit rate comes from hits and misses and is shown with one decimal: 1 hit and 3 misses print
// 25.0%.
std::string cache_stats_text(const fp::KernelCacheStats& s) {
  return fmt::format(
      "entries {}\nhits {}\nmisses {}\nhit rate {:.1f}%\ninvalidated by writes {}\ncleanups seen "
      "{}\ncleanups with FO_FILE_MODIFIED {}\nsuspects {}\nsuspect writes (would-journal) {}\n",
      s.entries, s.hits, s.misses, fp::hit_rate_percent(s), s.invalidated_by_writes,
      s.cleanups_seen, s.cleanups_file_modified, s.suspects, s.suspect_writes);
}

int cmd_port_cycle(std::span<const std::string> args, std::FILE* out, std::FILE* err) {
  std::uint64_t n = 40;
  // Only the first argument can be the count. If it does not parse, as in a bare `hold`, the
  // default of 40 stays.
  if (!args.empty())
    if (auto v = vl::parse_decimal_u64(args[0])) n = *v;
  bool hold = false;
  for (const auto& a : args)
    if (a == "hold") hold = true;
  put(out, fmt::format("opening {} control connections in ONE process, {}\n", n,
                       hold ? "HOLDING them (expect failure ~9)" : "dropping each (expect all to pass)"));
  std::vector<fp::Port> held;
  for (std::uint64_t i = 1; i <= n; ++i) {
    auto c = fp::connect_control_port();
    // With `hold`, a failed connect is the wanted result and gives 0; without it, the same failure
    // gives 1.
    if (!c) {
      put(out, fmt::format("stopped at connection {}/{}: {}\n", i, n, fp::port_error_text(c.error())));
      if (hold) {
        put(out, "EXPECTED: the driver's slot limit is real and enforced\n");
        // Frees the slots taken so far, so that a later command can connect again.
        for (auto& p : held) fp::close_port(p);
        return 0;
      }
      put(err, "LEAK: a drop did not release the slot\n");
      return 1;
    }
    if (hold)
      held.push_back(std::move(*c));
    else
      fp::close_port(*c);
    if (i % 10 == 0) put(out, fmt::format("  {}/{} ok\n", i, n));
  }
  // Reached with `hold` only when no connect failed, which includes a count of 0.
  if (hold) {
    put(out, fmt::format("UNEXPECTED: held {} connections without hitting the limit\n", n));
    return 1;
  }
  put(out, fmt::format("PASS: {} connect/drop cycles, no slot exhaustion\n", n));
  return 0;
}

int cmd_cache_stats(std::FILE* out, std::FILE* err) {
  auto control = fp::connect_control_port();
  // Both branches must have the same type, so the connect error is wrapped in the result type of
  // the query.
  auto stats = control ? query_kernel_cache_stats(std::move(*control))
                       : vl::Result<fp::KernelCacheStats, fp::PortError>(vl::Err{control.error()});
  if (!stats) {
    put(err, fmt::format("cannot query the driver: {}\n", fp::port_error_text(stats.error())));
    put(err, "is vlcflt loaded? (fltmc filters)\n");
    return 1;
  }
  put(out, cache_stats_text(*stats));
  return 0;
}

int cmd_purge_cache(std::FILE* out, std::FILE* err) {
  auto control = fp::connect_control_port();
  auto purged = control ? purge_kernel_cache(std::move(*control))
                        : vl::Result<std::uint32_t, fp::PortError>(vl::Err{control.error()});
  if (!purged) {
    put(err, fmt::format("cannot purge the driver cache: {}\n", fp::port_error_text(purged.error())));
    put(err, "is vlcflt loaded, and is it the v2 driver? (fltmc filters)\n");
    return 1;
  }
  put(out, fmt::format("purged {} verdict-cache entries\n", *purged));
  return 0;
}

int cmd_add_suspect(std::uint32_t pid, std::FILE* out, std::FILE* err) {
  return suspect_command(true, pid, out, err);
}

int cmd_remove_suspect(std::uint32_t pid, std::FILE* out, std::FILE* err) {
  return suspect_command(false, pid, out, err);
}

int cmd_clear_suspects(std::FILE* out, std::FILE* err) {
  auto control = fp::connect_control_port();
  std::optional<fp::PortError> failure;
  if (!control) {
    failure = control.error();
  } else {
    auto r = fp::clear_suspects(*control);
    fp::close_port(*control);
    if (!r) failure = r.error();
  }
  if (failure) {
    put(err, fmt::format("cannot clear the suspect set: {}\n", fp::port_error_text(*failure)));
    return 1;
  }
  put(out, "cleared the driver suspect set\n");
  return 0;
}

}  // namespace vl::svc
