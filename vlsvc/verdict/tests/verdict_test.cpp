// The per-request verdict: order of checks, log lines, counters and queued verdicts.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "engine/pe/feature_vector.h"
#include "vlsvc/verdict/verdict.h"
#include "common/hex.h"
#include "common/open_file.h"
#include "common/sha256.h"
#include "common/testing/test_model_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"

using namespace vl::svc;
using namespace vl::reports;
using namespace vl::response;
namespace fp = vl::port;

namespace {

using vl::testing::model_text;

// Every call parses the model text again and returns a separate object, so no two rigs share a
// model.
std::shared_ptr<const vl::model::LgbmModel> tiny_model() {
  auto m = vl::model::lgbm_parse(model_text());
  EXPECT_TRUE(m.ok());
  return std::make_shared<const vl::model::LgbmModel>(std::move(*m));
}

// "MZ" then zero bytes: byte 0x00 dominates, feature 0 is high, the score is sigmoid(2).
std::string mz_zeros(std::size_t n = 4096) { return "MZ" + std::string(n - 2, '\0'); }
// "MZ" then 0xFF bytes: feature 0 is near 0, the score is sigmoid(-2).
std::string mz_ones(std::size_t n = 4096) { return "MZ" + std::string(n - 2, '\xff'); }
// Gives the same lower-case hex form that read_scan_file produces, so the result can be put
// straight into the block and allow lists or looked up in the trust cache.
std::string hash_of(const std::string& bytes) { return vl::hex_lower(vl::sha256(bytes)); }

// A clock long after every file's last change: the files' stamps count as settled.
std::int64_t long_after() { return std::numeric_limits<std::int64_t>::max(); }

// Follows the same two steps as score_file, feature extraction and then prediction, but without a
// mask. The tests can therefore compare against a computed score instead of a copied constant.
double model_score(const std::string& bytes) {
  auto f = vl::pe::extract_features(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return vl::model::lgbm_predict(*tiny_model(), f);
}

// One call of the verdict sink. The strings are owned copies, because the callback receives string
// views and the tests look at the events after the call has returned.
struct Event {
  std::string path;
  std::uint32_t pid;
  std::string reason;
  double score;
  std::string sha256;
};

// Output through a real FILE* into a file of the test's folder, read back whole.
class OutFile {
 public:
  // Mode "w+b" empties the file and keeps line ends as written, so the text can be compared byte
  // for byte.
  explicit OutFile(const std::filesystem::path& p) : path_(p), f_(std::fopen(vl::path_text(p).c_str(), "w+b")) {}
  ~OutFile() { std::fclose(f_); }
  std::FILE* file() const { return f_; }
  // Returns everything written since the file was opened, not just what is new since the last
  // call. A test that calls it twice sees the earlier lines again.
  std::string text() {
    // The file is read back through a second stream, which cannot see bytes still waiting in the
    // buffer of f_.
    std::fflush(f_);
    std::ifstream in(path_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
  std::FILE* f_;
};

// One verdict set-up: options, the shared records, a fake signature check, a clock that moves
// 1500 microseconds per reading, and the recorded queued verdicts.
class Rig {
 public:
  // Declared before `out`, which opens a file inside this folder. Members are destroyed in reverse
  // order, so that file is closed before the folder object goes away.
  vl::testing::TempDir dir{"vl-verdict"};
  ScanOptions options;
  std::shared_ptr<vl::trust::TrustCache> cache = std::make_shared<vl::trust::TrustCache>();
  std::shared_ptr<PeriodScanStats> period = std::make_shared<PeriodScanStats>();
  // Starts disarmed: a hash in the respawn set blocks nothing until a test stores true here.
  std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
  // The fallback answer is "not signed", so a file passes on to the later steps unless a test sets
  // another answer.
  std::shared_ptr<vl::trust::FakeTrustVerifier> verifier = std::make_shared<vl::trust::FakeTrustVerifier>(vl::trust::trust_not_signed());
  ScanWorkerStats stats;
  OutFile out{dir.path() / "out.txt"};
  // Both streams go to the same file, so a test sees a line whichever of the two it was written
  // to.
  ServeIo io{out.file(), out.file()};
  std::mutex events_mutex;
  std::vector<Event> events;
  // Each reading returns the old value and adds 1500. With one thread, the two readings around a
  // step differ by 1500 microseconds, which the lines show as "1.5 ms".
  std::atomic<std::uint64_t> clock{0};

  Rig() {
    options.definitions = std::make_shared<vl::definitions::LiveDefinitions>();
    options.respawn_set = std::make_shared<RespawnSet>();
    // The two sample files land on either side of these limits: sigmoid(2) is about 0.881, above
    // 0.85, and sigmoid(-2) is about 0.119, below 0.15.
    options.t_block = 0.85;
    options.t_allow = 0.15;
  }

  VerdictContext context() {
    VerdictContext c;
    // The options are copied here, so later changes to `options` reach only contexts made
    // afterwards. The cache, period, armed flag and verifier are shared pointers, so all contexts
    // of one rig work on the same ones.
    c.options = std::make_shared<const ScanOptions>(options);
    c.trust_cache = cache;
    c.period = period;
    c.armed = armed;
    c.verifier = verifier;
    // The callback and the clock below hold `this`, so a context must not be used after its rig is
    // gone.
    c.sink = std::make_shared<CallbackVerdictSink>(
        [this](std::string_view p, std::uint32_t pid, std::string_view r, double s, std::string_view h) {
          // Several workers may report at once, and push_back on a shared vector needs the lock.
          // The tests read `events` without it, which holds only while no worker is running.
          std::lock_guard<std::mutex> lock(events_mutex);
          events.push_back({std::string(p), pid, std::string(r), s, std::string(h)});
        });
    c.now_us = [this] { return clock.fetch_add(1500); };
    c.file_clock_ns = long_after;
    return c;
  }

  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto p = dir.path() / name;
    // Opening the stream cuts an existing file to zero length, so writing the same name again
    // replaces the content. The temporary stream is closed at the end of this statement, before
    // any verdict opens the file.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // The verdict for the file at `p` as worker 2 sees it, the request's size `size`.
  Decision decide(const std::filesystem::path& p, std::uint64_t size, std::optional<VerdictContext> ctx = {}) {
    fp::ScanRequest req;
    req.requester_pid = 4242;
    req.file_id = 0x1f;
    // This is the size the request claims. decide_verdict copies it into log lines and entries,
    // while the amount read depends on the file itself, so a test may pass a different number.
    req.size = size;
    RequestFile file{vl::path_text(p), p};
    WorkerEnv env{2, stats, io, options.verbose};
    // Without a given context a new one is built from the options as they are now. Counters and
    // cache still carry on, since they belong to the rig.
    return decide_verdict(ctx ? *ctx : context(), req, file, env);
  }
  Decision decide_bytes(const std::string& name, const std::string& bytes) {
    return decide(write(name, bytes), bytes.size());
  }
};

}  // namespace

// ---- scaling and thresholds ---------------------------------------------------------------------

TEST(Verdict, ScoreScaling) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The factor is 4294967295 and the fraction is cut off: 0.5 gives 2147483647.5 and so
  // 2147483647. For 4294967297 the exact product is 2^64 - 1, which as a double rounds up to 2^64
  // and is capped; 4294967296 gives 2^64 - 2^32, which still fits.
  struct Case {
    double s;
    std::uint64_t scaled;
  } cases[] = {
      {1.0, 4294967295u},
      {0.5, 2147483647u},
      {0.0, 0},
      {-0.25, 0},
      {-std::numeric_limits<double>::infinity(), 0},
      {std::nan(""), 0},
      {4294967297.0, max},  // past 2^64 once scaled
      {1e300, max},
      {std::numeric_limits<double>::infinity(), max},
      {4294967296.0, 18446744069414584320u},  // just below 2^64
  };
  for (const auto& c : cases) EXPECT_EQ(scale_score(c.s), c.scaled) << c.s;
}

TEST(Verdict, ScoreAgainstThresholds) {
  using V = fp::PortVerdict;
  EXPECT_EQ(model_verdict(0.85, 0.85, 0.15), V::Block);  // exactly t_block
  EXPECT_EQ(model_verdict(0.15, 0.85, 0.15), V::Allow);  // exactly t_allow
  EXPECT_EQ(model_verdict(0.5, 0.85, 0.15), V::Arbitrate);
  // NaN fails both comparisons, so neither limit applies and the middle verdict is left.
  EXPECT_EQ(model_verdict(std::nan(""), 0.85, 0.15), V::Arbitrate);
  EXPECT_EQ(model_verdict(0.5, 0.5, 0.5), V::Block);  // block is tested first
  EXPECT_EQ(score_text(std::nan("")), "NaN");
  EXPECT_EQ(score_text(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(score_text(0.5), "0.500000000");
}

// ---- the order of checks ------------------------------------------------------------------------

TEST(Verdict, CheckOrder) {
  const std::string pe_block = mz_zeros(), pe_allow = mz_ones(), text = "hello, world";
  const double s_block = model_score(pe_block), s_allow = model_score(pe_allow);
  // Pins the test model itself. The cases below rely on this score lying between 0.85 and 0.9, and
  // most of their expected values come from model_score, which would move along with a changed
  // model.
  ASSERT_NEAR(s_block, 0.8807970779778823, 1e-12);
  const std::uint64_t max = kScoreScaledMax;
  using V = fp::PortVerdict;

  struct Case {
    const char* name;
    std::string bytes;
    // Runs on a new rig before the file is written, and receives the hash of the case's bytes
    // because the lists are keyed by it.
    std::function<void(Rig&, const std::string& sha)> setup;
    V verdict;
    std::uint64_t scaled;
    // Cases that build this text with fmt::format write {{path}}, which leaves a literal {path}
    // for the fill step in the loop.
    std::string line;  // with {path}, {h16} and {size} filled in
    std::string queued;  // reason tag, empty when nothing is queued
    std::string entry;   // the ScanEntry's verdict, empty when none is kept
  };
  // Only adds the hash. The cases that expect a block arm the rig as well, and the case using this
  // helper alone shows that a disarmed set is ignored.
  auto respawn = [](Rig& r, const std::string& sha) { r.options.respawn_set->insert(sha); };
  // The last argument marks revocation as unchecked, which adds the bracketed note to the trusted
  // line.
  auto signed_ok = [](Rig& r, const std::string&) {
    r.verifier->set_fallback(vl::trust::trust_valid("embedded", "Acme Ltd", true));
  };
  auto with_model = [](Rig& r, const std::string&) { r.options.model = tiny_model(); };
  const Case cases[] = {
      {"respawn armed", pe_allow,
       [&](Rig& r, const std::string& sha) {
         respawn(r, sha);
         r.armed->store(true);
         // The hash is allowed as well, so the case fails if the allow list is asked before the
         // respawn set.
         r.options.allow_hashes.insert(sha);
       },
       V::Block, max, "  BLOCK (respawn denied -- killed ransomware image) {path}\n", "block-hash-listed",
       "respawn-blocked"},
      {"respawn armed in shadow mode", pe_allow,
       [&](Rig& r, const std::string& sha) {
         respawn(r, sha);
         r.armed->store(true);
         // Shadow mode lets listed hashes and model blocks through, but a respawn block stays a
         // real block, in the verdict as well as in the line.
         r.options.shadow = true;
       },
       V::Block, max, "  BLOCK (respawn denied -- killed ransomware image) {path}\n", "block-hash-listed",
       "respawn-blocked"},
      {"respawn set while disarmed", pe_allow, respawn, V::Allow, 0, "  allow [{h16}] id=0x1f size={size} {path}\n",
       "", ""},
      {"block hash before allow hash", pe_allow,
       [](Rig& r, const std::string& sha) {
         // The hash stands in both lists; the block list has to win.
         r.options.block_hashes.insert(sha);
         r.options.allow_hashes.insert(sha);
       },
       V::Block, max, "  BLOCK (hash listed) {path}\n", "block-hash-listed", "block-hash-listed"},
      {"definitions block before options allow", pe_allow,
       [](Rig& r, const std::string& sha) {
         // The second argument is the allow set and the third the block set. A block that comes
         // from the definitions must beat an allow that comes from the options.
         r.options.definitions = std::make_shared<vl::definitions::LiveDefinitions>(
             7, vl::definitions::HashSet{}, vl::definitions::HashSet{sha});
         r.options.allow_hashes.insert(sha);
       },
       V::Block, max, "  BLOCK (hash listed) {path}\n", "block-hash-listed", "block-hash-listed"},
      {"hash listed in shadow mode", pe_allow,
       [](Rig& r, const std::string& sha) {
         r.options.block_hashes.insert(sha);
         // Shadow mode changes the verdict and the word in the line. The full score, the queued
         // event and the kept entry stay as for a real block.
         r.options.shadow = true;
       },
       V::Allow, max, "  WOULD-BLOCK (hash listed) {path}\n", "block-hash-listed", "block-hash-listed"},
      {"options allow before signature and model", pe_block,
       [&](Rig& r, const std::string& sha) {
         // The file is also signed and would be blocked by the model. The "allowlisted" line shows
         // that the list answered before either was asked.
         r.options.allow_hashes.insert(sha);
         signed_ok(r, sha);
         with_model(r, sha);
       },
       V::Allow, 0, "  [w2] allow (allowlisted) {path}\n", "", ""},
      {"definitions allow", pe_block,
       [&](Rig& r, const std::string& sha) {
         r.options.definitions = std::make_shared<vl::definitions::LiveDefinitions>(
             7, vl::definitions::HashSet{sha}, vl::definitions::HashSet{});
         with_model(r, sha);
       },
       V::Allow, 0, "  [w2] allow (allowlisted) {path}\n", "", ""},
      {"signature before size and model", pe_block,
       [&](Rig& r, const std::string& sha) {
         signed_ok(r, sha);
         with_model(r, sha);
         // The 4096-byte file is far over this limit, yet the signature answers first and no
         // too-large line appears.
         r.options.max_scan_bytes = 10;
       },
       V::Allow, 0,
       "  [w2] allow (trusted: embedded, 'Acme Ltd' [revocation unchecked offline]) (1.5 ms) {path}\n", "", ""},
      {"model-only scores a signed file", pe_block,
       [&](Rig& r, const std::string& sha) {
         signed_ok(r, sha);
         with_model(r, sha);
         // The signature would be accepted here, so a Block shows that the check was left out and
         // the model decided.
         r.options.model_only = true;
       },
       V::Block, scale_score(s_block), fmt::format("  [w2] BLOCK score={:.9f} (1.5 ms) {{path}}\n", s_block),
       "block", "block"},
      {"too large", pe_block,
       [&](Rig& r, const std::string& sha) {
         with_model(r, sha);
         // One byte less than the file. The line then shows 4096 / 1048576 = 0.00390625 MB.
         r.options.max_scan_bytes = 4095;
       },
       V::Allow, 0, "  allow (hash-checked only, 0.00390625 MB too large to analyse) [{h16}] {path}\n", "", ""},
      {"exactly the size limit", pe_block,
       [&](Rig& r, const std::string& sha) {
         with_model(r, sha);
         // The limit is inclusive: a file of exactly this many bytes is still held and scored.
         r.options.max_scan_bytes = 4096;
       },
       V::Block, scale_score(s_block), fmt::format("  [w2] BLOCK score={:.9f} (1.5 ms) {{path}}\n", s_block),
       "block", "block"},
      {"no model", pe_block, [](Rig&, const std::string&) {}, V::Allow, 0,
       "  allow [{h16}] id=0x1f size={size} {path}\n", "", ""},
      {"not a PE", text, with_model, V::Allow, 0, "  allow (not PE) {path}\n", "", ""},
      {"one byte", "M", with_model, V::Allow, 0, "  allow (not PE) {path}\n", "", ""},
      {"model block", pe_block, with_model, V::Block, scale_score(s_block),
       fmt::format("  [w2] BLOCK score={:.9f} (1.5 ms) {{path}}\n", s_block), "block", "block"},
      {"model block in shadow mode", pe_block,
       [&](Rig& r, const std::string& sha) {
         with_model(r, sha);
         r.options.shadow = true;
       },
       V::Allow, scale_score(s_block), fmt::format("  [w2] WOULD-BLOCK score={:.9f} (1.5 ms) {{path}}\n", s_block),
       "block", "block"},
      {"model arbitrate", pe_block,
       [&](Rig& r, const std::string& sha) {
         with_model(r, sha);
         // Raises the block limit above the score: 0.881 is below 0.9 and above 0.15, so neither
         // limit is met.
         r.options.t_block = 0.9;
       },
       V::Arbitrate, scale_score(s_block),
       fmt::format("  [w2] ARBITRATE score={:.9f} (1.5 ms) {{path}}\n", s_block), "arbitrate", "arbitrate"},
      {"model arbitrate in shadow mode", pe_block,
       [&](Rig& r, const std::string& sha) {
         with_model(r, sha);
         r.options.t_block = 0.9;
         // An arbitrate verdict is also turned into allow in shadow mode, while the event and the
         // entry keep "arbitrate".
         r.options.shadow = true;
       },
       V::Allow, scale_score(s_block),
       fmt::format("  [w2] WOULD-ARBITRATE score={:.9f} (1.5 ms) {{path}}\n", s_block), "arbitrate", "arbitrate"},
      {"model allow", pe_allow, with_model, V::Allow, scale_score(s_allow),
       fmt::format("  [w2] allow score={:.9f} (1.5 ms) {{path}}\n", s_allow), "", ""},
      {"mask clears the deciding feature", pe_block,
       [&](Rig& r, const std::string& sha) {
         with_model(r, sha);
         // With feature 0 set to zero the file that scored about 0.881 gets the same score as the
         // 0xFF file, about 0.119.
         r.options.mask = {0, 999999};  // the second lies beyond the vector and is passed over
       },
       V::Allow, scale_score(s_allow), fmt::format("  [w2] allow score={:.9f} (1.5 ms) {{path}}\n", s_allow), "",
       ""},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so lists, cache, counters and clock start fresh.
    Rig r;
    // Most allow lines are printed only in verbose mode, and the cases compare those too.
    r.options.verbose = true;
    const std::string sha = hash_of(c.bytes);
    c.setup(r, sha);
    auto p = r.write("file.bin", c.bytes);
    Decision d = r.decide(p, c.bytes.size());
    EXPECT_EQ(d.verdict, c.verdict);
    EXPECT_EQ(d.score_scaled, c.scaled);
    std::string line = c.line;
    // Replaces every occurrence and searches again from the start, so a value must not contain its
    // own key or the loop would not end.
    auto fill = [&](const std::string& key, const std::string& value) {
      for (auto at = line.find(key); at != std::string::npos; at = line.find(key)) line.replace(at, key.size(), value);
    };
    fill("{path}", vl::path_text(p));
    fill("{h16}", sha.substr(0, 16));
    fill("{size}", std::to_string(c.bytes.size()));
    // Compares the whole output, so an extra line from a later step fails the case as well.
    EXPECT_EQ(r.out.text(), line);

    // Stops the test on a wrong count, because the checks below read the first element.
    ASSERT_EQ(r.events.size(), c.queued.empty() ? 0u : 1u);
    if (!c.queued.empty()) {
      EXPECT_EQ(r.events[0].reason, c.queued);
      EXPECT_EQ(r.events[0].path, vl::path_text(p));
      EXPECT_EQ(r.events[0].pid, 4242u);
      EXPECT_EQ(r.events[0].sha256, sha);
    }
    ASSERT_EQ(r.period->entries.size(), c.entry.empty() ? 0u : 1u);
    if (!c.entry.empty()) {
      const ScanEntry& e = r.period->entries[0];
      EXPECT_EQ(e.verdict, c.entry);
      EXPECT_EQ(e.path, vl::path_text(p));
      EXPECT_EQ(e.sha256, sha);
      EXPECT_EQ(e.size, c.bytes.size());
      EXPECT_FALSE(e.signer.has_value());
      // List and respawn blocks carry the fixed score 1.0. Model entries carry the raw score, and
      // each case with such an entry uses the zero-filled file.
      EXPECT_EQ(e.score, c.entry == "block" || c.entry == "arbitrate" ? s_block : 1.0);
      EXPECT_EQ(r.events[0].score, e.score);
    }
  }
}

TEST(Verdict, QuietUnlessVerbose) {
  // Without verbose only the non-allow and too-large lines are printed.
  Rig r;
  // The next three requests end in a low model score, a file that is not a PE and a file that
  // cannot be opened. All three are allowed without a line.
  r.options.model = tiny_model();
  r.decide_bytes("a.bin", mz_ones());
  r.decide_bytes("b.txt", "text");
  r.decide(r.dir.path() / "missing", 1);
  EXPECT_EQ(r.out.text(), "");
  // The file on disk has 4096 bytes, over this limit of 1, while the request claims 1572864 bytes.
  // The line shows 1572864 / 1048576 = 1.5 MB.
  r.options.max_scan_bytes = 1;
  auto p = r.write("c.bin", mz_zeros());
  r.decide(p, 3 * 1048576 / 2);  // the request's size is what the line shows
  EXPECT_EQ(r.out.text(), fmt::format("  allow (hash-checked only, 1.5 MB too large to analyse) [{}] {}\n",
                                      hash_of(mz_zeros()).substr(0, 16), vl::path_text(p)));
}

TEST(Verdict, UnreadableIsAllowedAndNotCounted) {
  Rig r;
  r.options.verbose = true;
  r.options.block_hashes.insert(hash_of(""));
  auto missing = r.dir.path() / "missing.exe";
  Decision d = r.decide(missing, 10);
  EXPECT_EQ(d.verdict, fp::PortVerdict::Allow);
  EXPECT_EQ(d.score_scaled, 0u);
  std::string out = r.out.text();
  EXPECT_TRUE(out.starts_with("  ALLOW (unreadable: ")) << out;
  // System error 2 means that no such file exists. The text before it depends on the platform, so
  // only the start and the end are compared.
  EXPECT_TRUE(out.ends_with(" (os error 2)) " + vl::path_text(missing) + "\n")) << out;

  // A folder has no content to judge either.
  Rig f;
  f.options.verbose = true;
  d = f.decide(f.dir.path(), 0);
  EXPECT_EQ(d.verdict, fp::PortVerdict::Allow);
  EXPECT_TRUE(f.out.text().starts_with("  ALLOW (unreadable: ")) << f.out.text();

  // A name that names no file exactly is not opened.
  Rig n;
  n.options.verbose = true;
  fp::ScanRequest req;
  WorkerEnv env{0, n.stats, n.io, true};
  // Calls decide_verdict directly, because Rig::decide always supplies a path to open. The line
  // must still show the name's text as given.
  d = decide_verdict(n.context(), req, RequestFile{"\\Device\\x\xef\xbf\xbd", std::nullopt}, env);
  EXPECT_EQ(d.verdict, fp::PortVerdict::Allow);
  EXPECT_EQ(n.out.text(), "  ALLOW (unreadable: the name is not valid text) \\Device\\x\xef\xbf\xbd\n");

  // None of the three requests may leave a trace: not even `examined` goes up, since the content
  // was never judged.
  for (Rig* x : {&r, &f, &n}) {
    EXPECT_EQ(x->period->counts, ScanCounts{});
    EXPECT_EQ(x->stats.would_block + x->stats.fell_through + x->stats.scored, 0u);
    EXPECT_TRUE(x->events.empty());
  }
}

// ---- counters -----------------------------------------------------------------------------------

TEST(Verdict, CountersByOutcome) {
  Rig r;
  r.options.model = tiny_model();
  const std::string listed = "MZ listed", respawned = "MZ respawned";
  r.options.block_hashes.insert(hash_of(listed));
  r.options.respawn_set->insert(hash_of(respawned));
  r.armed->store(true);
  r.options.allow_hashes.insert(hash_of("MZ allowed"));
  // Set for this one path, so the other files get the "not signed" fallback and go on to the size,
  // PE and model steps.
  r.verifier->set(vl::path_text(r.dir.path() / "signed.exe"), vl::trust::trust_valid("catalog", "Contoso"));
  // Lies between the 5000-byte signed file and the 9000-byte big one, so only the latter is too
  // large.
  r.options.max_scan_bytes = 8192;

  // Nine requests in a fixed order. The entries and events further down are checked by position,
  // so moving a line here changes those expectations.
  r.decide_bytes("listed.exe", listed);
  r.decide_bytes("respawned.exe", respawned);
  r.decide_bytes("allowed.exe", "MZ allowed");
  r.decide_bytes("signed.exe", mz_zeros(5000));
  r.decide_bytes("big.exe", mz_zeros(9000));
  r.decide_bytes("notpe.txt", "plain text");
  r.decide_bytes("block.exe", mz_zeros(4096));
  r.decide_bytes("block2.exe", mz_zeros(2048));
  r.decide_bytes("allow.exe", mz_ones(1024));

  ScanWorkerStats& w = r.stats;
  EXPECT_EQ(w.would_block, 4u);  // hash list, respawn, two model blocks
  EXPECT_EQ(w.would_arbitrate, 0u);
  EXPECT_EQ(w.trusted, 1u);
  EXPECT_EQ(w.trusted_from_cache, 0u);
  EXPECT_EQ(w.fell_through, 5u);  // big, notpe, block, block2, allow
  // Six files reach the signature check: the signed one and the five that fell through. The two
  // blocked files and the allowlisted one are decided earlier and cost no check.
  EXPECT_EQ(w.trust_us_total, u128(6 * 1500));
  EXPECT_EQ(w.too_large, 1u);
  EXPECT_EQ(w.scored, 3u);
  EXPECT_EQ(w.score_us_total, u128(3 * 1500));
  EXPECT_EQ(w.score_us_max, u128(1500));
  // Counts bytes of scored files only; the signed, too-large and non-PE files were read as well
  // but add nothing.
  EXPECT_EQ(w.bytes_read, u128(4096 + 2048 + 1024));

  ScanCounts expected;
  // Seven of the nine files. The allowlisted file and the plain text file are allowed without
  // being counted as examined.
  expected.examined = 2 + 1 + 1 + 3;  // two list blocks, signed, too large, three scored
  expected.trusted_by_signature = 1;
  expected.scored_by_model = 3;
  expected.too_large = 1;
  expected.would_block = 4;
  EXPECT_EQ(r.period->counts, expected);
  ASSERT_EQ(r.period->entries.size(), 4u);
  EXPECT_EQ(r.period->entries[0].verdict, "block-hash-listed");
  EXPECT_EQ(r.period->entries[1].verdict, "respawn-blocked");
  EXPECT_EQ(r.period->entries[2].verdict, "block");
  // Entries keep the order of the requests, so the fourth belongs to block2.exe.
  EXPECT_EQ(r.period->entries[3].size, 2048u);
  ASSERT_EQ(r.events.size(), 4u);
  EXPECT_EQ(r.events[1].reason, "block-hash-listed");  // a respawn block queues the same tag
  EXPECT_EQ(r.events[1].score, 1.0);

  // The statistics line of the scan server reads these counters.
  EXPECT_EQ(worker_stats_text(w),
            "[3 scored | mean 1.5 ms, max 1.5 ms | 0.0 MB read | would-block 4, would-arbitrate 0]\n"
            "  (1 file(s) skipped as too large to scan inline)\n"
            "  [reputation: 1 trusted (16.7%, 0 from cache), 5 fell through to the model | mean trust check "
            "1.5 ms]\n");
}

TEST(Verdict, ModelOnlyLeavesTrustCountersAtZero) {
  Rig r;
  r.options.model = tiny_model();
  r.options.model_only = true;
  // Every file would count as trusted if the verifier were asked, so the zeros below show that the
  // whole step is skipped, cache included.
  r.verifier->set_fallback(vl::trust::trust_valid("embedded", "Acme Ltd"));
  r.decide_bytes("a.exe", mz_zeros());
  EXPECT_EQ(r.verifier->calls(), 0u);
  EXPECT_EQ(r.stats.trusted + r.stats.fell_through, 0u);
  EXPECT_EQ(r.stats.trust_us_total, u128(0));
  EXPECT_EQ(r.period->counts.trusted_by_signature, 0u);
  EXPECT_EQ(r.cache->size(), 0u);
  EXPECT_EQ(r.stats.scored, 1u);
}

// ---- trust cache --------------------------------------------------------------------------------

TEST(Verdict, SecondRequestIsAnsweredFromTheTrustCache) {
  Rig r;
  r.options.verbose = true;
  r.options.model = tiny_model();
  r.verifier->set_fallback(vl::trust::trust_valid("embedded", "Acme Ltd"));
  auto p = r.write("signed.exe", mz_zeros());
  auto ctx = r.context();
  r.decide(p, 4096, ctx);
  r.decide(p, 4096, ctx);
  // Two requests but a single signature check: the second is answered by looking up the file's
  // hash.
  EXPECT_EQ(r.verifier->calls(), 1u);
  // A cache hit knows only yes or no, so source and signer both read "cached". It still takes two
  // clock readings and therefore also shows 1.5 ms.
  EXPECT_EQ(r.out.text(), fmt::format("  [w2] allow (trusted: embedded, 'Acme Ltd') (1.5 ms) {0}\n"
                                      "  [w2] allow (trusted: cached, 'cached') (1.5 ms) {0}\n",
                                      vl::path_text(p)));
  EXPECT_EQ(r.stats.trusted, 2u);
  EXPECT_EQ(r.stats.trusted_from_cache, 1u);
  EXPECT_EQ(r.period->counts.trusted_by_signature, 2u);
  EXPECT_EQ(r.period->counts.examined, 2u);

  // A signer without a readable name shows as "cached" too; a file that is not trusted is
  // remembered as such and falls through on its second request as well.
  Rig u;
  u.options.verbose = true;
  u.verifier->set_fallback(vl::trust::trust_valid("catalog", std::nullopt));
  // Other bytes than the file written next, so the trusted outcome stored for this hash cannot
  // answer for that one.
  auto q = u.write("catalog.exe", mz_ones());
  u.decide(q, 4096);
  EXPECT_EQ(u.out.text(), fmt::format("  [w2] allow (trusted: catalog, 'cached') (1.5 ms) {}\n", vl::path_text(q)));
  u.verifier->set_fallback(vl::trust::trust_invalid("embedded", "Mallory"));
  auto bad = u.write("bad.exe", mz_zeros());
  u.decide(bad, 4096);
  u.decide(bad, 4096);
  // One check for catalog.exe and one for bad.exe; the second request for bad.exe used the stored
  // outcome.
  EXPECT_EQ(u.verifier->calls(), 2u);
  EXPECT_EQ(u.stats.fell_through, 2u);
  // A stored false is not the same as no entry: it means the file was checked and found not
  // trusted.
  EXPECT_EQ(u.cache->lookup(hash_of(mz_zeros())), std::optional<bool>(false));
}

// The check's outcome is remembered under the hash only when the check read the bytes hashed:
// a writer that swaps other bytes in while the signature is checked gets the outcome used for
// that one request, and nothing remembered.
TEST(Verdict, TrustCacheTakesOnlyOutcomesOfTheBytesHashed) {
  struct Case {
    const char* name;
    std::optional<std::string> written_during_check;  // bytes written over the file by the check
    bool settled;  // the file's last change is long past when it is opened
    bool cached;
  };
  const Case cases[] = {
      {"untouched and settled", std::nullopt, true, true},
      {"rewritten with other bytes of another size", mz_ones(5000), true, false},
      {"changed just before", std::nullopt, false, false},
      {"changed just before and rewritten at the same size", mz_ones(), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.options.verbose = true;
    r.options.model = tiny_model();
    r.verifier->set_fallback(vl::trust::trust_valid("embedded", "Acme Ltd"));
    // Both the first and the second request use these bytes, so their hash is the one the cache is
    // asked about.
    auto p = r.write("swapped.exe", mz_zeros());
    if (c.written_during_check)
      r.verifier->set_hook([&](std::string_view, vl::trust::NativeFile) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << *c.written_during_check;
      });
    // Taken through a separate handle before the request, because the unsettled cases need a clock
    // value close to the file's own change time.
    std::optional<vl::FileStamp> made = vl::OpenFile::open(p)->stamp();
    ASSERT_TRUE(made);
    // Kept for both requests, so the second sees the same clock setting as the first.
    auto ctx = r.context();
    // "Just before": one second after the last change.
    if (!c.settled) ctx.file_clock_ns = [&] { return made->change_ns + 1'000'000'000; };
    Decision d = r.decide(p, 4096, ctx);
    EXPECT_EQ(d.verdict, fp::PortVerdict::Allow);  // the outcome still serves this request
    EXPECT_EQ(r.out.text(), fmt::format("  [w2] allow (trusted: embedded, 'Acme Ltd') (1.5 ms) {}\n",
                                        vl::path_text(p)));
    // The lookup uses the hash of the bytes first read. Whatever the check put in their place must
    // not leave an entry under it.
    EXPECT_EQ(r.cache->lookup(hash_of(mz_zeros())).has_value(), c.cached);
    EXPECT_EQ(r.cache->size(), c.cached ? 1u : 0u);

    // The same bytes again: answered from the cache only when remembered.
    r.verifier->set_hook(nullptr);
    // Restores the original content, which a case with a rewrite has replaced, so that both
    // requests hash the same bytes.
    r.write("swapped.exe", mz_zeros());
    r.decide(p, 4096, ctx);
    // A remembered outcome saves the second check. In the other cases the verifier runs again, and
    // the file is trusted both times either way.
    EXPECT_EQ(r.verifier->calls(), c.cached ? 1u : 2u);
    EXPECT_EQ(r.stats.trusted, 2u);
    EXPECT_EQ(r.stats.trusted_from_cache, c.cached ? 1u : 0u);
  }
}

TEST(Verdict, FullTrustCacheStopsCachingOnly) {
  Rig r;
  // Fills the cache with keys of 64 hex digits, the length of a real hash, up to its capacity.
  for (std::size_t i = 0; i < vl::trust::TrustCache::kCapacity; ++i) r.cache->store(fmt::format("{:064x}", i), false);
  r.verifier->set_fallback(vl::trust::trust_valid("embedded", "Acme Ltd"));
  auto p = r.write("signed.exe", mz_zeros());
  auto ctx = r.context();
  EXPECT_EQ(r.decide(p, 4096, ctx).verdict, fp::PortVerdict::Allow);
  EXPECT_EQ(r.decide(p, 4096, ctx).verdict, fp::PortVerdict::Allow);
  EXPECT_EQ(r.verifier->calls(), 2u);  // computed again: the result was not stored
  // Nothing was pushed out to make room: a full cache keeps what it has, and the new outcome is
  // dropped.
  EXPECT_EQ(r.cache->size(), vl::trust::TrustCache::kCapacity);
  EXPECT_EQ(r.stats.trusted, 2u);
  EXPECT_EQ(r.stats.trusted_from_cache, 0u);
}

// ---- period accumulator -------------------------------------------------------------------------

TEST(PeriodScanStats, KeepsFiveHundredEntriesAndCountsOn) {
  PeriodScanStats p;
  for (int i = 0; i < 600; ++i) {
    // Count and entry change under one lock, as in list_block and score_file, so they belong to
    // the same event.
    std::lock_guard<std::mutex> lock(p.mutex);
    p.counts.would_block += 1;
    note_scan_entry(p, ScanEntry{fmt::format("f{}", i), "", std::nullopt, "block", 1, 1.0});
  }
  // The first 500 entries, f0 to f499, stay and the last 100 are dropped, while the count still
  // reaches 600.
  ASSERT_EQ(p.entries.size(), 500u);
  EXPECT_EQ(p.entries[499].path, "f499");
  // Hands over entries and counts together and leaves both empty for the next period.
  PeriodScanTaken taken = take_period_scan_stats(p);
  EXPECT_EQ(taken.entries.size(), 500u);
  EXPECT_EQ(taken.counts.would_block, 600u);
  EXPECT_TRUE(p.entries.empty());
  EXPECT_EQ(p.counts, ScanCounts{});
}

// ---- workers at once ----------------------------------------------------------------------------

TEST(Verdict, WorkersDecideAtTheSameTime) {
  Rig r;
  r.options.model = tiny_model();
  r.options.block_hashes.insert(hash_of("MZ listed"));
  // Bound to the path of signed.exe, so the other two files never count as trusted.
  r.verifier->set(vl::path_text(r.dir.path() / "signed.exe"), vl::trust::trust_valid("embedded", "Acme Ltd"));
  auto signed_file = r.write("signed.exe", mz_ones());
  auto listed = r.write("listed.exe", "MZ listed");
  auto scored = r.write("scored.exe", mz_zeros());
  auto ctx = r.context();
  // Gives 4 * 25 = 100 rounds of three requests each. All threads share one set of worker
  // counters, one period and one cache, so a lost update shows up as a total that is too low.
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        r.decide(signed_file, 4096, ctx);
        r.decide(listed, 9, ctx);
        r.decide(scored, 4096, ctx);
      }
    });
  // After the joins no worker is left, so the counters below can be read without their locks.
  for (auto& t : threads) t.join();
  const std::uint64_t n = kThreads * kRounds;
  EXPECT_EQ(r.stats.trusted, n);
  EXPECT_EQ(r.stats.would_block, 2 * n);
  EXPECT_EQ(r.stats.scored, n);
  EXPECT_EQ(r.period->counts.examined, 3 * n);
  // The 200 entries stay below the limit of 500, so none is dropped and the count is exact.
  EXPECT_EQ(r.period->entries.size(), 2 * n);
  EXPECT_EQ(r.events.size(), 2 * n);
  // At the start each thread may look up the hash before another has stored it, so up to four
  // checks are fresh. From then on the cache answers, which leaves at least 96 hits.
  EXPECT_GE(r.stats.trusted_from_cache, n - kThreads);
}
