/*
 * Decides for one scan request whether a file may pass. decide_verdict opens the file, reads and
 * hashes it once, and then asks the respawn set, the block lists, the allow lists, the signature,
 * the size limit and the model in that order; the first step with an answer ends the request.
 * Worker and period counters are shared between threads, each behind its own mutex, and the two
 * locks are never held together. The handlers at the end wrap the verdict and the journal as
 * callbacks for the scan server.
 */
#include "vlsvc/verdict/verdict.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "engine/pe/feature_vector.h"
#include "common/hex.h"
#include "common/numfmt.h"
#include "common/open_file.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vl::svc {
namespace {

// Writes the whole line in one call, so lines of several workers do not mix, and flushes so that
// it is visible at once.
void put(std::FILE* f, const std::string& s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

// A clock that does not go backwards; only the difference between two readings has a meaning.
std::uint64_t steady_us() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                           std::chrono::steady_clock::now().time_since_epoch())
                           .count());
}

std::string ms_text(std::uint64_t us) { return vl::plain_number(double(us) / 1000.0); }

// The file read once: its hash, and its bytes while they fit the limit.
struct ReadFile {
  std::string sha256;
  std::uint64_t size = 0;  // the number of bytes hashed
  // Empty once too_large is set, so the two must be read together.
  std::vector<std::uint8_t> held;
  bool too_large = false;
};

// Reads in 1 MiB chunks up to the size the file had when it was opened, so a file that keeps
// growing cannot hold the worker; a file that shrinks ends where it ends. Every chunk is hashed;
// the bytes are held while the total stays within `limit`.
vl::Result<ReadFile> read_scan_file(vl::OpenFile& file, std::uint64_t limit) {
  ReadFile r;
  const std::uint64_t expected = file.size_at_open();
  // Reserves at most 1 GiB up front, whatever the file size and the limit say. It is only a first
  // guess: the vector still grows if more bytes are held.
  r.held.reserve(std::size_t(std::min<std::uint64_t>({expected, limit, std::uint64_t(1) << 30})));
  std::vector<std::uint8_t> chunk(kScanChunkBytes);
  vl::Sha256 hasher;
  std::uint64_t total = 0;
  while (total < expected) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(kScanChunkBytes, expected - total));
    auto n = file.read(std::span<std::uint8_t>(chunk.data(), want));
    if (!n) return vl::err(n.error());
    // The file became shorter than it was when opened. The hash then covers the bytes that were
    // there.
    if (*n == 0) break;
    hasher.update(std::span<const std::uint8_t>(chunk.data(), *n));
    total += *n;
    if (!r.too_large) {
      if (total <= limit) {
        r.held.insert(r.held.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(*n));
      } else {
        // Only the holding stops here. Hashing goes on to the end, because the lists and the trust
        // cache need the hash of a large file too.
        r.too_large = true;
        // Swapping with an empty vector gives the memory back, which clear() would not do.
        std::vector<std::uint8_t>().swap(r.held);
      }
    }
  }
  r.sha256 = vl::hex_lower(hasher.finish());
  r.size = total;
  return r;
}

bool listed(const std::set<std::string>& own, const std::shared_ptr<vl::definitions::LiveDefinitions>& defs,
            const std::string& sha, bool block) {
  // The options' own list comes first; the definitions are optional and count only when present.
  if (own.count(sha)) return true;
  if (!defs) return false;
  return block ? defs->blocks(sha) : defs->allows(sha);
}

// Holds references only, so it must not outlive the decide_verdict call that builds it.
struct Request {
  const VerdictContext& ctx;
  const ScanOptions& o;
  const fp::ScanRequest& req;
  const RequestFile& file;
  WorkerEnv& env;
  std::uint64_t now() const { return ctx.now_us ? ctx.now_us() : steady_us(); }
  void out(const std::string& line) const { put(env.io.out, line); }
  void queue(std::string_view reason, double score, const std::string& sha) const {
    if (ctx.sink) ctx.sink->note_verdict_event(file.text, req.requester_pid, reason, score, sha);
  }
};

