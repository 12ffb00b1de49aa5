// The journal manifest and undo index readers over untrusted bytes: line splitting (and the
// manifest's torn lines), both line parsers (with the manifest's owner keys and its sample
// reading) and the target check, and the undo line's writer read back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "response/restore/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vl::response::RecordLines lines = vl::response::split_record_lines(bytes);
  if (lines.lines.size() > vl::response::kMaxRecordLines) __builtin_trap();
  // The manifest's lines: every piece is a part of one record line, and a whole one begins it.
  vl::response::RecordLines manifest = vl::response::split_manifest_lines(bytes);
  if (manifest.lines.size() > vl::response::kMaxRecordLines) __builtin_trap();
  if (manifest.lines.size() < lines.lines.size() && !manifest.truncated) __builtin_trap();
  for (auto piece : manifest.lines) {
    if (piece.empty() || piece.data() < bytes.data() || piece.data() + piece.size() > bytes.data() + bytes.size())
      __builtin_trap();
    if (auto m = vl::response::parse_manifest_entry(piece); m && m->owner && m->owner->mode > 07777) __builtin_trap();
  }
  for (auto line : lines.lines) {
    if (auto m = vl::response::parse_manifest_entry(line)) {
      (void)vl::response::is_safe_target(m->orig);
      if (m->orig.empty() || m->sha256.empty()) __builtin_trap();
    }
    auto sample = vl::response::parse_manifest_sample(line);
    if (sample && sample->orig.empty()) __builtin_trap();
    if (auto m = vl::response::parse_manifest_entry(line); m && (!sample || sample->orig != m->orig || sample->seq != m->seq))
      __builtin_trap();
    if (auto u = vl::response::parse_undo_entry(line)) {
      (void)vl::response::is_safe_target(u->orig);
      // What the writer makes of it reads back with the same fields (texts are valid UTF-8 here).
      std::string again = vl::response::format_undo_entry(*u);
      auto back = vl::response::parse_undo_entry(again.substr(0, again.size() - 1));
      if (!back || back->seq != u->seq || back->orig != u->orig || back->replaced_sha256 != u->replaced_sha256 ||
          back->restored_sha256 != u->restored_sha256)
        __builtin_trap();
    }
  }
  return 0;
}
