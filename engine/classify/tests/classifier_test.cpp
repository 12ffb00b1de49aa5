/*
 * These tests run the classifier's loaders, classify_file and classify_bytes against a tiny text
 * model and a FakeTrustVerifier that gives a fixed answer and counts its calls. The helper
 * engine() builds a classifier from text, Files supplies paths on disk, and mz_file() supplies
 * bytes that pass the MZ gate and score high. A file goes through hashing, the known-good list,
 * the MZ gate, the signature check and then the model, and the verdict's source tells which of
 * these decided. Caching tests also replace the file clock, because a freshly written file would
 * otherwise not count as settled.
 */
#include <gtest/gtest.h>
#include <fmt/core.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/classify/classifier.h"
#include "common/open_file.h"
#include "common/sha256.h"
#include "common/testing/test_env.h"
#include "common/testing/test_model_text.h"
#include "common/testing/test_temp_dir.h"
#include "common/text.h"

using namespace vl;
using namespace vl::classify;
using namespace vl::trust;
namespace fs = std::filesystem;

namespace {

using vl::testing::model_text;

// The defaults give a block threshold of 0.85 and an allow threshold of 0.15, with no mask and no
// known-good list, so a test names only what it changes. Under them mz_file() scores 0.880797 and
// is blocked.
StaticClassifier engine(const std::string& thresholds = R"({"t_block": 0.85, "t_allow": 0.15})",
                        std::optional<std::string> mask = std::nullopt,
                        std::optional<std::string> known_good = std::nullopt, const std::string& model = model_text()) {
  auto c = load_static_classifier(model, thresholds, mask, known_good);
  EXPECT_TRUE(c.ok()) << c.error();
  return std::move(*c);
}

class Files : public vl::testing::TempDir {
 public:
  Files() : TempDir("vl-classifier") {}
};

// "MZ" followed by zero bytes: byte 0x00 dominates, so feature 0 (its histogram share) is high.
std::string mz_file() { return "MZ" + std::string(4094, '\0'); }
// Lower-case hex is the form the verdict reports, so expected hashes can be compared as plain
// text.
std::string hash_of(const std::string& bytes) { return hex_lower(sha256(bytes)); }

// A clock long after every file's last change: the files' stamps count as settled.
std::int64_t long_after() { return std::numeric_limits<std::int64_t>::max(); }

}  // namespace

