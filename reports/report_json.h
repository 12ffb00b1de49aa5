#pragma once
// The pieces the period report and the scan report share: entry and item objects, the reports
// folder, the machine name, file stamps and the pretty form of a report document.
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.h"
#include "common/result.h"
#include "reports/period_stats.h"

namespace vl::reports {

inline constexpr std::string_view kToolText = "vlsvc 0.2.5";

// One object per entry: "path" (user name redacted), "score", "sha256", "signer" (null when
// absent), "size", "verdict". A score that is not a finite number is written as null.
nlohmann::json report_entries_to_json(const std::vector<ScanEntry>& entries);
// One object per item: "confidence", "files_touched", "outcome", "sha256", "span_seconds",
// "trigger", written as kept.
nlohmann::json incident_items_to_json(const std::vector<IncidentItem>& items);

// The folder "reports" beside `log_path` ("./reports" when the path has no parent folder).
std::filesystem::path reports_dir(const std::filesystem::path& log_path);

// COMPUTERNAME, or "unknown" when it is missing or not valid Unicode text.
std::string machine_name();

// The local time as "2026-03-01-14-05-09": the time stamp with its spaces and colons as "-".
std::string file_stamp(const vl::LocalTime& t);

// The document with two-space indentation, keys in order, no newline after the last brace.
// Fails (with the library's text) on text that is not UTF-8.
vl::Result<std::string> serialise_pretty(const nlohmann::json& doc);

}  // namespace vl::reports
