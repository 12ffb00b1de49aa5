#pragma once
// What the notification icon shows on each 700 ms tick: image, tooltip, the restart balloon
// once per episode, and the blinking while the PC is not protected.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vltray/logic/status.h"

namespace vl::tray {

inline constexpr std::size_t kTipUnits = 127;           // tooltip, UTF-16 code units
inline constexpr std::size_t kBalloonTitleUnits = 63;
inline constexpr std::size_t kBalloonTextUnits = 255;

// State kept between ticks on the UI thread.
struct TrayCells {
  bool balloon_shown = false;  // shown in the current restart-required episode
  bool blink_phase = false;    // flipped on every not-protecting tick
};

enum class IconImage : std::uint8_t { Shield, Error };

struct Balloon {
  std::string title;
  std::string text;
  bool operator==(const Balloon&) const = default;
};

struct Presentation {
  IconImage icon = IconImage::Shield;
  std::string tooltip;
  std::optional<Balloon> balloon;  // shown after the icon is changed
  bool operator==(const Presentation&) const = default;
};

using StatusReader = std::function<std::optional<TrayStatus>()>;

// One tick. `read` is called up to three times (protecting? restart required? protecting?), as
// the file may change between readings.
Presentation refresh_presentation(TrayCells& cells, const StatusReader& read, std::uint64_t now);

// The tooltip shown while the icon is first added: "Vellacort 0.2.5".
std::string start_tooltip();

// UTF-8 text as UTF-16 for a fixed Windows field of `max_units` code units (not counting the
// terminating NUL): cut to at most that many, never between the two halves of a pair.
std::u16string utf16_field(std::string_view text, std::size_t max_units);

}  // namespace vl::tray
