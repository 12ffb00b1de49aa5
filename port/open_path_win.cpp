/*
 * Builds the path to open directly from the request's UTF-16 units.
 */
#include "port/open_path.h"

namespace vl::port {

std::optional<std::filesystem::path> request_open_path(const ScanRequest& r) {
  std::u16string units = request_path_units(r);
  static constexpr std::u16string_view kDevice = u"\\Device\\";
  std::wstring wide;
  if (units.size() >= kDevice.size() && std::u16string_view(units).starts_with(kDevice))
    wide = L"\\\\?\\GLOBALROOT";
  // Copying unit by unit, without passing through UTF-8, keeps unpaired surrogates.
  wide.append(units.begin(), units.end());
  return std::filesystem::path(std::move(wide));
}

}  // namespace vl::port