// Each case leaves a later step able to give a different answer, so a changed order shows up in
// the source. "hello" has no MZ header and comes with a valid signature, yet the known-good list
// must answer first and the verifier must not be called.
TEST(Classifier, CheckOrder) {
  Files files;
  std::string text = "hello";
  // The list holds the hash of "hello" and nothing else, one hash to a line. Only the first case
  // uses this engine; the others use one without a list, so their bytes reach the later steps.
  auto good = engine(R"({"t_block": 0.85, "t_allow": 0.15})", std::nullopt, hash_of(text) + "\n");
  auto plain = engine();

  FakeTrustVerifier valid(trust_valid("embedded", "Acme Ltd", true));
  FakeTrustVerifier invalid(trust_invalid("embedded", "Mallory"));
  FakeTrustVerifier unsigned_(trust_not_signed());

  // A valid or an invalid signature leaves its details in the verdict's trust field, while an
  // unsigned file leaves it empty. That is why has_trust is true for the invalid case and false
  // for the unsigned one, although the model decides both.
  struct Case {
    const char* name;
    const StaticClassifier* engine;
    std::string bytes;
    const FakeTrustVerifier* verifier;
    bool model_only;
    Decision decision;
    std::string source, reason;
    bool has_score, has_trust;
    std::uint64_t verifier_calls;
  } cases[] = {
      {"known-good beats a missing MZ", &good, text, &valid, false, Decision::Allow, "reputation-cache",
       "sha256 on known-good list", false, false, 0},
      {"empty file", &plain, "", &valid, false, Decision::Allow, "static-gate",
       "not a PE (no MZ header) - outside static model scope", false, false, 0},
      {"one byte", &plain, "M", &valid, false, Decision::Allow, "static-gate",
       "not a PE (no MZ header) - outside static model scope", false, false, 0},
      {"signed", &plain, mz_file(), &valid, false, Decision::Allow, "reputation-signature",
       "valid Authenticode (embedded) signature, signer 'Acme Ltd' [revocation status unavailable offline]", false,
       true, 1},
      {"invalid signature is scored", &plain, mz_file(), &invalid, false, Decision::Block, "model",
       "model score 0.880797 >= block threshold", true, true, 1},
      {"unsigned", &plain, mz_file(), &unsigned_, false, Decision::Block, "model",
       "model score 0.880797 >= block threshold", true, false, 1},
      {"model only skips the signature", &plain, mz_file(), &valid, true, Decision::Block, "model",
       "model score 0.880797 >= block threshold", true, false, 0},
  };
  for (const auto& c : cases) {
    // Several cases share one verifier and its count keeps growing, so each case compares the
    // difference and not the total.
    std::uint64_t before = c.verifier->calls();
    auto path = files.write("f.bin", c.bytes);
    ClassifyOptions o;
    o.verifier = c.verifier;
    o.model_only = c.model_only;
    auto v = classify_file(*c.engine, path, o);
    ASSERT_TRUE(v.ok()) << c.name << ": " << v.error();
    EXPECT_EQ(v->decision, c.decision) << c.name;
    EXPECT_EQ(v->source, c.source) << c.name;
    EXPECT_EQ(v->reason, c.reason) << c.name;
    EXPECT_EQ(v->score.has_value(), c.has_score) << c.name;
    EXPECT_EQ(v->trust.has_value(), c.has_trust) << c.name;
    EXPECT_EQ(v->size, c.bytes.size()) << c.name;
    EXPECT_EQ(v->sha256, hash_of(c.bytes)) << c.name;
    EXPECT_EQ(v->path, path_text(path)) << c.name;
    // Feature vectors are kept only on request through keep_features, which is off in both engines
    // here.
    EXPECT_FALSE(v->features) << c.name;
    EXPECT_EQ(c.verifier->calls() - before, c.verifier_calls) << c.name;
  }
  // An invalid signature does not decide the verdict, but its status and signer must still be
  // reported beside the model's answer.
  auto v = classify_file(plain, files.write("g.bin", mz_file()), ClassifyOptions{&invalid});
  EXPECT_EQ(v->trust->status, TrustStatus::Invalid);
  EXPECT_EQ(v->trust->signer, "Mallory");
}

// The file is the same throughout. Feature 0 is about 4094/4096, so the tree yields 2, the model's
// constant is added, and the sigmoid turns the sum into the score that is compared with the
// thresholds.
TEST(Classifier, ThresholdsAndScores) {
  std::string bytes = mz_file();
  FakeTrustVerifier unsigned_(trust_not_signed());
  // The score of this file under the model: sigmoid(2 + 0).
  double s = 1.0 / (1.0 + std::exp(-2.0));
  // With constant 0 the score 0.880797 lies between 0.2 and 0.95, so it goes to arbitration, but
  // it is allowed once t_allow is 0.9. Constant -50 gives sigmoid(-48), printed as 0.000000.
  // Constant 5 gives sigmoid(7) = 0.999089, which cannot reach a block threshold of 1.5. NaN fails
  // both comparisons and so lands in the middle band, neither blocked nor allowed.
  struct Case {
    std::string thresholds, constant;
    Decision d;
    std::string reason_start;
  } cases[] = {
      {R"({"t_block": 0.95, "t_allow": 0.2})", "0", Decision::Arbitrate, "model score 0.880797 in middle band"},
      {R"({"t_block": 1, "t_allow": 0.9})", "0", Decision::Allow, "model score 0.880797 <= allow threshold"},
      {R"({"t_block": 1.5, "t_allow": 0.2})", "-50", Decision::Allow, "model score 0.000000 <= allow"},
      {R"({"t_block": 1.5, "t_allow": 0.2})", "5", Decision::Arbitrate, "model score 0.999089 in middle"},
      {R"({"t_block": 0.9, "t_allow": 0.1})", "nan", Decision::Arbitrate,
       "model score NaN in middle band - needs reputation or cloud arbitration"},
  };
  for (const auto& c : cases) {
    auto e = engine(c.thresholds, std::nullopt, std::nullopt, model_text(0, "0.5", c.constant.c_str()));
    auto v = classify_bytes(e, "x", bytes, hash_of(bytes), ClassifyOptions{&unsigned_});
    EXPECT_EQ(v.decision, c.d) << c.thresholds << c.constant;
    EXPECT_TRUE(v.reason.starts_with(c.reason_start)) << v.reason;
  }
  // Both thresholds equal to the score: block is tested first.
  auto probe = engine();
  // The hash argument is empty because no known-good list is loaded and the verdict's hash is not
  // looked at here.
  double score = *classify_bytes(probe, "x", bytes, "", ClassifyOptions{&unsigned_}).score;
  EXPECT_DOUBLE_EQ(score, s);
  // Seventeen significant digits bring a double back exactly, so both thresholds equal the score
  // bit for bit. With fewer digits a threshold could land just beside the score and the tie would
  // not be tested. The doubled braces are fmt's escape for the JSON braces.
  auto exact = load_static_classifier(model_text(), fmt::format(R"({{"t_block": {:.17g}, "t_allow": {:.17g}}})", score, score),
                                      std::nullopt, std::nullopt);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(classify_bytes(*exact, "x", bytes, "", ClassifyOptions{&unsigned_}).decision, Decision::Block);
}

