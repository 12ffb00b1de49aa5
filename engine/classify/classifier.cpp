/*
 * Loads a classifier from its model and side files, then judges a file by a chain of checks that
 * stops at the first answer: known-good hash, missing MZ header, valid signature, model score.
 * classify_file and classify_bytes both end in the inner classify and differ in whether they pass
 * a CheckedFile, which decides whether the signature check gets the open handle and whether its
 * outcome may be stored. Opening and reading problems are returned as errors before the chain
 * starts. The engine is only read while classifying, and the trust cache is the state that carries
 * over between files.
 */
#include "engine/classify/classifier.h"

#include <fmt/core.h>

#include <cmath>
#include <span>

#include "engine/classify/engine_files.h"
#include "engine/pe/feature_vector.h"
#include "common/file_io.h"
#include "common/open_file.h"
#include "common/os_error.h"
#include "common/sha256.h"
#include "common/text.h"

namespace vl::classify {

std::string_view decision_word(Decision d) {
  // The words are indexed by the enum's value, so their order must follow Allow = 0, Arbitrate =
  // 1, Block = 2.
  static constexpr std::string_view kWords[] = {"allow", "arbitrate", "block"};
  return kWords[static_cast<std::uint8_t>(d)];
}

Result<StaticClassifier> load_static_classifier(std::string_view model_bytes, std::string_view thresholds_text,
                                                std::optional<std::string_view> mask_text,
                                                std::optional<std::string_view> known_good_text) {
  StaticClassifier c{};
  // The hash covers the raw bytes as given, so it identifies the model file and not its parsed
  // form.
  c.model_sha256 = hex_lower(sha256(model_bytes));
  if (auto bad = utf8_check(model_bytes)) return err("model: " + utf8_error_text(*bad));
  auto model = model::lgbm_parse(model_bytes);
  if (!model) return err(model.error().text());
  c.model = std::move(*model);
  auto t = parse_thresholds(thresholds_text);
  if (!t) return err(t.error());
  auto checked = check_thresholds(*t);
  if (!checked) return err(checked.error());
  c.t_block = t->t_block;
  c.t_allow = t->t_allow;
  if (mask_text) {
    auto mask = parse_mask(*mask_text);
    if (!mask) return err("mask: " + mask.error());
    // Indices start at 0: with 10 features, 9 passes and 10 is refused. One bad index fails the
    // whole load.
    for (std::uint64_t i : *mask)
      if (i >= c.model.num_features()) return err("mask: dim " + std::to_string(i) + " out of range");
    c.mask = std::move(*mask);
  }
  // Lines that are not hashes are dropped without an error, and with no list the set stays empty,
  // which turns the known-good check off.
  if (known_good_text) c.known_good = load_hash_list(*known_good_text);
  c.keep_features = false;
  return c;
}

Result<StaticClassifier> load_engine_files(const std::filesystem::path& model,
                                           const std::filesystem::path& thresholds,
                                           const std::optional<std::filesystem::path>& mask,
                                           const std::optional<std::filesystem::path>& known_good) {
  auto model_bytes = read_file_bytes(model, model::kLgbmMaxFileBytes);
  if (!model_bytes) return err("model: " + model_bytes.error());
  auto t = read_file_text(thresholds);
  if (!t) return err("thresholds: " + t.error());
  std::optional<std::string> mask_text, good_text;
  // A side file that was not named is simply absent, but one that was named and cannot be read
  // fails the load, so a mistyped path does not go unnoticed.
  if (mask) {
    auto m = read_file_text(*mask);
    if (!m) return err("mask: " + m.error());
    mask_text = std::move(*m);
  }
  if (known_good) {
    auto g = read_file_text(*known_good);
    if (!g) return err("allowlist: " + g.error());
    good_text = std::move(*g);
  }
  // The loader receives views of strings that live in this function, so they hold only for the
  // length of this call.
  return load_static_classifier(*model_bytes, *t, mask_text, good_text);
}

// classify passes a score only for verdicts of the model, so an empty score there means that the
// model did not run.
Verdict make_verdict(std::string_view path, std::string_view sha256, std::uint64_t size, Decision decision,
                     std::string_view source, std::string reason, std::optional<double> score,
                     std::optional<trust::TrustResult> trust) {
  Verdict v;
  v.score = score;
  v.path = std::string(path);
  v.sha256 = std::string(sha256);
  v.reason = std::move(reason);
  v.trust = std::move(trust);
  v.source = std::string(source);
  v.size = size;
  v.decision = decision;
  return v;
}

namespace {

// The file a signature check reads: the handle the bytes were read through, and the watch that
// tells whether it was written after the first stamp.
struct CheckedFile {
  // Both members are borrowed; classify_file keeps the objects alive until classify has returned.
  const OpenFile& file;
  const ContentWatch& watch;
};

// A remembered outcome names no source or signer. A fresh one is remembered only when the check
// read the bytes that were hashed: through the same handle, with the file unwritten since
// before the hash; a check that opened the path itself proves nothing about them.
trust::TrustResult check_signature(std::string_view path, const ClassifyOptions& o, std::string_view bytes,
                            const std::string& sha, const CheckedFile* checked) {
  if (o.trust_cache) {
    if (auto trusted = o.trust_cache->lookup(sha)) {
      trust::TrustResult r;
      // The cache holds only valid or not valid, so a remembered failure comes back as NotSigned
      // whatever its first status was.
      r.status = *trusted ? trust::TrustStatus::Valid : trust::TrustStatus::NotSigned;
      return r;
    }
  }
  const trust::NativeFile file = checked ? checked->file.native() : trust::no_file;
  trust::TrustResult r = o.verifier ? o.verifier->verify_file(path, file) : trust::verify_file(path, file);
  // The watch is asked after the check has finished, so a write during the hash or during the
  // check keeps the outcome out of the cache.
  if (o.trust_cache && checked && checked->watch.unchanged(checked->file, bytes.size()))
    o.trust_cache->store(sha, r.status == trust::TrustStatus::Valid);
  return r;
}

Verdict classify(const StaticClassifier& engine, std::string_view path, std::string_view bytes,
                 std::string_view sha256, const ClassifyOptions& options, const CheckedFile* checked) {
  const std::uint64_t size = bytes.size();
  const std::string sha(sha256);
  // Both sides are compared as plain strings and the list is stored in lower case, so the caller's
  // hash must be lower-case hex to match.
  if (!engine.known_good.empty() && engine.known_good.count(sha))
    return make_verdict(path, sha, size, Decision::Allow, "reputation-cache", "sha256 on known-good list",
                        std::nullopt, std::nullopt);
  // The length test comes first so that the two indexed reads stay in bounds. An empty or one-byte
  // file is therefore allowed here.
  if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z')
    return make_verdict(path, sha, size, Decision::Allow, "static-gate",
                        "not a PE (no MZ header) - outside static model scope", std::nullopt, std::nullopt);

  std::optional<trust::TrustResult> trust;
  if (!options.model_only) {
    trust::TrustResult r = check_signature(path, options, bytes, sha, checked);
    // Only an outcome that names its source is recorded. One remembered by the cache does not, so
    // its verdict has no trust details and the reason shows "?" as the source.
    if (r.source) trust = r;
    // Any other status decides nothing by itself: an unsigned file or a failed signature goes on
    // to the model.
    if (r.status == trust::TrustStatus::Valid) {
      std::string reason = fmt::format("valid Authenticode ({}) signature{}", r.source.value_or("?"),
                                       r.signer ? fmt::format(", signer '{}'", *r.signer) : std::string());
      if (r.revocation_unchecked) reason += " [revocation status unavailable offline]";
      return make_verdict(path, sha, size, Decision::Allow, "reputation-signature", std::move(reason),
                          std::nullopt, std::move(trust));
    }
  }

  auto features = pe::extract_features(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  // Mask indices were checked against the model's width; one beyond the vector has nothing to
  // clear.
  for (std::uint64_t i : engine.mask)
    if (i < features.size()) features[i] = 0.0f;
  // Masked features are already zero at this point; predicting earlier would let them affect the
  // score.
  double score = model::lgbm_predict(engine.model, features);

  // Six decimals; a score that is not a number fails both tests and arbitrates.
  std::string shown = std::isnan(score)   ? "NaN"
                      : std::isinf(score) ? (score < 0 ? "-inf" : "inf")
                                          : fmt::format("{:.6f}", score);
  Decision d;
  std::string reason;
  // Both limits are inclusive and block is tested first, so with both thresholds at 0.5 a score of
  // 0.5 blocks. With 0.2 and 0.8, 0.5 arbitrates. The full value is compared, not the rounded
  // text: 0.7999999 is shown as 0.800000 and still falls in the middle band.
  if (score >= engine.t_block) {
    d = Decision::Block;
    reason = "model score " + shown + " >= block threshold";
  } else if (score <= engine.t_allow) {
    d = Decision::Allow;
    reason = "model score " + shown + " <= allow threshold";
  } else {
    d = Decision::Arbitrate;
    reason = "model score " + shown + " in middle band - needs reputation or cloud arbitration";
  }
  Verdict v = make_verdict(path, sha, size, d, "model", std::move(reason), score, std::move(trust));
  // The copy is taken after masking, so it shows what the model was given.
  if (engine.keep_features) v.features = std::vector<float>(features.begin(), features.end());
  return v;
}

}  // namespace

Verdict classify_bytes(const StaticClassifier& engine, std::string_view path, std::string_view bytes,
                       std::string_view sha256, const ClassifyOptions& options) {
  return classify(engine, path, bytes, sha256, options, nullptr);
}

Result<Verdict> classify_file(const StaticClassifier& engine, const std::filesystem::path& path,
                              const ClassifyOptions& options) {
  const std::string shown = path_text(path);
  // The file stays open until the verdict is made: the signature check reads it through the
  // same handle, so it judges the bytes that were hashed and scored even when the name is
  // replaced meanwhile. It closes on every path out.
  auto opened = OpenFile::open(path);
  if (!opened) return err(shown + ": " + opened.error());
  // The watch must exist before the first byte is read, or a write during the read could go
  // unseen.
  const ContentWatch watch(*opened, options.file_clock_ns ? options.file_clock_ns() : file_clock_ns());
  Sha256 hasher;
  // Hashing each chunk as it arrives ties the digest to the same single read that fills `bytes`.
  auto bytes = opened->read_to_end(options.max_bytes, [&](std::string_view chunk) { hasher.update(chunk); });
  if (!bytes) return err(shown + ": " + bytes.error());
  // Reading moved the handle's position to the end; the signature check uses the same handle and
  // is to start at the first byte.
  if (!opened->rewind()) return err(shown + ": " + last_os_error_text());
  const CheckedFile checked{*opened, watch};
  return classify(engine, shown, *bytes, hex_lower(hasher.finish()), options, &checked);
}

}  // namespace vl::classify
