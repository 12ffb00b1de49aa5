#include "vltray/logic/presentation.h"

#include <gtest/gtest.h>

#include <vector>

#include "vltray/logic/tests/fake_host.h"
#include "vltray/logic/texts.h"

using namespace vl::tray;
using vl::tray::testing::kNow;
using vl::tray::testing::status;

namespace {

const std::string kProtectingTip = "Vellacort 0.2.5: protecting";

// One tick with the same reading every time the file is read.
Presentation tick(TrayCells& cells, std::optional<TrayStatus> reading, int* reads = nullptr) {
  int n = 0;
  auto p = refresh_presentation(cells, [&] { ++n; return reading; }, kNow);
  if (reads) *reads = n;
  return p;
}

}  // namespace

TEST(TrayPresentation, EachReading) {
  using S = TrayState;
  struct Case {
    std::optional<TrayStatus> reading;
    IconImage icon;
    std::string tip;
    int reads;
  } cases[] = {
      {status(S::Protecting, kNow), IconImage::Shield, kProtectingTip, 2},
      {status(S::Protecting, kNow - 30), IconImage::Shield, kProtectingTip, 2},
      {status(S::Protecting, kNow + 100), IconImage::Shield, kProtectingTip, 2},
      {status(S::RestartRequired, kNow), IconImage::Shield, std::string(kTipRestart), 2},
      // Everything else does not protect; a not-protecting stretch starts with the error icon.
      {status(S::Protecting, kNow - 31), IconImage::Error, std::string(kTipNotProtecting), 3},
      {status(S::RestartRequired, kNow - 31), IconImage::Error, std::string(kTipNotProtecting), 3},
      {status(S::Starting, kNow), IconImage::Error, std::string(kTipNotProtecting), 3},
      {status(S::Unknown, kNow), IconImage::Error, std::string(kTipNotProtecting), 3},
      {std::nullopt, IconImage::Error, std::string(kTipNotProtecting), 3},
  };
  for (const auto& c : cases) {
    TrayCells cells;
    int reads = 0;
    Presentation p = tick(cells, c.reading, &reads);
    EXPECT_EQ(p.icon, c.icon) << c.tip;
    EXPECT_EQ(p.tooltip, c.tip);
    EXPECT_EQ(reads, c.reads) << c.tip;
  }
  EXPECT_EQ(kTipNotProtecting, "\xE2\x9A\xA0 Vellacort is NOT protecting this PC - click for details");
}

TEST(TrayPresentation, BlinkAndBalloonOverASequenceOfTicks) {
  using S = TrayState;
  const auto ok = status(S::Protecting, kNow);
  const auto restart = status(S::RestartRequired, kNow);
  const auto stale = status(S::Protecting, kNow - 31);
  const Balloon balloon{std::string(kBalloonTitle), std::string(kBalloonText)};
  struct Step {
    std::optional<TrayStatus> reading;
    IconImage icon;
    bool balloon;
  } steps[] = {
      {std::nullopt, IconImage::Error, false},   // blinking: error first
      {std::nullopt, IconImage::Shield, false},
      {stale, IconImage::Error, false},
      {ok, IconImage::Shield, false},            // steady; resets the phase
      {stale, IconImage::Error, false},          // a new stretch starts with the error icon again
      {restart, IconImage::Shield, true},        // balloon on the first restart tick only
      {restart, IconImage::Shield, false},
      {restart, IconImage::Shield, false},
      {std::nullopt, IconImage::Error, false},   // the episode ends, phase was reset by restart
      {restart, IconImage::Shield, true},        // a new episode: the balloon again
      {ok, IconImage::Shield, false},
      {restart, IconImage::Shield, true},
  };
  TrayCells cells;
  int i = 0;
  for (const auto& s : steps) {
    Presentation p = tick(cells, s.reading);
    EXPECT_EQ(p.icon, s.icon) << "step " << i;
    EXPECT_EQ(p.balloon.has_value(), s.balloon) << "step " << i;
    if (p.balloon) {
      EXPECT_EQ(*p.balloon, balloon);
    }
    ++i;
  }
}

TEST(TrayPresentation, ReadingsThatChangeWithinOneTick) {
  using S = TrayState;
  struct Case {
    std::vector<std::optional<TrayStatus>> readings;
    IconImage icon;
    std::string tip;
  } cases[] = {
      // Protecting at the first reading, gone at the third: not protecting.
      {{status(S::Protecting, kNow), std::nullopt}, IconImage::Error, std::string(kTipNotProtecting)},
      // Not protecting, not restart, then protecting at the third reading.
      {{std::nullopt, std::nullopt, status(S::Protecting, kNow)}, IconImage::Shield, kProtectingTip},
      // Not protecting at first, restart required at the second.
      {{std::nullopt, status(S::RestartRequired, kNow)}, IconImage::Shield, std::string(kTipRestart)},
  };
  for (const auto& c : cases) {
    vl::tray::testing::FakeHost host;
    host.readings = c.readings;
    TrayCells cells;
    Presentation p = refresh_presentation(cells, [&] { return host.read_status(); }, host.now);
    EXPECT_EQ(p.icon, c.icon) << c.tip;
    EXPECT_EQ(p.tooltip, c.tip);
  }
}

TEST(TrayPresentation, FieldsAreCutInUtf16Units) {
  EXPECT_EQ(start_tooltip(), "Vellacort 0.2.5");
  EXPECT_EQ(utf16_field("abc", 127), u"abc");
  EXPECT_EQ(utf16_field(std::string(200, 'x'), kTipUnits).size(), 127u);
  EXPECT_EQ(utf16_field(kBalloonText, kBalloonTextUnits), vl::utf8_to_utf16(kBalloonText));
  // The warning sign is one unit; the 128th unit is cut.
  std::string tip = std::string(kTipNotProtecting) + std::string(100, 'y');
  std::u16string cut = utf16_field(tip, kTipUnits);
  EXPECT_EQ(cut.size(), 127u);
  EXPECT_EQ(cut[0], u'\u26A0');
  // A pair that would be split at the limit is dropped whole.
  std::string pair = std::string(126, 'z') + "\xF0\x9F\x98\x80";  // U+1F600, two units
  EXPECT_EQ(utf16_field(pair, 127), std::u16string(126, u'z'));
  EXPECT_EQ(utf16_field(pair, 128).size(), 128u);
}
