/*
 * Turns scan entries and incident items into JSON arrays, and supplies the folder, machine name,
 * stamp and text form that reports need. The builders only make values in memory; serialise_pretty
 * is the step where bad text shows up, as an error result and not an exception.
 */
#include "reports/report_json.h"

#include <cmath>

#include "net/https.h"

namespace vl::reports {
namespace {

nlohmann::json number_or_null(double v) {
  // JSON has no form for infinity or NaN.
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

nlohmann::json report_entries_to_json(const std::vector<ScanEntry>& entries) {
  // Starting from an explicit array makes an empty list come out as [] and not null.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : entries) {
    nlohmann::json o = nlohmann::json::object();
    o["path"] = vl::net::redact_user_path(e.path);
    o["score"] = number_or_null(e.score);
    o["sha256"] = e.sha256;
    o["signer"] = e.signer ? nlohmann::json(*e.signer) : nlohmann::json(nullptr);
    o["size"] = e.size;
    o["verdict"] = e.verdict;
    out.push_back(std::move(o));
  }
  return out;
}

nlohmann::json incident_items_to_json(const std::vector<IncidentItem>& items) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& i : items) {
    nlohmann::json o = nlohmann::json::object();
    o["confidence"] = i.confidence;
    o["files_touched"] = i.files_touched;
    o["outcome"] = i.outcome;
    o["sha256"] = i.sha256;
    o["span_seconds"] = number_or_null(i.span_seconds);
    o["trigger"] = i.trigger;
    out.push_back(std::move(o));
  }
  return out;
}

std::filesystem::path reports_dir(const std::filesystem::path& log_path) {
  std::filesystem::path parent = log_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "reports";
}

std::string machine_name() {
  return vl::net::detail::env_text("COMPUTERNAME").value_or("unknown");
}

std::string file_stamp(const vl::LocalTime& t) {
  std::string s = vl::format_timestamp(t);
  // Colons are not allowed in Windows file names, and spaces are awkward in commands.
  for (char& c : s)
    if (c == ' ' || c == ':') c = '-';
  return s;
}

vl::Result<std::string> serialise_pretty(const nlohmann::json& doc) {
  try {
    // dump throws when a string is not valid UTF-8; the catch turns that into the error result.
    return doc.dump(2);
  } catch (const std::exception& e) {
    return vl::err(e.what());
  }
}

}  // namespace vl::reports