// Deciding steps 1 and 2: the respawn-deny set and the block lists.
Decision list_block(const Request& r, const std::string& sha, bool respawn) {
  {
    // Counted as would_block in both modes, whether or not the file is let through.
    std::lock_guard<std::mutex> lock(r.env.stats.mutex);
    r.env.stats.would_block += 1;
  }
  if (r.ctx.period) {
    reports::PeriodScanStats& p = *r.ctx.period;
    std::lock_guard<std::mutex> lock(p.mutex);
    p.counts.examined += 1;
    p.counts.would_block += 1;
    reports::note_scan_entry(p, reports::ScanEntry{r.file.text, sha, std::nullopt,
                                 respawn ? "respawn-blocked" : "block-hash-listed", r.req.size, 1.0});
  }
  // Shadow mode does not apply to respawn blocks: those are enforced even there.
  bool let_through = !respawn && r.o.shadow;
  r.out(fmt::format("  {} ({}) {}\n", let_through ? "WOULD-BLOCK" : "BLOCK",
                    respawn ? "respawn denied -- killed ransomware image" : "hash listed", r.file.text));
  r.queue(response::kReasonHashListed, 1.0, sha);
  // The scaled score stays at its maximum even when the verdict is turned into allow.
  return {let_through ? fp::PortVerdict::Allow : fp::PortVerdict::Block, kScoreScaledMax};
}

// Deciding step 4: true when the file is trusted (and the verdict is then allow). A fresh
// outcome is remembered only when the file was not written between the hash and the end of the
// check: otherwise the check may have judged other bytes than those hashed (a writer swapping
// signed bytes in for the check would get the hash of its own bytes remembered as trusted), and
// the outcome serves this request alone.
bool trusted_by_signature(const Request& r, vl::OpenFile& handle, const vl::ContentWatch& watch,
                          const ReadFile& read) {
  const std::string& sha = read.sha256;
  // Measured around the cache lookup too, so a hit also adds its time to trust_us_total.
  const std::uint64_t start = r.now();
  std::optional<bool> cached = r.ctx.trust_cache ? r.ctx.trust_cache->lookup(sha) : std::nullopt;
  std::optional<vl::trust::TrustResult> fresh;
  bool trusted;
  if (cached) {
    trusted = *cached;
  } else {
    // Hashing has moved the read position to the end; the check has to start at the first byte.
    handle.rewind();
    // The path is present here, because decide_verdict returns early when there is none.
    std::string open_text = vl::path_text(*r.file.open_path);
    fresh = r.ctx.verifier ? r.ctx.verifier->verify_file(open_text, handle.native())
                           : vl::trust::verify_file(open_text, handle.native());
    trusted = fresh->status == vl::trust::TrustStatus::Valid;
    // Any status other than Valid is stored as false, so the next request for these bytes goes
    // straight on to the later steps.
    if (r.ctx.trust_cache && watch.unchanged(handle, read.size)) r.ctx.trust_cache->store(sha, trusted);
  }
  const std::uint64_t end = r.now();
  // The values are unsigned, so a clock that went back would otherwise give a huge duration.
  const std::uint64_t us = end >= start ? end - start : 0;
  {
    std::lock_guard<std::mutex> lock(r.env.stats.mutex);
    r.env.stats.trust_us_total += us;
    if (trusted) {
      r.env.stats.trusted += 1;
      if (cached) r.env.stats.trusted_from_cache += 1;
    } else {
      r.env.stats.fell_through += 1;
    }
  }
  // An untrusted file is not counted as examined here; a later step may do so, and counting in
  // both places would count it twice.
  if (!trusted) return false;
  if (r.ctx.period) {
    std::lock_guard<std::mutex> lock(r.ctx.period->mutex);
    r.ctx.period->counts.examined += 1;
    r.ctx.period->counts.trusted_by_signature += 1;
  }
  if (r.o.verbose) {
    std::string source = cached ? "cached" : fresh->source.value_or("cached");
    std::string signer = (!cached && fresh->signer) ? *fresh->signer : "cached";
    bool unchecked = !cached && fresh->revocation_unchecked;
    r.out(fmt::format("  [w{}] allow (trusted: {}, '{}'{}) ({} ms) {}\n", r.env.index, source, signer,
                      unchecked ? " [revocation unchecked offline]" : "", ms_text(us), r.file.text));
  }
  return true;
}