// Masking sets the named features to zero before scoring. Index 0 turns the tree's answer from 2
// to -2, and sigmoid(-2) = 0.119203 is below the allow threshold of 0.15, so the file that was
// blocked is now allowed.
TEST(Classifier, MaskAndKeptFeatures) {
  std::string bytes = mz_file();
  FakeTrustVerifier unsigned_(trust_not_signed());
  // The mask names 0 twice and also 2380, the last index of the vector, so duplicates and the
  // upper edge are both covered.
  auto e = engine(R"({"t_block": 0.85, "t_allow": 0.15})", "[0, 2380, 0]");
  // The flag is set on the loaded engine, before classifying; without it the verdict carries no
  // features to inspect.
  e.keep_features = true;
  auto v = classify_bytes(e, "x", bytes, "", ClassifyOptions{&unsigned_});
  ASSERT_TRUE(v.features);
  ASSERT_EQ(v.features->size(), 2381u);
  EXPECT_EQ((*v.features)[0], 0.0f);  // masked, so the split goes left: sigmoid(-2)
  EXPECT_EQ(v.decision, Decision::Allow);
  EXPECT_EQ(v.reason, "model score 0.119203 <= allow threshold");
}

TEST(Classifier, MaskBeyondTheVectorNeverWrites) {
  // A model wider than the vector: mask indices between 2381 and its width are accepted at load
  // and have nothing to clear.
  std::string wide = model_text();
  // Old and new text are both 20 characters long, so the replacement leaves the rest of the model
  // text where it was. The model now claims indices up to 5000, which puts 2381 and 4999 inside
  // its width.
  wide.replace(wide.find("max_feature_idx=2380"), 20, "max_feature_idx=5000");
  auto e = engine(R"({"t_block": 0.85, "t_allow": 0.15})", "[2381, 4999]", std::nullopt, wide);
  FakeTrustVerifier unsigned_(trust_not_signed());
  auto v = classify_bytes(e, "x", mz_file(), "", ClassifyOptions{&unsigned_});
  // Feature 0 is not masked, so the score stays at 0.880797 and the file is still blocked.
  EXPECT_EQ(v.decision, Decision::Block);
}

