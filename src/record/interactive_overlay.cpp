/*
 * Builds the escape sequences that draw, replace and blank a one-line overlay on the top row.
 * Notification and Indicator pick a column and share Draw, which erases the old text using
 * `placement` and then records the new one there. Since `placement` changes when the bytes are
 * built, the caller should write each result, in order.
 */
#include "record/interactive_overlay.h"

#include <algorithm>

#include "common/text.h"

namespace scrivette::record::overlay {
namespace {

// The literal is split because a hex escape would otherwise take the 7 as another digit.
constexpr std::string_view kSaveCursor = "\x1b" "7";
constexpr std::string_view kRestoreCursor = "\x1b" "8";
constexpr std::string_view kResetAttributes = "\x1b[0m";

void AppendMoveToTopRow(std::string& out, int column) {
  out += "\x1b[1;";
  out += std::to_string(column);
  out += 'H';
}

void AppendErase(std::string& out, const Placement& placement) {
  if (placement.length <= 0) return;
  AppendMoveToTopRow(out, placement.column);
  out.append(static_cast<size_t>(placement.length), ' ');
}

// Widths are counted in UTF-16 units, as every other text length here.
int Length(std::string_view text) { return static_cast<int>(text::Utf16Length(text)); }

std::string Draw(std::string_view text, std::string_view style, int column,
                 Placement& placement) {
  std::string out;
  out += kSaveCursor;
  // Erasing comes before the style, so the blanks don't get the overlay's colours, and before
  // `placement` is overwritten with the new position.
  AppendErase(out, placement);
  AppendMoveToTopRow(out, column);
  out += style;
  out += text;
  out += kResetAttributes;
  out += kRestoreCursor;
  placement.column = column;
  placement.length = Length(text);
  return out;
}

}  // namespace

std::string RecordingIndicatorText(bool paused) {
  return paused ? "  \u25CF REC (F9:End, F12:Resume)  " : "  \u25CF REC (F9:End, F12:Pause)  ";
}

std::string KeyHintsText(bool recording_supported, bool screenshot_supported) {
  std::string hints;
  if (recording_supported) hints = "F9: Record start";
  if (screenshot_supported) {
    if (!hints.empty()) hints += "   ";
    hints += "F10: Capture";
  }
  // Returned without padding, so callers can test for empty.
  if (hints.empty()) return hints;
  return "  " + hints + "  ";
}

int OverlayWidth(int window_width) { return std::max(window_width, kMinimumWidth); }

std::string Notification(std::string_view text, bool warning, int window_width,
                         Placement& placement) {
  const int width = OverlayWidth(window_width);
  std::string label = "  ";
  label += text;
  label += "  ";
  // The padding counts towards the limit, so a cut label loses its trailing spaces. At width 100,
  // "Saved" becomes 9 units at column 91 and ends at 99, leaving the last column free.
  const int limit = width - 2;
  if (Length(label) > limit) label.resize(text::Utf8PrefixBytesForUtf16(label, limit));
  const int column = std::max(width - Length(label), 1);
  return Draw(label, warning ? kWarningStyle : kNormalStyle, column, placement);
}

std::string Indicator(std::string_view text, std::string_view style, int window_width,
                      Placement& placement) {
  // An uncut 29-unit text at width 20 would give -9, hence the floor of 1.
  const int column = std::max(OverlayWidth(window_width) - Length(text), 1);
  return Draw(text, style, column, placement);
}

std::string Clear(Placement& placement) {
  if (placement.length <= 0) return {};
  std::string out;
  out += kSaveCursor;
  AppendErase(out, placement);
  out += kRestoreCursor;
  // Makes a second Clear return nothing until something is drawn again.
  placement.length = 0;
  return out;
}

}  // namespace scrivette::record::overlay
