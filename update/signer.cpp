// The installer's signer check.
#include "update/signer.h"

#include <fmt/format.h>

#include "common/open_file.h"
#include "common/text.h"

namespace vl::update {
namespace {

// The signer is optional, so it is tested before it is read; a Valid result without a name is a
// no.
bool is_maker(const trust::TrustResult& r) {
  return r.status == trust::TrustStatus::Valid && r.signer &&
         ascii_lower(*r.signer).find(kMakerName) != std::string::npos;
}

}  // namespace

bool verify_installer_signer(const trust::TrustVerifier& verifier, std::string_view path) {
  auto file = OpenFile::open(path_from_utf8(path));
  if (!file) return false;
  // `file` stays open until the check has returned, so the native handle is valid throughout.
  return verify_installer_signer(verifier, path, file->native());
}

bool verify_installer_signer(const trust::TrustVerifier& verifier, std::string_view path, trust::NativeFile file) {
  return is_maker(verifier.verify_file(path, file));
}

std::string check_installer(const trust::TrustVerifier& verifier, std::string_view path) {
  auto file = OpenFile::open(path_from_utf8(path));
  if (!file) return "cannot open: " + file.error();
  // The verdict comes from the same `is_maker` as the update's own check, so this command and an
  // update agree on the same trust result.
  trust::TrustResult r = verifier.verify_file(path, file->native());
  std::string signer = "None";
  if (r.signer) {
    signer = "Some(\"";
    for (char c : *r.signer) {
      // Quotes and backslashes get a backslash in front, so the end of the name stays clear: A"B
      // is shown as Some("A\"B").
      if (c == '"' || c == '\\') signer += '\\';
      signer += c;
    }
    signer += "\")";
  }
  return fmt::format("status={} signer={} -> {}", trust::trust_status_name(r.status), signer,
                     is_maker(r) ? "ACCEPT (would auto-update from this)" : "REJECT (would refuse)");
}

// A REJECT or an unopenable file shows only in the text, so scripts must read the line and not the
// exit code.
int cmd_check_signer(const trust::TrustVerifier& verifier, std::string_view path, std::FILE* out) {
  std::string line = check_installer(verifier, path) + "\n";
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
  return 0;
}

}  // namespace vl::update
