// The POSIX trust backend: the embedded signature checked with OpenSSL against configured
// anchors. There are no catalogs here, so the catalog step never finds one.
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "engine/trust/authenticode_posix.h"
#include "common/text.h"
#include "engine/trust/trust.h"

namespace vl::trust {
namespace {

std::filesystem::path default_anchors_file() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::path(std::string(default_anchors_name));
  // With the program at /opt/app/tool this gives /opt/app/authenticode-roots.pem.
  return exe.parent_path() / std::string(default_anchors_name);
}

// Obtains its anchors once, at construction, and uses them for each check.
class PosixBackend final : public TrustBackend {
 public:
  explicit PosixBackend(const TrustOptions& options)
      : anchors_(Anchors::from_pem_file(options.anchors_file.empty() ? default_anchors_file()
                                                                                   : options.anchors_file)) {}

  RawTrust verify_embedded(std::string_view path, NativeFile file) const override {
    // A descriptor passed in stays the caller's and is not closed here; only one opened below is.
    if (file != no_file) {
      return check_embedded(FdSource(static_cast<int>(file)), anchors_);
    }
    int fd = ::open(path_from_utf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    // classify_trust turns file_error into Invalid, so a file that cannot be opened is not
    // reported as NotSigned.
    if (fd < 0) {
      RawTrust raw;
      raw.hresult = hresult::file_error;
      return raw;
    }
    RawTrust raw = check_embedded(FdSource(fd), anchors_);
    ::close(fd);
    return raw;
  }

  // Always empty, so decide_trust answers NotSigned for a file whose embedded check found no
  // signature.
  std::optional<RawTrust> verify_catalog(std::string_view, NativeFile) const override { return std::nullopt; }

 private:
  Anchors anchors_;
};

}  // namespace

std::unique_ptr<TrustBackend> make_system_trust_backend(const TrustOptions& options) {
  return std::make_unique<PosixBackend>(options);
}

}  // namespace vl::trust