// Inputs are checked in the order model, thresholds, mask, and the first failure is the one
// reported. The first case has both a broken model and broken thresholds, and must name the model.
TEST(Classifier, LoaderErrorsInOrder) {
  std::string model = model_text();
  std::string bad_utf8 = model;
  // The byte 0xFF can never occur in UTF-8, so decoding stops exactly at index 5, the position the
  // message gives.
  bad_utf8[5] = '\xFF';
  const std::string ok = R"({"t_block": 0.9, "t_allow": 0.1})";
  // A t_allow of 1.5 is refused even below a t_block of 2, since it must itself lie in 0 to 1. The
  // model has indices 0 to 2380, so 2381 is the first one refused. In the last mask both 99999999
  // and 5000 are too large, and the earlier entry is named.
  struct Case {
    std::string model, thresholds;
    std::optional<std::string> mask;
    std::string error;
  } cases[] = {
      {bad_utf8, "not json", std::nullopt, "model: invalid utf-8 sequence of 1 bytes from index 5"},
      {"tree\n", ok, std::nullopt, ""},  // the tree-model loader's own text, checked below
      {model, "[1, 2]", std::nullopt, "thresholds: missing numeric 't_block'"},
      {model, R"({"t_block": 0.5, "t_allow": 0.6})", std::nullopt, "thresholds: invalid t_allow 0.6 / t_block 0.5"},
      {model, R"({"t_block": 0.5, "t_allow": -0.1})", std::nullopt, "thresholds: invalid t_allow -0.1 / t_block 0.5"},
      {model, R"({"t_block": 2, "t_allow": 1.5})", std::nullopt, "thresholds: invalid t_allow 1.5 / t_block 2"},
      {model, ok, "[2381]", "mask: dim 2381 out of range"},
      {model, ok, "[1, 99999999, 5000]", "mask: dim 99999999 out of range"},
  };
  for (const auto& c : cases) {
    auto r = load_static_classifier(c.model, c.thresholds, c.mask, std::nullopt);
    ASSERT_FALSE(r.ok()) << c.error;
    // An empty expected text means that only the "model format: " prefix is fixed here; the rest
    // belongs to the tree-model loader.
    if (c.error.empty())
      EXPECT_TRUE(r.error().starts_with("model format: ")) << r.error();
    else
      EXPECT_EQ(r.error(), c.error);
  }
  auto bad_json = load_static_classifier(model, "{", std::nullopt, std::nullopt);
  EXPECT_TRUE(bad_json.error().starts_with("thresholds: ")) << bad_json.error();
  EXPECT_TRUE(bad_json.error().ends_with("at line 1 column 1")) << bad_json.error();

  // These are accepted edge values: a block threshold above 1, which no score reaches, and 2380,
  // the highest index the mask may name.
  auto fine = load_static_classifier(model, R"({"t_block": 1.5, "t_allow": 0.2})", "[2380]", std::nullopt);
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->model_sha256, hex_lower(sha256(model)));
  EXPECT_FALSE(fine->keep_features);
  // An empty array is a valid mask that clears nothing, not an error.
  EXPECT_TRUE(load_static_classifier(model, ok, "[]", std::nullopt)->mask.empty());
}

TEST(Classifier, EngineFilesAndReadErrors) {
  Files files;
  auto m = files.write("model-v4.txt", model_text());
  auto t = files.write("thresholds-v4.json", R"({"t_block": 0.9, "t_allow": 0.1})");
  // The first two lines are kept once trimmed and lower-cased, the carriage return counting as
  // white space. The others have 63 digits, 65 digits, or 64 characters ending in the non-hex 'g';
  // such lines are skipped without failing the load.
  auto k = files.write("allowlist.txt", std::string(64, 'A') + "\r\n " + std::string(64, 'b') + " \n" +
                                            std::string(63, 'c') + "\n" + std::string(65, 'd') + "\n" +
                                            std::string(63, 'e') + "g\n");
  auto e = load_engine_files(m, t, std::nullopt, k);
  ASSERT_TRUE(e.ok()) << e.error();
  EXPECT_EQ(e->known_good, (std::set<std::string>{std::string(64, 'a'), std::string(64, 'b')}));

  // "x" is a regular file, so a path that climbs back out of it does not name a readable model on
  // any system.
  auto missing = load_engine_files(files.write("x", "") / "..", t, std::nullopt, std::nullopt);
  EXPECT_TRUE(missing.error().starts_with("model: ")) << missing.error();
  auto no_mask = load_engine_files(m, t, m.parent_path() / "none.json", std::nullopt);
  EXPECT_TRUE(no_mask.error().starts_with("mask: ")) << no_mask.error();
  // The text is checked for UTF-8 before it is parsed as JSON, so the message is about the
  // encoding and gives no line or column.
  auto bad_text = load_engine_files(m, files.write("t.json", "\xFF"), std::nullopt, std::nullopt);
  EXPECT_EQ(bad_text.error(), "thresholds: stream did not contain valid UTF-8");

  auto path = files.write("big.bin", std::string(11, 'x'));
  ClassifyOptions small;
  // Eleven bytes against a cap of ten is the smallest file that must be refused. It is an error,
  // not a verdict, so a caller cannot mistake it for an allowed file.
  small.max_bytes = 10;
  auto big = classify_file(*e, path, small);
  EXPECT_EQ(big.error(), path_text(path) + ": file is larger than 10 bytes");
  auto gone = classify_file(*e, m.parent_path() / "gone.exe");
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(gone.error().starts_with(path_text(m.parent_path() / "gone.exe") + ": ")) << gone.error();
  // Code 2 means "file not found" both as a POSIX errno and as a Windows error, so one expectation
  // serves both.
  EXPECT_TRUE(gone.error().ends_with("(os error 2)")) << gone.error();
}

