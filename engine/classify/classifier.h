#pragma once
// Static classification of one file: known-good list, "MZ" gate, Authenticode signature, then
// the tree model's score against the block and allow thresholds.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "engine/model/lgbm.h"
#include "common/result.h"
#include "engine/trust/trust.h"
#include "engine/trust/trust_cache.h"

namespace vl::classify {

enum class Decision : std::uint8_t { Allow = 0, Arbitrate = 1, Block = 2 };
// "allow", "arbitrate", "block".
std::string_view decision_word(Decision d);

struct Verdict {
  std::optional<double> score;
  std::string path;
  std::string sha256;
  std::string reason;
  std::optional<std::vector<float>> features;
  std::optional<trust::TrustResult> trust;
  std::string source;  // "reputation-cache", "static-gate", "reputation-signature" or "model"
  std::uint64_t size = 0;
  Decision decision = Decision::Allow;
};

struct StaticClassifier {
  model::LgbmModel model;
  std::string model_sha256;
  std::vector<std::uint64_t> mask;
  std::set<std::string> known_good;
  double t_block = 1.0;
  double t_allow = 0.0;
  bool keep_features = false;
};

Result<StaticClassifier> load_engine_files(const std::filesystem::path& model,
                                           const std::filesystem::path& thresholds,
                                           const std::optional<std::filesystem::path>& mask,
                                           const std::optional<std::filesystem::path>& known_good);
Result<StaticClassifier> load_static_classifier(std::string_view model_bytes, std::string_view thresholds_text,
                                                std::optional<std::string_view> mask_text,
                                                std::optional<std::string_view> known_good_text);

Verdict make_verdict(std::string_view path, std::string_view sha256, std::uint64_t size, Decision decision,
                     std::string_view source, std::string reason, std::optional<double> score,
                     std::optional<trust::TrustResult> trust);

// The largest file classify_file holds in memory. No program comes near it; a bigger file ends
// with an error text.
inline constexpr std::uint64_t kClassifyMaxBytes = std::uint64_t(256) << 20;

// What differs between the callers of classify_file.
struct ClassifyOptions {
  // The signature check; null means the platform's own (WinVerifyTrust, or the OpenSSL check).
  const trust::TrustVerifier* verifier = nullptr;
  // Remembered signature outcomes by hash, consulted before and filled after a check (only with
  // outcomes of checks that read the bytes hashed: see classify_file).
  trust::TrustCache* trust_cache = nullptr;
  // Skip the signature check: every PE goes to the model.
  bool model_only = false;
  std::uint64_t max_bytes = kClassifyMaxBytes;
  // The file systems' clock (file_clock_ns), which tells whether a file's last change is old
  // enough for its stamp to show the next one; empty means the system's.
  std::function<std::int64_t()> file_clock_ns = nullptr;
};

// The verdict for one file, or "<path>: <error>" when it cannot be opened or read. The file is
// held open until the verdict is made, and the signature check is handed its path and the open
// handle, so it reads the bytes that were hashed and scored. Its outcome goes into the trust
// cache only when the file was not written from before the hash to after the check.
Result<Verdict> classify_file(const StaticClassifier& engine, const std::filesystem::path& path,
                              const ClassifyOptions& options = {});
// The same checks on bytes already in memory (`path` is only recorded). The signature check, if
// reached, gets the path alone; its outcome is not remembered, since nothing ties what it read
// to these bytes.
Verdict classify_bytes(const StaticClassifier& engine, std::string_view path, std::string_view bytes,
                       std::string_view sha256, const ClassifyOptions& options = {});

}  // namespace vl::classify
