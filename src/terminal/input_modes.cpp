/*
 * Maps DEC private mode numbers to input flags, ignoring numbers not listed; the mouse modes are
 * bits that add up, so with 1000 and 1003 set (8 | 4 = 12), resetting 1003 leaves 8.
 */
#include "terminal/input_modes.h"

namespace scrivette {

void TerminalInputModes::SetDecPrivateMode(int mode, bool set) {
  using T = TerminalMouseTrackingModes;
  using E = TerminalMouseEncodingModes;
  switch (mode) {
    case 1: application_cursor_keys = set; break;
    case 9: mouse_tracking = SetFlag(mouse_tracking, T::kX10, set); break;
    case 1000: mouse_tracking = SetFlag(mouse_tracking, T::kClick, set); break;
    case 1002: mouse_tracking = SetFlag(mouse_tracking, T::kButtonEvent, set); break;
    case 1003: mouse_tracking = SetFlag(mouse_tracking, T::kAnyEvent, set); break;
    case 1004: focus_events = set; break;
    case 1005: mouse_encoding = SetFlag(mouse_encoding, E::kUtf8, set); break;
    case 1006: mouse_encoding = SetFlag(mouse_encoding, E::kSgr, set); break;
    case 1015: mouse_encoding = SetFlag(mouse_encoding, E::kUrxvt, set); break;
    case 2004: bracketed_paste = set; break;
    default: break;
  }
}

// Assigning a fresh object takes every default from the header, so a new field needs no line here.
void TerminalInputModes::Reset() { *this = TerminalInputModes(); }

}  // namespace scrivette