// The cache is keyed by the content's hash, so a second file with the same bytes under another
// name is answered without a second check.
TEST(Classifier, TrustCacheAnswersRepeatedHashes) {
  Files files;
  auto e = engine();
  FakeTrustVerifier valid(trust_valid("catalog", "Microsoft Windows"));
  TrustCache cache;
  ClassifyOptions o;
  o.verifier = &valid;
  o.trust_cache = &cache;
  // Both files were written a moment ago. Under the real clock their last change could count as
  // too recent and the first outcome would not be remembered.
  o.file_clock_ns = long_after;
  auto a = classify_file(e, files.write("a.exe", mz_file()), o);
  auto b = classify_file(e, files.write("b.exe", mz_file()), o);
  EXPECT_EQ(valid.calls(), 1u);
  EXPECT_EQ(a->reason, "valid Authenticode (catalog) signature, signer 'Microsoft Windows'");
  // The cache keeps the outcome but not the signer or the signature's kind, so a cached answer
  // prints "?" and leaves trust empty.
  EXPECT_EQ(b->reason, "valid Authenticode (?) signature");
  EXPECT_FALSE(b->trust);
  // Distinct keys fill the cache with more stores than it keeps; its size must end at exactly
  // kCapacity instead of growing with the number of hashes seen.
  for (int i = 0; i < 9000; ++i) cache.store(std::to_string(i), false);
  EXPECT_EQ(cache.size(), TrustCache::kCapacity);
}

TEST(Classifier, SignatureCheckIsHandedTheOpenFile) {
  Files files;
  auto e = engine();
  const std::string bytes = mz_file();
  auto path = files.write("t.exe", bytes);
  FakeTrustVerifier seen(trust_not_signed());
  std::string handed_path, read_back;
  NativeFile handed = no_file;
  // The hook runs inside the check, the only time the handle is known to be open, so the bytes
  // have to be read back here and not after classify_file returns.
  seen.set_hook([&](std::string_view p, NativeFile f) {
    handed_path = std::string(p);
    handed = f;
    if (f != no_file) read_back = vl::testing::read_through_handle(f);
  });
  auto v = classify_file(e, path, ClassifyOptions{&seen});
  ASSERT_TRUE(v.ok()) << v.error();
  EXPECT_EQ(seen.calls(), 1u);
  EXPECT_EQ(handed_path, path_text(path));
  ASSERT_NE(handed, no_file);
  EXPECT_EQ(read_back, bytes);  // the bytes that were hashed and scored
  EXPECT_EQ(v->sha256, hash_of(bytes));
  // This looks at the old handle value after the return. The system may give the same value to a
  // newly opened file, so do not open anything between the call and this line.
  EXPECT_FALSE(vl::testing::handle_is_open(handed));  // closed before returning
}

