#pragma once
// The pending-report sender: uploads the reports that wait in the reports folder, oldest name
// first, stopping at the first failure; an accepted report is renamed to end ".sent.json".
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "net/https.h"

namespace vl::reports {

inline constexpr std::string_view kPendingSuffix = ".pending.json";
inline constexpr std::string_view kSentSuffix = ".sent.json";

// The largest report the sender reads and posts (a scan report with the default 1000 feature
// vectors is about 13 MB). A larger file is passed over with a line and stays where it is.
inline constexpr std::uint64_t kMaxReportBytes = std::uint64_t(256) << 20;

// The waiting reports of a folder listing: entries whose name is valid Unicode text ending
// ".pending.json", in listing order. Empty when the folder cannot be listed.
std::vector<std::filesystem::path> list_pending_reports(const std::filesystem::path& dir);

// The name a report gets once sent: every ".pending.json" replaced by ".sent.json".
std::string sent_name(std::string_view pending_name);

// Whether a report of this pending name was sent already (its sent name exists), so that a new
// report of the same second takes another name instead of overwriting the sent one later.
bool sent_name_taken(const std::filesystem::path& pending);

// Uploads the waiting reports of `dir` through `https` to `ingest_endpoint()`. Every outcome is a
// line on `out`: "report sent: {}", "upload failed ({}); {} report(s) waiting in {}, will retry".
void send_pending_reports(const std::filesystem::path& dir, vl::net::HttpsTransport& https, std::FILE* out);

}  // namespace vl::reports
