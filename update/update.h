#pragma once
// The updater's check: the offered version, the update manifest and the question whether the
// update host offers a build newer than this one.
//
// The manifest is untrusted bytes from the network. Its `version` is the only part of the offer
// that names a file on this machine, so before it is used that way it must be a plain version
// of digits and dots; the installer's extension must be a short run of letters and digits.
#include <compare>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "net/https.h"

namespace vl::update {

// This build's own version.
inline constexpr std::string_view kCurrentVersion = "0.2.5";
// The manifest's path on the update host unless VL_UPDATE_MANIFEST says otherwise.
inline constexpr std::string_view kDefaultManifestPath = "/beta/latest.json";
// The maker's download host unless VL_UPDATE_HOST says otherwise.
inline constexpr std::string_view kDefaultUpdateHost = "updates.vellacort.com";
// The largest manifest and installer downloads.
inline constexpr std::uint64_t kManifestCap = 65536;
inline constexpr std::uint64_t kInstallerCap = 67108864;
// The longest offered version and installer extension that may name a file.
inline constexpr std::size_t kMaxFileVersion = 64;
inline constexpr std::size_t kMaxExtension = 8;

inline constexpr std::string_view kUnparseable = "manifest: unparseable";

// (major, minor, patch); a greater triple is newer.
struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Reads "major.minor.patch" leniently: white space around the text and around each part is
// ignored, parts after the third are ignored, one leading "+" is allowed; a missing, empty or
// malformed part, or one above 4294967295, counts as 0.
Version parse_version(std::string_view text);

struct UpdateManifest {
  std::string version;  // as in the document
  std::string file;     // the installer's name on the update host
  std::string sha256;   // letters lower-cased
  bool operator==(const UpdateManifest&) const = default;
};

// One JSON object of at most kManifestCap bytes, without a byte-order mark, whose "version",
// "file" and "sha256" are strings; anything else gives nothing.
std::optional<UpdateManifest> parse_update_manifest(std::string_view bytes);

// The installer's extension taken from `file`: the text after the last dot of its last path
// component ("/" or "\" separate components); "exe" when there is none (no dot, or the only
// dot leads the name). Nothing when the extension is not 1 to kMaxExtension ASCII letters and
// digits.
std::optional<std::string> installer_extension(std::string_view file);

// "Vellacort-Setup-{version}.{extension}" for an offer, or "manifest: unparseable" when the
// version is not 1 to kMaxFileVersion digits and dots or the extension is refused.
Result<std::string> installer_file_name(const UpdateManifest& m);

// Where offers come from: the transport, the update host and the manifest's path.
struct UpdateSource {
  net::HttpsTransport* https = nullptr;
  std::string host;
  std::string manifest_path;
};

// VL_UPDATE_HOST when set and valid Unicode (unchanged, even when empty), else the maker's host.
std::string update_host();
// VL_UPDATE_MANIFEST when set and valid Unicode (unchanged), else "/beta/latest.json".
std::string update_manifest_path();
// The system transport with update_host() and update_manifest_path(), read now.
UpdateSource default_update_source();

// The manifest fetched and parsed: "manifest fetch: {}" or "manifest: unparseable" on failure.
Result<UpdateManifest> fetch_manifest(const UpdateSource& src);

// The offered version when it is newer than `current` (and can name an installer file),
// nothing when it is not newer, or an error text. Prints nothing.
Result<std::optional<std::string>> check_update_available(const UpdateSource& src,
                                                          std::string_view current);

// Exit codes of the check command, read by the tray.
inline constexpr int kExitAvailable = 0;
inline constexpr int kExitUpToDate = 10;
inline constexpr int kExitCheckFailed = 1;

// The command `check-update-available`: the newer version on `out` (0), "up to date (this build
// is 0.2.5)" on `out` (10), or "update check failed: {}" on `err` (1).
int cmd_check_update_available(const UpdateSource& src, std::FILE* out, std::FILE* err);

}  // namespace vl::update
