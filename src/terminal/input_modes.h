// The modes a program switches on through its output that change what a
// terminal must send back as input (mouse reporting, cursor keys, keypad,
// bracketed paste, focus events). The parser sets them; the session
// worker's key encoder reads them.
#pragma once

#include <cstdint>

namespace scrivette {

enum class TerminalMouseTrackingModes : uint32_t {
  kNone = 0,
  kX10 = 1,
  kButtonEvent = 2,
  kAnyEvent = 4,
  kClick = 8,
};

enum class TerminalMouseEncodingModes : uint32_t {
  kNone = 0,
  kUtf8 = 1,
  kSgr = 2,
  kUrxvt = 4,
};

template <typename Flags>
constexpr bool HasMode(Flags value, Flags flag) {
  return (static_cast<uint32_t>(value) & static_cast<uint32_t>(flag)) != 0;
}

class TerminalInputModes {
 public:
  TerminalMouseTrackingModes mouse_tracking = TerminalMouseTrackingModes::kNone;
  TerminalMouseEncodingModes mouse_encoding = TerminalMouseEncodingModes::kNone;
  bool application_cursor_keys = false;  // DEC private mode 1
  bool application_keypad = false;      // ESC = / ESC >
  bool bracketed_paste = false;         // DEC private mode 2004
  bool focus_events = false;            // DEC private mode 1004

  // Called for every parameter of CSI ? ... h (set) and CSI ? ... l.
  void SetDecPrivateMode(int mode, bool set);
  // Everything off (ESC c).
  void Reset();

  template <typename Flags>
  static constexpr Flags SetFlag(Flags value, Flags flag, bool set) {
    const auto v = static_cast<uint32_t>(value);
    const auto f = static_cast<uint32_t>(flag);
    return static_cast<Flags>(set ? (v | f) : (v & ~f));
  }
};

}  // namespace scrivette
