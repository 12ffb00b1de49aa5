/*
 * Turns the raw text of journal manifests and undo indexes into checked entries, and formats undo
 * entries back into lines. Text is first split into line views, then each line is parsed on its
 * own, so a bad line costs only itself. The field readers give an empty, zero or false value for
 * an absent or wrongly typed field, and the parse functions decide which of those are errors.
 * Parsing does not judge whether a path may be written to; callers must check that separately.
 */
#include "response/restore/records.h"

#include "common/json.h"
#include "common/text.h"

namespace vl::response {

// The returned views point into `text`, so the caller must keep that buffer alive and unchanged.
RecordLines split_record_lines(std::string_view text) {
  RecordLines out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = vl::trim(line);
    if (line.empty()) continue;
    // Tested only once a further non-empty line is found, so blank lines do not count and a file
    // of exactly the maximum is not marked truncated.
    if (out.lines.size() >= kMaxRecordLines) {
      out.truncated = true;
      break;
    }
    out.lines.push_back(line);
  }
  return out;
}

RecordLines split_manifest_lines(std::string_view text) {
  // Inside a whole manifest line `{"seq":` appears only at its start (quotes in `orig` are
  // escaped), so one further in begins a line that was appended to a torn one.
  constexpr std::string_view kLineStart = "{\"seq\":";
  RecordLines whole = split_record_lines(text);
  RecordLines out;
  out.truncated = whole.truncated;
  for (std::string_view line : whole.lines) {
    // Searching from 1 passes over the line's own start. For example `{"seq":4,"or{"seq":5,...}`
    // gives `{"seq":4,"or`, then the whole line of seq 5.
    for (std::size_t at; (at = line.find(kLineStart, 1)) != std::string_view::npos; line = line.substr(at)) {
      std::string_view torn = vl::trim(line.substr(0, at));
      if (!torn.empty()) out.lines.push_back(torn);
    }
    out.lines.push_back(line);
  }
  // Cutting torn lines apart can raise the count above the cap the first split kept to.
  if (out.lines.size() > kMaxRecordLines) {
    out.lines.resize(kMaxRecordLines);
    out.truncated = true;
  }
  return out;
}

namespace {

vl::Result<nlohmann::json, RecordError> parse_object(std::string_view line) {
  if (line.size() > kMaxRecordLineBytes)
    return vl::Err<RecordError>{{RecordProblem::NotJson, "line longer than " + std::to_string(kMaxRecordLineBytes) + " bytes", 0}};
  auto j = vl::parse_json(line);
  if (!j) return vl::Err<RecordError>{{RecordProblem::NotJson, j.error(), 0}};
  return std::move(*j);
}

std::uint64_t seq_of(const nlohmann::json& j) {
  if (!j.is_object()) return 0;
  auto it = j.find("seq");
  if (it == j.end() || !it->is_number_integer()) return 0;
  // Read as unsigned first, since a value above the signed 64-bit range would not survive the
  // signed read below.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  std::int64_t v = it->get<std::int64_t>();
  return v < 0 ? 0 : std::uint64_t(v);
}

std::optional<FileIdentity> identity_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto id = j.find("file_id"), vol = j.find("volume");
  if (id == j.end() || vol == j.end() || !id->is_number_unsigned() || !vol->is_number_unsigned()) return std::nullopt;
  FileIdentity out{vol->get<std::uint64_t>(), id->get<std::uint64_t>()};
  if (out.file_id == 0) return std::nullopt;
  return out;
}

std::string text_of(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The range is checked on the 64-bit value before narrowing: 4294967296 would otherwise become 0,
// which as a uid means root.
std::optional<std::uint32_t> u32_of(const nlohmann::json& j, const char* key, std::uint32_t max) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
  const std::uint64_t v = it->get<std::uint64_t>();
  if (v > max) return std::nullopt;
  return std::uint32_t(v);
}

std::optional<FileOwnership> owner_of(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  // The mode limit admits permission, set-id and sticky bits only. JSON holds it in decimal: 420
  // is 0644, while 33188 (0100644, with file type bits) is refused and the whole ownership with
  // it.
  auto uid = u32_of(j, "uid", 0xFFFFFFFFu), gid = u32_of(j, "gid", 0xFFFFFFFFu), mode = u32_of(j, "mode", 07777);
  if (!uid || !gid || !mode) return std::nullopt;
  return FileOwnership{*uid, *gid, *mode};
}

bool unheld_of(const nlohmann::json& j) {
  if (!j.is_object()) return false;
  auto it = j.find("unheld");
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

vl::Result<ManifestEntry, RecordError> parse_manifest_entry(std::string_view line) {
  auto j = parse_object(line);
  if (!j) return vl::Err<RecordError>{j.error()};
  // Filled by position, so the order must match the fields of ManifestEntry.
  ManifestEntry e{seq_of(*j), text_of(*j, "orig"), text_of(*j, "sha256"), owner_of(*j), unheld_of(*j),
                  identity_of(*j)};
  if (e.orig.empty() || e.sha256.empty())
    return vl::Err<RecordError>{{RecordProblem::MissingField, "orig/sha256", e.seq}};
  return e;
}

vl::Result<ManifestEntry, RecordError> parse_manifest_sample(std::string_view line) {
  auto j = parse_object(line);
  if (!j) return vl::Err<RecordError>{j.error()};
  // Owner, unheld and identity keep their defaults here even when the line has them.
  ManifestEntry e{seq_of(*j), text_of(*j, "orig"), text_of(*j, "sha256")};
  if (e.orig.empty()) return vl::Err<RecordError>{{RecordProblem::MissingField, "orig", e.seq}};
  return e;
}

vl::Result<UndoEntry, RecordError> parse_undo_entry(std::string_view line) {
  auto j = parse_object(line);
  if (!j) return vl::Err<RecordError>{j.error()};
  UndoEntry e{seq_of(*j), text_of(*j, "orig"), text_of(*j, "replaced_sha256"),
              text_of(*j, "restored_sha256")};
  // An empty restored hash is accepted: it marks a name that was taken away, not rewritten.
  if (e.orig.empty() || e.replaced_sha256.empty())
    return vl::Err<RecordError>{{RecordProblem::MissingField, "orig/replaced_sha256", e.seq}};
  return e;
}

std::string format_undo_entry(const UndoEntry& e) {
  nlohmann::json j;
  j["orig"] = e.orig;
  j["replaced_sha256"] = e.replaced_sha256;
  j["restored_sha256"] = e.restored_sha256;
  j["seq"] = e.seq;
  // Compact output escapes line feeds inside strings, so an entry stays on one line; the `replace`
  // handler substitutes invalid UTF-8 where the default would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool is_safe_target(std::string_view orig) {
  if (orig.empty() || orig.find('\0') != std::string_view::npos) return false;
  bool absolute = orig.starts_with("\\Device\\") || orig.starts_with("\\\\?\\") ||
                  vl::path_from_utf8(orig).is_absolute();
  if (!absolute) return false;
  std::size_t start = 0;
  // Runs one past the end so that the last component is tested too: "/a/.." is refused at i = 5,
  // while "/a/..b" passes. Both separators count on every platform.
  for (std::size_t i = 0; i <= orig.size(); ++i) {
    if (i == orig.size() || orig[i] == '/' || orig[i] == '\\') {
      if (orig.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace vl::response
