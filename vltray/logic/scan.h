#pragma once
// The tray's file scan: the detection engine loaded from the install folder on first use and
// kept, one file classified, and the result box's text.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "engine/classify/classifier.h"
#include "vltray/logic/host.h"

namespace vl::tray {

// The engine files in the install folder, in the loader's order.
inline constexpr std::string_view kModelFile = "model-v4.txt";
inline constexpr std::string_view kThresholdsFile = "thresholds-v4.json";
inline constexpr std::string_view kMaskFile = "disarm_mask-v4.json";
inline constexpr std::string_view kAllowlistFile = "allowlist.txt";

// Holds nothing or one loaded engine; a failed load leaves it empty, so the next scan tries
// again. Once loaded the engine stays for the life of the cell.
class EngineCell {
 public:
  // Loads the four engine files from `folder` unless already loaded, and adds the known-good
  // hashes of the stored signed definitions. Empty on success, else the loader's error text.
  std::optional<std::string> ensure_loaded(const std::filesystem::path& folder);
  bool loaded() const { return engine_.has_value(); }
  // Classifies one file with the signature check on; call after a successful ensure_loaded.
  vl::Result<vl::classify::Verdict> scan(const std::filesystem::path& file) const;

 private:
  std::optional<vl::classify::StaticClassifier> engine_;
};

// The first line and the icon of the result box for a decision.
std::string_view decision_line(vl::classify::Decision d);
BoxIcon decision_icon(vl::classify::Decision d);

// The result box's body for the verdict of the file at `path` (as the user chose it).
std::string scan_result_body(const vl::classify::Verdict& v, std::string_view path);

}  // namespace vl::tray
