/*
 * Connects to the driver's scan port and answers its messages with one thread per connection, each
 * of which receives, decides and replies until its port fails. The threads share one Shared object
 * with the handlers, the statistics under a mutex and the atomic counters, while each port belongs
 * to a single worker. A handler that throws costs only its own request, which is answered allow.
 * connect_filter_port supplies the first connection; serve_filter_port takes it over, opens the
 * others, waits for all workers and then sums up their counters.
 */
#include "vlsvc/serve/serve.h"

#include <exception>
#include <memory>
#include <thread>

#include <fmt/format.h>

namespace vl::svc {
namespace {

// The flush makes a line visible at once, even when the output goes to a file. The length is
// passed along, so the text is never read as a format string.
void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// The three references must outlive the workers, which holds because serve_filter_port joins them
// before it returns. Atomics can be neither copied nor moved, so the per-connection counters sit
// in an array whose size is fixed at creation.
struct Shared {
  const ServeOptions& options;
  const ScanHandlers& handlers;
  const ServeIo& io;
  ScanWorkerStats stats;
  std::unique_ptr<std::atomic<std::uint64_t>[]> served;
  std::atomic<std::uint64_t> late{0};
  std::atomic<std::uint64_t> messages{0};
  std::atomic<std::uint64_t> failures{0};
};

// A name that cannot be opened is only reported. The request still goes to its handler with an
// empty open_path, so a handler has to test that before using it.
Decision handle_request(Shared& sh, WorkerEnv& env, const fp::ScanRequest& req) {
  RequestFile file{fp::message_path(req), fp::request_open_path(req)};
  if (!file.open_path)
    put(sh.io.err, fmt::format("  [w{}] file name is not valid text, not opened: {}\n", env.index,
                               file.text));
  // The outcome word goes only to the verbose output. The driver gets allow with score 0 even for
  // "journal-FAIL", so a copy that could not be made does not hold up the write.
  if (req.kind == fp::kKindJournal) {
    std::string word = sh.handlers.journal ? sh.handlers.journal(req, file, env) : "journal-skip";
    if (sh.options.verbose)
      put(sh.io.out, fmt::format("  [w{}] {} (pid {}) {}\n", env.index, word, req.requester_pid,
                                 file.text));
    return {};
  }
  return sh.handlers.decide ? sh.handlers.decide(req, file, env) : Decision{};
}

// The lock ends before the driver is queried, so workers updating the statistics do not wait for
// that round trip. When the query fails, its line is simply left out.
void print_periodic(Shared& sh, fp::Port& port) {
  {
    std::lock_guard<std::mutex> lock(sh.stats.mutex);
    print_worker_stats(sh.stats, sh.io.out);
  }
  auto k = fp::query_stats(port);
  if (k) put(sh.io.out, kernel_cache_line(*k));
}

// Returns only after closing its port. An exception can also leave it with the port still open,
// and worker_thread then enters it again.
void scan_worker_loop(Shared& sh, std::size_t index, fp::Port& port) {
  WorkerEnv env{index, sh.stats, sh.io, sh.options.verbose};
  for (;;) {
    auto msg = fp::get_message(port);
    if (!msg) {
      // A failed receive ends the worker without a message; another kind of port error is printed
      // first.
      if (msg.error().kind != fp::PortError::Kind::GetMessage)
        put(sh.io.err, fmt::format("thread stopping: {}\n", fp::port_error_text(msg.error())));
      // A connection nobody reads must not keep receiving the driver's requests.
      fp::close_port(port);
      return;
    }
    // Counts what was received, whereas sh.messages is raised only after the reply. A message
    // whose reply ends the worker is thus in the first count and not in the second. Relaxed order
    // is enough because the totals are read after the join.
    sh.served[index].fetch_add(1, std::memory_order_relaxed);
    const fp::ScanRequest& req = *msg;
    Decision d;
    // One env serves all requests of this worker. Without the reset, a late reply to a scan
    // request could run the callback that an earlier journal request had left.
    env.on_late_reply = nullptr;
    try {
      d = handle_request(sh, env, req);
    } catch (const std::exception& e) {
      sh.failures.fetch_add(1, std::memory_order_relaxed);
      put(sh.io.err, fmt::format("  [w{}] request {} failed ({}); answered allow\n", index,
                                 req.message_id, e.what()));
      d = Decision{};
    } catch (...) {
      sh.failures.fetch_add(1, std::memory_order_relaxed);
      put(sh.io.err, fmt::format("  [w{}] request {} failed (unknown error); answered allow\n",
                                 index, req.message_id));
      d = Decision{};
    }
    // Stands outside the try block, so a request whose handler threw is still answered.
    auto replied = fp::reply_message(port, req.message_id, d.verdict, d.score_scaled);
    if (!replied) {
      // A late reply says nothing against the connection, so the worker goes on to the next
      // message. If the callback throws, the exception goes up to worker_thread, which resumes the
      // loop because the port is still open.
      if (replied.error().is_late_reply()) {
        sh.late.fetch_add(1, std::memory_order_relaxed);
        if (env.on_late_reply) env.on_late_reply();
      } else {
        put(sh.io.err, fmt::format("thread stopping: {}\n", fp::port_error_text(replied.error())));
        fp::close_port(port);
        return;
      }
    }
    // fetch_add returns the value before the addition, so each message gets its own number across
    // all workers. Only the worker that draws 200, 400 and so on prints.
    std::uint64_t n = sh.messages.fetch_add(1, std::memory_order_relaxed) + 1;
    if (n % 200 == 0) print_periodic(sh, port);
  }
}

// The thread body: nothing escapes it.
void worker_thread(Shared& sh, std::size_t index, fp::Port& port) {
  for (;;) {
    try {
      scan_worker_loop(sh, index, port);
      return;
    } catch (const std::exception& e) {
      sh.failures.fetch_add(1, std::memory_order_relaxed);
      // Formatting the message can itself throw, for example when memory runs out. An exception
      // leaving the thread body would end the whole process.
      try {
        put(sh.io.err, fmt::format("  [w{}] worker failure ({}); going on\n", index, e.what()));
      } catch (...) {
      }
    } catch (...) {
      sh.failures.fetch_add(1, std::memory_order_relaxed);
    }
    // An open port means the failure came from handling, and the loop resumes on the same
    // connection. With the port closed there is nothing left to receive.
    if (!port.valid()) return;
  }
}

}  // namespace

// ---- statistics --------------------------------------------------------------------------------
std::string worker_stats_text(const ScanWorkerStats& s) {
  // Protects the divisions by scored below. It also means that the reputation counters stay
  // unprinted until something has been scored.
  if (s.scored == 0) return {};
  // Times are kept in microseconds and printed in milliseconds: a total of 30000 over 4 scored
  // files gives a mean of 7.5 ms.
  double scored = double(s.scored);
  std::string out = fmt::format(
      "[{} scored | mean {:.1f} ms, max {:.1f} ms | {:.1f} MB read | would-block {}, "
      "would-arbitrate {}]\n",
      s.scored, double(s.score_us_total) / scored / 1000.0, double(s.score_us_max) / 1000.0,
      double(s.bytes_read) / 1048576.0, s.would_block, s.would_arbitrate);
  if (s.too_large > 0)
    out += fmt::format("  ({} file(s) skipped as too large to scan inline)\n", s.too_large);
  // Can be zero, so it is used as a divisor only inside the condition below. With 3 trusted and 1
  // fallen through it is 4, and the line shows 75.0%.
  double checked = double(s.trusted) + double(s.fell_through);
  if (s.trusted > 0 || s.fell_through > 0)
    out += fmt::format(
        "  [reputation: {} trusted ({:.1f}%, {} from cache), {} fell through to the model | mean "
        "trust check {:.1f} ms]\n",
        s.trusted, double(s.trusted) * 100.0 / checked, s.trusted_from_cache, s.fell_through,
        double(s.trust_us_total) / checked / 1000.0);
  return out;
}

void print_worker_stats(const ScanWorkerStats& s, std::FILE* out) {
  std::string text = worker_stats_text(s);
  if (!text.empty()) put(out, text);
}

std::string kernel_cache_line(const fp::KernelCacheStats& k) {
  return fmt::format(
      "  [kernel cache: {} entries | {} hits / {} misses ({:.1f}% hit) | {} invalidated by writes | "
      "{} cleanups, {} modified]\n",
      k.entries, k.hits, k.misses, fp::hit_rate_percent(k), k.invalidated_by_writes,
      k.cleanups_seen, k.cleanups_file_modified);
}

// ---- placeholder handlers --------------------------------------------------------------------
Decision allow_verdict(const fp::ScanRequest&, const RequestFile&, WorkerEnv&) { return {}; }
std::string no_journal(const fp::ScanRequest&, const RequestFile&, WorkerEnv&) {
  return "journal-skip";
}
ScanHandlers allow_handlers() { return {allow_verdict, no_journal}; }

// ---- connecting --------------------------------------------------------------------------------
std::optional<fp::Port> connect_filter_port(bool retry_forever, const ConnectDeps& deps) {
  // The last load result, as success flag and text. A result equal to it is not printed again,
  // which keeps the retries from repeating the same line.
  std::optional<std::pair<bool, std::string>> previous;
  for (std::uint64_t attempt = 0;; ++attempt) {
    auto port = deps.connect();
    if (port) return std::move(*port);
    std::string why = fp::port_error_text(port.error());
    if (!retry_forever) {
      put(deps.io.err, fmt::format("cannot connect to the filter port: {}\n", why));
      put(deps.io.err, "is vlcflt loaded? (fltmc filters)\n");
      return std::nullopt;
    }
    auto load = deps.load_driver(fp::kDriverName);
    std::pair<bool, std::string> outcome{load.ok(), load.ok() ? *load : load.error()};
    bool changed = !previous || *previous != outcome;
    previous = outcome;
    if (changed) {
      if (outcome.first) {
        put(deps.io.out, fmt::format("driver load requested via {}: ok\n", outcome.second));
        // A load that has just succeeded is followed by a connection attempt without the wait. If
        // that fails and the load gives the same result again, changed is false and the loop
        // sleeps, so it does not spin.
        continue;
      }
      put(deps.io.out,
          fmt::format("cannot load vlcflt ({}); waiting for the driver\n", outcome.second));
    }
    // Twelve waits of 5 seconds make this about one line a minute. Attempt 0 prints it too, unless
    // the successful load above has already moved on to attempt 1.
    if (attempt % 12 == 0)
      put(deps.io.out, fmt::format("filter port not available ({}); retrying every 5 s\n", why));
    // Asked after the load request and before the sleep, so a wait already under way is not cut
    // short.
    if (deps.cancelled && deps.cancelled()) return std::nullopt;
    if (deps.sleep)
      deps.sleep(std::chrono::seconds(5));
    else
      std::this_thread::sleep_for(std::chrono::seconds(5));
  }
}

bool driver_handshake(const ServeIo& io) {
  auto control = fp::connect_control_port();
  if (!control) return true;
  auto stats = fp::query_stats(*control);
  bool ok = stats.ok();
  if (!ok)
    put(io.out, fmt::format("driver handshake refused ({}) -- a driver is loaded but does not speak "
                            "our protocol version; a restart is needed to finish the upgrade\n",
                            fp::port_error_text(stats.error())));
  fp::close_port(*control);
  return ok;
}

// ---- serving ------------------------------------------------------------------------------------
ServeSummary serve_filter_port(const ServeOptions& options, const ScanHandlers& handlers,
                               fp::Port first, const ServeIo& io) {
  put(io.out, fmt::format("connected to {}. Ctrl-C to stop.\n", fp::kPortNameText));
  // A setting of 0 still gives one worker, and 20 gives eight.
  std::uint64_t workers = std::clamp<std::uint64_t>(options.workers, 1, 8);
  std::vector<fp::Port> ports;
  ports.push_back(std::move(first));
  for (std::uint64_t i = 1; i < workers; ++i) {
    auto p = fp::connect_scan_port();
    if (!p) {
      // At this point i is also the number of connections held: when i is 2, ports 0 and 1 are
      // open. Fewer connections than asked for is not an error.
      put(io.err, fmt::format("only {} connection(s) available ({}); continuing with those\n", i,
                              fp::port_error_text(p.error())));
      break;
    }
    ports.push_back(std::move(*p));
  }
  put(io.out, fmt::format("{} scan thread(s), one connection each\n", ports.size()));

  Shared sh{options, handlers, io, {}, std::make_unique<std::atomic<std::uint64_t>[]>(ports.size())};
  for (std::size_t i = 0; i < ports.size(); ++i) sh.served[i] = 0;
  std::vector<std::thread> threads;
  threads.reserve(ports.size());
  // Each thread takes its index by value but refers to its element of ports, so the vector must
  // not grow or move until the join.
  for (std::size_t i = 0; i < ports.size(); ++i)
    threads.emplace_back([&sh, &ports, i] { worker_thread(sh, i, ports[i]); });
  // Blocks until every worker has given up its port. The join also makes their last counter
  // updates visible to the reads below.
  for (auto& t : threads) t.join();

  ServeSummary summary;
  std::string line = "served per connection:";
  for (std::size_t i = 0; i < ports.size(); ++i) {
    summary.served.push_back(sh.served[i].load());
    line += fmt::format(" w{}={}", i, summary.served.back());
  }
  put(io.out, line + "\n");
  summary.late_replies = sh.late.load();
  summary.messages = sh.messages.load();
  summary.worker_failures = sh.failures.load();
  if (summary.late_replies > 0)
    put(io.out, fmt::format("{} reply/replies arrived after the driver had already failed open\n",
                            summary.late_replies));
  if (summary.worker_failures > 0)
    put(io.out, fmt::format("{} request(s) failed inside a worker and were answered allow\n",
                            summary.worker_failures));
  {
    std::lock_guard<std::mutex> lock(sh.stats.mutex);
    print_worker_stats(sh.stats, io.out);
  }
  // Workers that ended normally have closed their port already, so close_port has to accept a
  // closed one.
  for (auto& p : ports) fp::close_port(p);
  return summary;
}

}  // namespace vl::svc
