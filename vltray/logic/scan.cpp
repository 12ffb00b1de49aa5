/*
 * Loads the detection engine once from four files, classifies a chosen file with it, and turns the
 * verdict into the text and icon of a result box. ensure_loaded has to succeed before scan, which
 * otherwise returns an error. The engine is kept in the cell, so later scans skip the loading.
 */
#include "vltray/logic/scan.h"

#include <fmt/format.h>

#include "common/text.h"
#include "engine/definitions/definitions.h"
#include "vltray/logic/texts.h"

namespace vl::tray {

std::optional<std::string> EngineCell::ensure_loaded(const std::filesystem::path& folder) {
  if (engine_) return std::nullopt;
  auto in = [&](std::string_view name) { return folder / vl::path_from_utf8(name); };
  auto loaded = vl::classify::load_engine_files(in(kModelFile), in(kThresholdsFile), in(kMaskFile), in(kAllowlistFile));
  if (!loaded) return loaded.error();
  // Extended as a local and moved into engine_ last, so an exception while the hashes are inserted
  // leaves the cell empty, not holding a half-extended engine.
  vl::classify::StaticClassifier engine = std::move(loaded).value();
  // A rejected or missing stored copy leaves the engine without it; the tray has no console
  // for the rejection line.
  if (auto defs = vl::definitions::load_stored_definitions(vl::definitions::stored_definitions_path(), nullptr))
    engine.known_good.insert(defs->allow.begin(), defs->allow.end());
  engine_ = std::move(engine);
  return std::nullopt;
}

vl::Result<vl::classify::Verdict> EngineCell::scan(const std::filesystem::path& file) const {
  if (!engine_) return vl::err("the detection engine is not loaded");
  vl::classify::ClassifyOptions options;  // the platform's signature check, no cache, not model-only
  return vl::classify::classify_file(*engine_, file, options);
}

std::string_view decision_line(vl::classify::Decision d) {
  switch (d) {
    case vl::classify::Decision::Allow: return "Allowed";
    case vl::classify::Decision::Arbitrate: return "Would ask for a second opinion";
    case vl::classify::Decision::Block: return "Would block";
  }
  // Reached by a value that no case names; it gets the strictest wording, and decision_icon
  // likewise gives it the warning icon.
  return "Would block";
}

BoxIcon decision_icon(vl::classify::Decision d) {
  return d == vl::classify::Decision::Allow ? BoxIcon::Information : BoxIcon::Warning;
}

std::string scan_result_body(const vl::classify::Verdict& v, std::string_view path) {
  std::string score = v.score ? fmt::format(fmt::runtime(kScanScoreLine), *v.score) : std::string();
  std::string signer;
  if (v.trust) {
    // A signer is named only when the signature holds: a tampered signed file names nobody.
    std::string source = v.trust->source.value_or("");
    if (v.trust->status == vl::trust::TrustStatus::Invalid) {
      signer = std::string(kScanInvalidSignatureLine) + (source.empty() ? std::string() : " (" + source + ")");
    } else if (v.trust->status == vl::trust::TrustStatus::Valid && v.trust->signer) {
      signer = fmt::format(fmt::runtime(kScanSignerLine), *v.trust->signer, source);
    } else {
      // Also taken by a Valid signature without a signer name, which could not be dereferenced
      // above.
      signer = fmt::format(fmt::runtime(kScanSignatureLine), source);
    }
  }
  // The template is parsed at run time: a placeholder without a matching argument throws
  // fmt::format_error instead of failing the build. Score and signer are empty strings when the
  // verdict lacks them.
  return fmt::format(fmt::runtime(kScanBody), decision_line(v.decision), path, v.source, v.reason, score,
                     signer, v.sha256);
}

}  // namespace vl::tray
