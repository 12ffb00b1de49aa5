// The updater's check: version and manifest parsing, the installer's file name, the check.
#include "update/update.h"

#include <utility>

#include "common/json.h"
#include "common/text.h"

namespace vl::update {
namespace {

// One version part: optional "+", then decimal digits only, at most 4294967295; else 0.
std::uint32_t version_part(std::string_view part) {
  // Trimming comes before the sign and is not repeated after it: " +1 " gives 1, but "+ 1" gives 0
  // because the space is then no digit.
  part = trim(part);
  if (!part.empty() && part.front() == '+') part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + std::uint64_t(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and the
    // 64-bit sum cannot wrap, however long the part is.
    if (v > 0xFFFFFFFFull) return 0;
  }
  return std::uint32_t(v);
}

// Plain ranges do not depend on the locale and can take a negative char, which std::isalnum
// cannot.
bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Stricter than parse_version because this text becomes part of a file name: nothing is trimmed,
// and a separator, space, "%" or letter refuses the whole version.
bool is_file_version(std::string_view v) {
  if (v.empty() || v.size() > kMaxFileVersion) return false;
  for (char c : v) {
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

}  // namespace

Version parse_version(std::string_view text) {
  text = trim(text);
  std::uint32_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    std::size_t dot = text.find('.');
    // Without a further dot, substr takes all that is left and the loop stops, leaving the other
    // parts at 0: "1.0" gives {1, 0, 0}.
    parts[i] = version_part(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::optional<UpdateManifest> parse_update_manifest(std::string_view bytes) {
  // Checked before parsing, so an oversized document costs no parser work.
  if (bytes.size() > kManifestCap) return std::nullopt;
  // Refused here, so the result does not depend on how parse_json treats a byte-order mark.
  if (bytes.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto doc = parse_json(bytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  UpdateManifest m;
  // Each pair joins a key to the field of m it fills. A missing or non-string value returns at
  // once, and the half-filled m is dropped.
  for (auto [key, out] : {std::pair{"version", &m.version}, std::pair{"file", &m.file},
                          std::pair{"sha256", &m.sha256}}) {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  for (char& c : m.sha256) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return m;
}

std::optional<std::string> installer_extension(std::string_view file) {
  // The folder part is cut off first, so a dot in a folder name is not taken for the start of an
  // extension.
  std::size_t sep = file.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? file : file.substr(sep + 1);
  std::size_t dot = name.rfind('.');
  // ".hidden" gets the default, but "x." does have an extension, an empty one, and is refused
  // below.
  if (dot == std::string_view::npos || dot == 0) return std::string("exe");
  std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > kMaxExtension) return std::nullopt;
  for (char c : ext) {
    if (!is_ascii_alnum(c)) return std::nullopt;
  }
  return std::string(ext);
}

Result<std::string> installer_file_name(const UpdateManifest& m) {
  auto ext = installer_extension(m.file);
  if (!ext || !is_file_version(m.version)) return err(std::string(kUnparseable));
  return "Vellacort-Setup-" + m.version + "." + *ext;
}

std::string update_host() {
  auto v = net::detail::env_text("VL_UPDATE_HOST");
  return v ? std::move(*v) : std::string(kDefaultUpdateHost);
}

std::string update_manifest_path() {
  auto v = net::detail::env_text("VL_UPDATE_MANIFEST");
  return v ? std::move(*v) : std::string(kDefaultManifestPath);
}

UpdateSource default_update_source() {
  // The source keeps just a pointer to the transport, which must outlive it.
  return UpdateSource{&net::system_https(), update_host(), update_manifest_path()};
}

Result<UpdateManifest> fetch_manifest(const UpdateSource& src) {
  auto body = src.https->get(src.host, src.manifest_path, kManifestCap);
  // A transport failure keeps its own text, so it can be told apart from a manifest that arrived
  // but could not be used.
  if (!body) return err("manifest fetch: " + body.error().text());
  auto m = parse_update_manifest(*body);
  if (!m) return err(std::string(kUnparseable));
  return std::move(*m);
}

Result<std::optional<std::string>> check_update_available(const UpdateSource& src,
                                                          std::string_view current) {
  auto m = fetch_manifest(src);
  if (!m) return err(m.error());
  // Comes before the name check, so an offer that is not newer counts as up to date even if its
  // name would be refused.
  if (!(parse_version(m->version) > parse_version(current))) return std::optional<std::string>{};
  // An offer that cannot name its installer is not announced as available.
  auto name = installer_file_name(*m);
  if (!name) return err(name.error());
  // The text is returned as the manifest wrote it; having passed installer_file_name, it holds
  // nothing but digits and dots.
  return std::optional<std::string>{m->version};
}

// Inside this function `err` is the stream and hides the err() helper used above.
int cmd_check_update_available(const UpdateSource& src, std::FILE* out, std::FILE* err) {
  auto r = check_update_available(src, kCurrentVersion);
  if (!r) {
    std::fprintf(err, "update check failed: %s\n", r.error().c_str());
    std::fflush(err);
    return kExitCheckFailed;
  }
  if (*r) {
    std::fprintf(out, "%s\n", (*r)->c_str());
  } else {
    // The precision bounds the read, since a string_view does not promise a terminating null;
    // printf wants it as an int.
    std::fprintf(out, "up to date (this build is %.*s)\n", int(kCurrentVersion.size()),
                 kCurrentVersion.data());
  }
  std::fflush(out);
  return *r ? kExitAvailable : kExitUpToDate;
}

}  // namespace vl::update
