#pragma once
// The incident record: what the tracker knows about one fired tree, printed, written as one
// compact JSON line into the incidents folder, and added to the period report's accumulator.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "response/tracker/suspect_tracker.h"

namespace vl::response::tracker {

inline constexpr std::string_view kIncidentToolVersion = "0.2.5";

struct LineageItem {
  std::string image;
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
};

struct Incident {
  std::string id;
  std::string machine;
  std::string tool_version{kIncidentToolVersion};
  std::vector<LineageItem> chain;
  std::string trigger_image;
  std::string trigger_label;
  std::string trigger_sha256;
  double score = 0.0;
  std::vector<TimelineItem> evidence;
  std::vector<TimelineItem> actions;
  std::string story;
  std::string_view subject_kind = "process-chain";
  std::string_view outcome;
  std::uint64_t started_ms = 0;
  std::uint64_t ended_ms = 0;
  std::uint64_t files_touched = 0;
};

// The text as a JSON string literal, quotation marks included.
std::string json_quote(std::string_view text);
std::vector<std::string> timeline_lines(const std::vector<TimelineItem>& items);
std::vector<std::string> lineage_lines(const std::vector<LineageItem>& items);
// The record's one line, without a line feed. A score that is not finite is written as
// "0.000000", as for an absent one, so the line stays valid JSON.
std::string incident_line(const Incident& incident);

// Writes "<folder>/<id>.json", creating the folder. The path, or nothing (the reason printed
// through `print`).
std::optional<std::filesystem::path> write_incident_record(const Incident& incident, const std::filesystem::path& folder,
                                                           const std::function<void(std::string_view)>& print);

// The incident of one tree (by tree serial), made once: under the tracker lock, it gathers the
// evidence, chain, trigger, actions and story, prints the evidence lines, writes the record into
// `folder` and adds the period report item when the tracker has the statistics link.
void build_incident(SuspectTracker& tracker, std::uint64_t tree, const std::filesystem::path& folder);

}  // namespace vl::response::tracker
