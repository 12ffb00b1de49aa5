#pragma once
// The scan server: obtains the scan connections, runs one worker per connection that receives
// the driver's messages, hands each to the journal or the verdict, and replies; keeps and prints
// the workers' statistics.
//
// The verdict and the journal are passed in (ScanHandlers), so the service's real verdict and
// its long-lived journal plug in without changes here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "port/open_path.h"
#include "port/port.h"

namespace vl::svc {

namespace fp = vl::port;
using u128 = unsigned __int128;

// Statistics of the scan workers of one serve_filter_port call; the verdict fills them.
struct ScanWorkerStats {
  std::mutex mutex;
  std::uint64_t scored = 0;
  u128 score_us_total = 0;
  u128 score_us_max = 0;
  u128 bytes_read = 0;
  std::uint64_t would_block = 0;
  std::uint64_t would_arbitrate = 0;
  std::uint64_t too_large = 0;
  std::uint64_t trusted = 0;
  std::uint64_t trusted_from_cache = 0;
  std::uint64_t fell_through = 0;
  u128 trust_us_total = 0;
};

// The lines of the statistics (nothing when nothing was scored). Call with the mutex held.
std::string worker_stats_text(const ScanWorkerStats& s);
void print_worker_stats(const ScanWorkerStats& s, std::FILE* out);
// "  [kernel cache: ...]" line printed after the statistics.
std::string kernel_cache_line(const fp::KernelCacheStats& k);

// Where the scan server prints. Every line is written whole with one call.
struct ServeIo {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

// The file a request names: its text for messages, and the path to open it by (empty when the
// name does not name a file exactly; see request_open_path).
struct RequestFile {
  std::string text;
  std::optional<std::filesystem::path> open_path;
};

// What one worker hands to the verdict and the journal.
struct WorkerEnv {
  std::size_t index = 0;
  ScanWorkerStats& stats;
  const ServeIo& io;
  bool verbose = false;
  // Set by a handler whose work counts on the driver still holding the operation (the journal's
  // copy): called when the driver no longer waited for the reply, so that the operation had
  // gone through before the work was done. Cleared before every request.
  std::function<void()> on_late_reply = nullptr;
};

struct Decision {
  fp::PortVerdict verdict = fp::PortVerdict::Allow;
  std::uint64_t score_scaled = 0;
};

struct ScanHandlers {
  // The verdict for a scan request (kind other than 1).
  std::function<Decision(const fp::ScanRequest&, const RequestFile&, WorkerEnv&)> decide;
  // Saves the original before a suspect writes (kind 1); returns the outcome word
  // ("journaled", "journal-skip" or "journal-FAIL"). The caller owns the journal's state, so it
  // outlives reconnections.
  std::function<std::string(const fp::ScanRequest&, const RequestFile&, WorkerEnv&)> journal;
};

// Until the service's verdict and journal are built in: allow with score 0, and no journal.
Decision allow_verdict(const fp::ScanRequest&, const RequestFile&, WorkerEnv&);
std::string no_journal(const fp::ScanRequest&, const RequestFile&, WorkerEnv&);
ScanHandlers allow_handlers();

// The part of the protection options that the scan server reads.
struct ServeOptions {
  std::uint64_t workers = 4;  // 1 to 8
  bool verbose = false;
};

// ---- connecting ------------------------------------------------------------------------------
struct ConnectDeps {
  std::function<vl::Result<fp::Port, fp::PortError>()> connect = fp::connect_scan_port;
  std::function<vl::Result<std::string>(const std::string&)> load_driver = fp::load_filter_driver;
  std::function<void(std::chrono::seconds)> sleep;  // empty: the thread sleeps
  // Asked before each wait of the retries; true ends the wait without a connection (tests).
  std::function<bool()> cancelled;
  ServeIo io;
};

// The first scan connection. Without retry_forever: one attempt, the cause printed on failure.
// With it: asks for the driver load and retries every 5 s until a connection is made.
std::optional<fp::Port> connect_filter_port(bool retry_forever, const ConnectDeps& deps = {});

// Whether the loaded driver speaks this protocol: a refused QueryStats on a control connection
// fails it; a control connection that cannot be opened lets it pass.
bool driver_handshake(const ServeIo& io = {});

// ---- serving ---------------------------------------------------------------------------------
struct ServeSummary {
  std::vector<std::uint64_t> served;  // per connection
  std::uint64_t late_replies = 0;
  std::uint64_t messages = 0;
  std::uint64_t worker_failures = 0;  // requests answered allow after an unexpected failure
};

// Serves until every worker has ended; takes the first connection and closes every connection
// before returning.
ServeSummary serve_filter_port(const ServeOptions& options, const ScanHandlers& handlers,
                               fp::Port first, const ServeIo& io = {});

}  // namespace vl::svc
