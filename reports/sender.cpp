/*
 * Lists the pending reports of a folder, posts them one at a time in name order and renames each
 * accepted one. The file name is the only record of what is still to be sent, so a report that was
 * not accepted is found again by the next call. A failed upload ends the call, while a report that
 * cannot be read is passed over and the rest go on.
 */
#include "reports/sender.h"

#include <fmt/core.h>

#include <algorithm>
#include <system_error>

#include "common/stored_file.h"
#include "common/text.h"
#include "reports/report_files.h"

namespace vl::reports {
namespace fs = std::filesystem;

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::vector<fs::path> list_pending_reports(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    auto name = unicode_file_name(it->path());
    // Entries without a valid Unicode name are left out here, which is what lets the sender
    // dereference unicode_file_name for each listed path.
    if (name && ends_with(*name, kPendingSuffix)) out.push_back(it->path());
  }
  return out;
}

std::string sent_name(std::string_view pending_name) {
  std::string out;
  for (std::size_t at = 0;;) {
    const std::size_t hit = pending_name.find(kPendingSuffix, at);
    if (hit == std::string_view::npos) {
      out.append(pending_name.substr(at));
      return out;
    }
    // The text between two hits is copied as it is, so "a.pending.json.pending.json" becomes
    // "a.sent.json.sent.json".
    out.append(pending_name.substr(at, hit - at));
    out.append(kSentSuffix);
    at = hit + kPendingSuffix.size();
  }
}

bool sent_name_taken(const fs::path& pending) {
  auto name = unicode_file_name(pending);
  std::error_code ec;
  // symlink_status does not follow links, so a link whose target is gone still counts as a taken
  // name.
  return name && fs::exists(fs::symlink_status(pending.parent_path() / vl::path_from_utf8(sent_name(*name)), ec));
}

void send_pending_reports(const fs::path& dir, vl::net::HttpsTransport& https, std::FILE* out) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<fs::path> pending = list_pending_reports(dir);
  // One folder: the byte order of the names, which begin with the local time, oldest first.
  std::sort(pending.begin(), pending.end(), [](const fs::path& a, const fs::path& b) {
    // '.' sorts before '_', so "x.pending.json" is sent before "x_002.pending.json" of the same
    // second.
    return *unicode_file_name(a) < *unicode_file_name(b);
  });
  for (const fs::path& path : pending) {
    ReportBytes report = read_regular_file_no_follow(path, kMaxReportBytes);
    if (report.status == ReportRead::too_large) {
      print_flushed(out, fmt::format("report not sent: {} is larger than {} bytes\n", vl::path_text(path), kMaxReportBytes));
      continue;
    }
    if (report.status != ReportRead::ok) continue;
    const auto [host, url_path] = vl::net::ingest_endpoint();
    auto posted = https.post_json(host, url_path, report.bytes);
    if (posted) {
      const fs::path sent = path.parent_path() / vl::path_from_utf8(sent_name(*unicode_file_name(path)));
      (void)vl::rename_replacing(path, sent);  // a failed rename is posted again next time
      print_flushed(out, fmt::format("report sent: {}\n", vl::path_text(sent)));
      continue;
    }
    // The folder is listed again, so the number includes the report that just failed and any that
    // were passed over.
    const std::size_t waiting = list_pending_reports(dir).size();
    print_flushed(out, fmt::format("upload failed ({}); {} report(s) waiting in {}, will retry\n", posted.error().text(),
                           waiting, vl::path_text(dir)));
    return;
  }
}

}  // namespace vl::reports