// A check remembers its outcome only when it read the bytes hashed: the file unwritten from
// before the hash to after the check, and its last change settled before the hash.
TEST(Classifier, TrustCacheTakesOnlyOutcomesOfTheBytesHashed) {
  Files files;
  auto e = engine();
  struct Case {
    const char* name;
    bool written_during_check;  // the check appends to the file before it answers
    bool settled;               // the file's last change is long past when it is opened
    bool cached;
  };
  const Case cases[] = {
      {"untouched and settled", false, true, true},
      {"grown during the check", true, true, false},
      {"changed just before", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = mz_file();
    auto path = files.write("c.exe", bytes);
    FakeTrustVerifier valid(trust_valid("embedded", "Acme Ltd"));
    // The hash has been taken by the time the hook runs. The temporary stream closes at the end of
    // its statement, so the appended bytes are in the file before the verifier answers.
    if (c.written_during_check)
      valid.set_hook([&](std::string_view, NativeFile) { std::ofstream(path, std::ios::app) << "signed"; });
    // The clock of the "just before" case is computed from the file's own change time, so the
    // result does not depend on how fast the test runs. The stamp must be read after the file is
    // written.
    std::optional<FileStamp> made = OpenFile::open(path)->stamp();
    ASSERT_TRUE(made);
    // Every case writes the same bytes and so has the same hash; a shared cache would carry the
    // first case's entry into the others.
    TrustCache cache;
    ClassifyOptions o;
    o.verifier = &valid;
    o.trust_cache = &cache;
    // "Just before": one second after the last change.
    o.file_clock_ns = [&] { return c.settled ? long_after() : made->change_ns + 1'000'000'000; };
    auto v = classify_file(e, path, o);
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->source, "reputation-signature");  // the outcome still serves this file
    // The lookup uses the hash of the original bytes, under which an outcome for the grown file
    // would wrongly have been stored.
    EXPECT_EQ(cache.lookup(hash_of(bytes)).has_value(), c.cached);
  }
  // Bytes in memory: the check reads the path, not these bytes; nothing is remembered.
  FakeTrustVerifier valid(trust_valid("embedded", "Acme Ltd"));
  TrustCache cache;
  ClassifyOptions o{&valid, &cache};
  EXPECT_EQ(classify_bytes(e, "x", mz_file(), hash_of(mz_file()), o).source, "reputation-signature");
  EXPECT_EQ(cache.size(), 0u);
}

// The engine and the verifier are shared without a lock, so classifying must not change the
// engine. Each of the 4 threads classifies the file 20 times, and all 80 verdicts must be Block,
// as in a single thread.
TEST(Classifier, ManyThreadsShareOneEngine) {
  Files files;
  auto e = engine();
  FakeTrustVerifier unsigned_(trust_not_signed());
  auto path = files.write("t.exe", mz_file());
  std::vector<std::thread> threads;
  // The threads count into one variable, so it has to be atomic; a plain int could lose increments
  // and fail the test at random.
  std::atomic<int> blocks{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i)
        if (classify_file(e, path, ClassifyOptions{&unsigned_})->decision == Decision::Block) ++blocks;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(blocks.load(), 80);
}

TEST(Classifier, RealToolchainLibraries) {
  // The mingw toolchain's DLLs: unsigned PEs, so they reach the model (Linux only).
  auto e = engine();
  // Counts the libraries found, so that a machine with none of them reports a skip and not an
  // empty pass.
  int seen = 0;
  for (const char* p : {"/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libssp-0.dll",
                        "/usr/lib/gcc/x86_64-w64-mingw32/12-posix/libatomic-1.dll",
                        "/usr/x86_64-w64-mingw32/lib/zlib1.dll"}) {
    std::error_code ec;
    // The overload taking an error code does not throw, so a path that cannot be examined is
    // passed over like a missing one.
    if (!fs::exists(p, ec)) continue;
    ++seen;
    FakeTrustVerifier unsigned_(trust_not_signed());
    auto v = classify_file(e, p, ClassifyOptions{&unsigned_});
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->source, "model");
    EXPECT_TRUE(v->score && *v->score > 0 && *v->score < 1);
    EXPECT_EQ(v->size, fs::file_size(p));
  }
  if (seen == 0) GTEST_SKIP() << "no toolchain DLLs here";
}
