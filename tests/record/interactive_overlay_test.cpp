/*
 * Checks the exact bytes the overlay functions produce for drawing and clearing a label on the
 * terminal's top row. Each table case hands in the placement of the previous drawing and compares
 * both the bytes and the updated placement, since a later drawing or clear relies on that to blank
 * the right cells. A last test fixes the label texts themselves.
 */
#include "record/interactive_overlay.h"

#include <gtest/gtest.h>

#include <string>

namespace scrivette::record {
namespace {

// Held as std::string so that the expected values below can be joined to literals with +.
const std::string kNormal(overlay::kNormalStyle);
const std::string kWarning(overlay::kWarningStyle);

struct OverlayCase {
  const char* name;
  enum Kind { kNotification, kIndicator, kClear } kind;
  std::string text;
  bool warning;
  int window_width;
  // Column counts from 1, and a length of 0 means that nothing is on screen to erase.
  overlay::Placement before;
  std::string expected;
  overlay::Placement after;
};

class OverlayBytesTest : public ::testing::TestWithParam<OverlayCase> {};

TEST_P(OverlayBytesTest, Bytes) {
  const OverlayCase& c = GetParam();
  // The overlay functions update the placement in place, so they get a copy and the case keeps its
  // starting value.
  overlay::Placement placement = c.before;
  std::string bytes;
  switch (c.kind) {
    case OverlayCase::kNotification:
      bytes = overlay::Notification(c.text, c.warning, c.window_width, placement);
      break;
    case OverlayCase::kIndicator:
      bytes = overlay::Indicator(c.text, c.warning ? overlay::kWarningStyle : overlay::kNormalStyle,
                                 c.window_width, placement);
      break;
    case OverlayCase::kClear:
      bytes = overlay::Clear(placement);
      break;
  }
  EXPECT_EQ(bytes, c.expected);
  EXPECT_EQ(placement.column, c.after.column);
  EXPECT_EQ(placement.length, c.after.length);
}

// A label starts at width minus length: "Saved" with two spaces on either side is 9 long, so at
// width 80 it starts at 71. The recording indicator is 29 long and would start before column 1 at
// width 15, so it starts at 1. "\x1b" and "7" are separate literals because a hex escape takes in
// the hex digits that follow it.
INSTANTIATE_TEST_SUITE_P(
    Cases, OverlayBytesTest,
    ::testing::Values(
        OverlayCase{"notification_right_aligned", OverlayCase::kNotification, "Saved", false, 80,
                    {1, 0}, "\x1b" "7\x1b[1;71H" + kNormal + "  Saved  \x1b[0m\x1b" "8", {71, 9}},
        OverlayCase{"warning_erases_previous_text", OverlayCase::kNotification, "Save failed",
                    true, 40, {71, 9},
                    "\x1b" "7\x1b[1;71H         \x1b[1;25H" + kWarning +
                        "  Save failed  \x1b[0m\x1b" "8",
                    {25, 15}},
        // A terminal narrower than 20 columns counts as 20: the label is cut
        // to 18 characters and starts at column 2.
        OverlayCase{"narrow_terminal_cuts_label", OverlayCase::kNotification,
                    "Recording requires SVG or a video output format", true, 15, {1, 0},
                    "\x1b" "7\x1b[1;2H" + kWarning + "  Recording requir\x1b[0m\x1b" "8", {2, 18}},
        OverlayCase{"unknown_width_counts_as_narrow", OverlayCase::kNotification, "ok", false, 0,
                    {1, 0}, "\x1b" "7\x1b[1;14H" + kNormal + "  ok  \x1b[0m\x1b" "8", {14, 6}},
        OverlayCase{"indicator_never_cut", OverlayCase::kIndicator,
                    overlay::RecordingIndicatorText(false), true, 15, {1, 0},
                    "\x1b" "7\x1b[1;1H" + kWarning + overlay::RecordingIndicatorText(false) +
                        "\x1b[0m\x1b" "8",
                    {1, 29}},
        OverlayCase{"hints_at_full_width", OverlayCase::kIndicator,
                    overlay::KeyHintsText(true, true), false, 100, {1, 0},
                    "\x1b" "7\x1b[1;65H" + kNormal + "  F9: Record start   F10: Capture  \x1b[0m\x1b" "8",
                    {65, 35}},
        OverlayCase{"clear_blanks_last_text", OverlayCase::kClear, "", false, 80, {65, 4},
                    "\x1b" "7\x1b[1;65H    \x1b" "8", {65, 0}},
        OverlayCase{"clear_with_nothing_drawn", OverlayCase::kClear, "", false, 80, {65, 0}, "",
                    {65, 0}}),
    [](const ::testing::TestParamInfo<OverlayCase>& info) { return std::string(info.param.name); });

TEST(InteractiveOverlayTest, Texts) {
  // The flag is the paused state: while paused, F12 offers to resume.
  EXPECT_EQ(overlay::RecordingIndicatorText(false), "  \u25CF REC (F9:End, F12:Pause)  ");
  EXPECT_EQ(overlay::RecordingIndicatorText(true), "  \u25CF REC (F9:End, F12:Resume)  ");
  EXPECT_EQ(overlay::KeyHintsText(true, true), "  F9: Record start   F10: Capture  ");
  // The first flag controls the F9 hint and the second the F10 hint; with both off the text is
  // empty, without even the padding.
  EXPECT_EQ(overlay::KeyHintsText(true, false), "  F9: Record start  ");
  EXPECT_EQ(overlay::KeyHintsText(false, true), "  F10: Capture  ");
  EXPECT_EQ(overlay::KeyHintsText(false, false), "");
}

}  // namespace
}  // namespace scrivette::record
