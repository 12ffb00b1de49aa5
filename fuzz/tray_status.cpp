// The tray's reading of the status file over untrusted bytes, and the icon state it leads to.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vltray/logic/presentation.h"
#include "vltray/logic/status.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto status = vl::tray::parse_status(bytes);
  if (status && status->protecting != (status->state == vl::tray::TrayState::Protecting)) __builtin_trap();
  vl::tray::TrayCells cells;
  for (std::uint64_t now : {std::uint64_t(0), std::uint64_t(1'700'000'000), ~std::uint64_t(0)}) {
    auto p = vl::tray::refresh_presentation(cells, [&] { return status; }, now);
    if (vl::tray::utf16_field(p.tooltip, vl::tray::kTipUnits).size() > vl::tray::kTipUnits) __builtin_trap();
    if (status && status->mode.size() > size) __builtin_trap();
  }
  return 0;
}
