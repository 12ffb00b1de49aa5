#include "vltray/logic/presentation.h"

#include <fmt/format.h>

#include "common/text.h"
#include "vltray/logic/texts.h"

namespace vl::tray {

Presentation refresh_presentation(TrayCells& cells, const StatusReader& read, std::uint64_t now) {
  bool protecting = fresh_protecting(read(), now);
  if (!protecting && fresh_restart_required(read(), now)) {
    cells.blink_phase = false;
    Presentation p{IconImage::Shield, std::string(kTipRestart), std::nullopt};
    if (!cells.balloon_shown) {
      cells.balloon_shown = true;
      p.balloon = Balloon{std::string(kBalloonTitle), std::string(kBalloonText)};
    }
    return p;
  }
  cells.balloon_shown = false;
  // The first reading may have seen a protecting status; the file is read once more so the
  // icon follows the newest state.
  if (fresh_protecting(read(), now)) {
    cells.blink_phase = false;
    return Presentation{IconImage::Shield, fmt::format(fmt::runtime(kTipProtecting), kTrayVersion),
                        std::nullopt};
  }
  bool old = cells.blink_phase;
  cells.blink_phase = !old;
  return Presentation{old ? IconImage::Shield : IconImage::Error, std::string(kTipNotProtecting),
                      std::nullopt};
}

std::string start_tooltip() { return fmt::format(fmt::runtime(kTipStart), kTrayVersion); }

std::u16string utf16_field(std::string_view text, std::size_t max_units) {
  std::u16string w = vl::utf8_to_utf16(text);
  if (w.size() <= max_units) return w;
  std::size_t n = max_units;
  // A high surrogate as the last kept unit would lose its partner.
  if (n > 0 && w[n - 1] >= 0xD800 && w[n - 1] <= 0xDBFF) --n;
  w.resize(n);
  return w;
}

}  // namespace vl::tray