// Deciding step 8.
Decision score_file(const Request& r, const vl::model::LgbmModel& model, const std::vector<std::uint8_t>& held,
                    const std::string& sha) {
  const std::uint64_t start = r.now();
  double s;
  {
    auto features = vl::pe::extract_features(std::span<const std::uint8_t>(held.data(), held.size()));
    // Indexes beyond the feature vector are skipped, so a mask may name features that this vector
    // does not have.
    for (std::uint64_t i : r.o.mask)
      if (i < features.size()) features[std::size_t(i)] = 0.0f;
    s = vl::model::lgbm_predict(model, features);
  }
  const std::uint64_t end = r.now();
  const std::uint64_t us = end >= start ? end - start : 0;
  const std::uint64_t scaled = scale_score(s);
  const fp::PortVerdict v = model_verdict(s, r.o.t_block, r.o.t_allow);

  if (v == fp::PortVerdict::Allow) {
    if (r.o.verbose)
      r.out(fmt::format("  [w{}] allow score={} ({} ms) {}\n", r.env.index, score_text(s), ms_text(us),
                        r.file.text));
  } else {
    const char* word = v == fp::PortVerdict::Block ? (r.o.shadow ? "WOULD-BLOCK" : "BLOCK")
                                                   : (r.o.shadow ? "WOULD-ARBITRATE" : "ARBITRATE");
    r.out(fmt::format("  [w{}] {} score={} ({} ms) {}\n", r.env.index, word, score_text(s), ms_text(us),
                      r.file.text));
  }
  {
    ScanWorkerStats& w = r.env.stats;
    std::lock_guard<std::mutex> lock(w.mutex);
    w.scored += 1;
    w.score_us_total += us;
    w.score_us_max = std::max<u128>(w.score_us_max, us);
    // Adds the held bytes, which are the complete file here, since files that are too large never
    // get this far.
    w.bytes_read += held.size();
    if (v == fp::PortVerdict::Block) w.would_block += 1;
    if (v == fp::PortVerdict::Arbitrate) w.would_arbitrate += 1;
  }
  if (r.ctx.period) {
    reports::PeriodScanStats& p = *r.ctx.period;
    std::lock_guard<std::mutex> lock(p.mutex);
    p.counts.examined += 1;
    p.counts.scored_by_model += 1;
    if (v == fp::PortVerdict::Block) {
      p.counts.would_block += 1;
      reports::note_scan_entry(p, reports::ScanEntry{r.file.text, sha, std::nullopt, "block", r.req.size, s});
    } else if (v == fp::PortVerdict::Arbitrate) {
      p.counts.would_arbitrate += 1;
      reports::note_scan_entry(p, reports::ScanEntry{r.file.text, sha, std::nullopt, "arbitrate", r.req.size, s});
    }
  }
  // Both locks have been released by now, so the sink never runs while a counter mutex is held.
  if (v == fp::PortVerdict::Block) r.queue(response::kReasonBlock, s, sha);
  if (v == fp::PortVerdict::Arbitrate) r.queue(response::kReasonArbitrate, s, sha);
  // Shadow mode turns every verdict into allow but still reports the real scaled score.
  return {r.o.shadow ? fp::PortVerdict::Allow : v, scaled};
}

}  // namespace

std::uint64_t scale_score(double s) {
  // NaN and negative scores must leave here, because converting them to an unsigned integer is
  // undefined.
  if (std::isnan(s) || s <= 0.0) return 0;
  double x = s * 4294967295.0;
  // The same holds for values from 2^64 on, so they are capped. Below that the fraction is cut
  // off: 0.5 gives 2147483647.
  if (!(x < 18446744073709551616.0)) return kScoreScaledMax;  // 2^64 and beyond, infinity
  return std::uint64_t(x);
}

fp::PortVerdict model_verdict(double s, double t_block, double t_allow) {
  // Both limits are inclusive and block is tested first, so it wins when the limits are equal. NaN
  // fails both tests and ends as Arbitrate.
  if (s >= t_block) return fp::PortVerdict::Block;
  if (s <= t_allow) return fp::PortVerdict::Allow;
  return fp::PortVerdict::Arbitrate;
}

std::string score_text(double s) {
  if (std::isnan(s)) return "NaN";
  if (std::isinf(s)) return s < 0 ? "-inf" : "inf";
  return fmt::format("{:.9f}", s);
}

