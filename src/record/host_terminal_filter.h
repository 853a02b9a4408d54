// Keeps host-only input modes away from the user's terminal while a child's
// output is mirrored onto it: the private-mode switches (ESC [ ? ... h/l)
// of mouse reporting, focus reporting and the Windows input mode are taken
// out of the output, so a child that turns on mouse tracking does not leave
// the host terminal sending mouse reports to the shell after the session.
// With mouse forwarding on, the output passes unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace scrivette::record {

class HostTerminalSequenceFilter {
 public:
  explicit HostTerminalSequenceFilter(bool pass_through) : pass_through_(pass_through) {}

  // The text to write now. A sequence that may still turn out to be a
  // dropped switch is held back: a trailing ESC, ESC [, or ESC [ ? with
  // digits and semicolons so far.
  std::string Filter(std::string_view chunk);
  // What is held back, for the end of the output: nothing more will come to
  // complete it, so it goes out as it is.
  std::string Flush();

  // 9, 1000, 1002, 1003, 1004, 1005, 1006, 1015, 1016 and 9001.
  static bool IsDroppedMode(std::string_view mode);

  // A held ESC [ ? run longer than this is no mode switch anyone sends; it
  // is passed on rather than held without end.
  static constexpr size_t kMaxHeldSequenceBytes = 256;

 private:
  std::string pending_;
  bool pass_through_;
};

}  // namespace scrivette::record
