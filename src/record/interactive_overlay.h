// The one-line overlay an interactive session draws in the top right corner
// of the host terminal: notifications, and between them the key hints or the
// recording indicator. Every drawing saves the cursor first (ESC 7) and
// restores it last (ESC 8), so the child's cursor stays where it was; the
// overlay exists only on the host terminal, never in the emulated screen.
//
// These functions only build the bytes; the session decides when to write
// them and keeps the position of the last overlay text.
#pragma once

#include <string>
#include <string_view>

namespace scrivette::record::overlay {

// Black on 256-colour 114: notifications and key hints.
inline constexpr std::string_view kNormalStyle = "\x1b[30;48;5;114m";
// Bold red on 256-colour 236: warnings and the recording indicator.
inline constexpr std::string_view kWarningStyle = "\x1b[1;31;48;5;236m";

// Narrower terminals are treated as this wide.
inline constexpr int kMinimumWidth = 20;

// Where the last overlay text sits (1-based column) and how long it is
// (0: nothing drawn).
struct Placement {
  int column = 1;
  int length = 0;
};

// "  ● REC (F9:End, F12:Pause)  ", or "...Resume..." while paused.
std::string RecordingIndicatorText(bool paused);
// "  F9: Record start   F10: Capture  " for what the caller can save; empty
// when it can save neither.
std::string KeyHintsText(bool recording_supported, bool screenshot_supported);

// The overlay width for a terminal `window_width` columns wide (0 when it
// cannot be told).
int OverlayWidth(int window_width);

// A notification: "  text  " cut to width - 2 characters, right-aligned.
// Erases the previous overlay text first and updates `placement`.
std::string Notification(std::string_view text, bool warning, int window_width,
                         Placement& placement);
// The indicator text (never cut), right-aligned, in `style`.
std::string Indicator(std::string_view text, std::string_view style, int window_width,
                      Placement& placement);
// Blanks the last overlay text; empty when nothing is drawn.
std::string Clear(Placement& placement);

}  // namespace scrivette::record::overlay