Decision decide_verdict(const VerdictContext& ctx, const fp::ScanRequest& request, const RequestFile& file,
                        WorkerEnv& env) {
  // Static, because `o` and the Request refer to it when the context has no options.
  static const ScanOptions kDefaults{};
  const ScanOptions& o = ctx.options ? *ctx.options : kDefaults;
  Request r{ctx, o, request, file, env};

  // Returns the default decision, allow with score 0, and touches no counter.
  auto unreadable = [&](const std::string& why) {
    if (o.verbose) r.out(fmt::format("  ALLOW (unreadable: {}) {}\n", why, file.text));
    return Decision{};
  };
  if (!file.open_path) return unreadable("the name is not valid text");
  auto opened = vl::OpenFile::open(*file.open_path);
  if (!opened) return unreadable(opened.error());
  vl::OpenFile& handle = *opened;
  // Must be made before the first read, so that a write during hashing is noticed as well.
  const vl::ContentWatch watch(handle, ctx.file_clock_ns ? ctx.file_clock_ns() : vl::file_clock_ns());
  auto read = read_scan_file(handle, o.max_scan_bytes);
  if (!read) return unreadable(read.error());
  const std::string& sha = read->sha256;

  const bool armed = ctx.armed && ctx.armed->load(std::memory_order_relaxed);
  if (armed && o.respawn_set && o.respawn_set->contains(sha)) return list_block(r, sha, true);
  if (listed(o.block_hashes, o.definitions, sha, true)) return list_block(r, sha, false);
  if (listed(o.allow_hashes, o.definitions, sha, false)) {
    if (o.verbose) r.out(fmt::format("  [w{}] allow (allowlisted) {}\n", env.index, file.text));
    return {};
  }
  if (!o.model_only && trusted_by_signature(r, handle, watch, *read)) return {};
  // Placed after the lists and the signature, which need only the hash or the open file and can
  // therefore still decide large files.
  if (read->too_large) {
    {
      std::lock_guard<std::mutex> lock(env.stats.mutex);
      env.stats.too_large += 1;
    }
    if (ctx.period) {
      std::lock_guard<std::mutex> lock(ctx.period->mutex);
      ctx.period->counts.examined += 1;
      ctx.period->counts.too_large += 1;
    }
    // Printed without verbose too, and shows the size from the request, not the number of bytes
    // read.
    r.out(fmt::format("  allow (hash-checked only, {} MB too large to analyse) [{}] {}\n",
                      vl::plain_number(double(request.size) / 1048576.0), sha.substr(0, 16), file.text));
    return {};
  }
  if (!o.model) {
    if (o.verbose)
      r.out(fmt::format("  allow [{}] id={:#x} size={} {}\n", sha.substr(0, 16), request.file_id, request.size,
                        file.text));
    return {};
  }
  const auto& held = read->held;
  // The length test must come first, since shorter content has no second byte to look at.
  if (held.size() < 2 || held[0] != 'M' || held[1] != 'Z') {
    if (o.verbose) r.out(fmt::format("  allow (not PE) {}\n", file.text));
    return {};
  }
  return score_file(r, *o.model, held, sha);
}

ScanHandlers verdict_handlers(VerdictContext ctx) {
  // The context is moved into one constant object, which all copies of the handler share and keep
  // alive.
  auto shared = std::make_shared<const VerdictContext>(std::move(ctx));
  ScanHandlers h;
  h.decide = [shared](const fp::ScanRequest& req, const RequestFile& file, WorkerEnv& env) {
    return decide_verdict(*shared, req, file, env);
  };
  h.journal = shared->journal ? journal_handler(shared->journal) : no_journal;
  return h;
}

std::function<std::string(const fp::ScanRequest&, const RequestFile&, WorkerEnv&)> journal_handler(
    std::shared_ptr<response::JournalState> journal) {
  // Captures the shared pointer by value, so the journal state lives at least as long as the
  // handler.
  return [journal](const fp::ScanRequest& req, const RequestFile& file, WorkerEnv& env) -> std::string {
    if (!file.open_path) return response::journal_outcome_word(response::JournalOutcome::Fail);
    // Filled by journal_original and then copied into the late-reply callback, which may run after
    // this function has returned.
    response::JournalCopy copy;
    auto outcome = response::journal_original(*journal, req.requester_pid, *file.open_path, file.text,
                                              req.file_id, req.volume, req.size, &copy);
    // A reply that comes too late means the write went through while the copy was taken.
    if (outcome == response::JournalOutcome::Journaled)
      env.on_late_reply = [journal, copy] { response::journal_mark_unheld(*journal, copy); };
    return response::journal_outcome_word(outcome);
  };
}

}  // namespace vl::svc
