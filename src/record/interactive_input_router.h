// Decides, byte by byte, what of the host keyboard goes to the child of an
// interactive session and which hot key fires. Bytes that could still begin
// a hot key are held back until they either complete one (the action fires
// and nothing reaches the child) or stop matching (they all go to the child
// in order). With mouse forwarding off, SGR mouse reports (ESC [ < ... M/m)
// that the host terminal still sends are dropped whole.
//
// All state lives across calls, so a key split over two reads is still
// recognised. Not thread-safe: one input loop owns it.
#pragma once

#include <string>
#include <string_view>

namespace scrivette::record {

class InteractiveInputRouter {
 public:
  enum Action : int {
    kNone = 0,
    kScreenshot = 1,
    kRecord = 2,
    kPause = 3,
    kCtrlD = 4,  // 0x04, forwarded as well
  };

  // `windows_extended_keys` turns on the translation of Windows console
  // scan codes (0x00 or 0xE0 followed by a scan code); a POSIX terminal
  // sends escape sequences itself, so it is off there.
  InteractiveInputRouter(std::string screenshot_key, std::string record_key,
                         std::string pause_key, bool forward_mouse,
                         bool windows_extended_keys = false);

  // Appends to `outgoing` what goes to the child now and answers the action.
  Action Process(unsigned char byte, std::string& outgoing, bool hot_keys_enabled);

  // The held bytes are exactly one ESC (it may still begin a hot key).
  bool HasStandaloneEscape() const;
  // Moves a held lone ESC to `outgoing`; false when there is none.
  bool TakeStandaloneEscape(std::string& outgoing);

  // `pending` is no longer than `key` and equals its first bytes.
  static bool IsPrefix(std::string_view pending, std::string_view key);
  // Exactly ESC [ <, the start of an SGR mouse report.
  static bool IsSgrMouseReportPrefix(std::string_view pending);
  // Consumes Windows extended-key bytes; false when the byte is to be
  // processed normally (a pending prefix byte may have been appended).
  bool TryProcessWindowsExtendedKey(unsigned char byte, std::string& outgoing);

  const std::string& pending() const { return pending_; }
  bool swallowing() const { return swallowing_; }

 private:
  std::string screenshot_key_;
  std::string record_key_;
  std::string pause_key_;
  std::string pending_;
  bool swallowing_ = false;
  bool forward_mouse_;
  bool windows_extended_keys_;
  bool extended_key_pending_ = false;
  unsigned char extended_prefix_ = 0;
};

}  // namespace scrivette::record
