// Quoting for Windows command lines, which the child splits itself: each
// argument survives the C runtime's split unchanged, except the command text
// after `cmd.exe /c`, which the interpreter runs as it stands and so is only
// wrapped in one pair of double quotes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace scrivette::record {

class PtyCommandLine {
 public:
  // One quoted text per argument; not joined.
  static std::vector<std::string> QuoteArgs(std::string_view application,
                                            const std::vector<std::string>& arguments);
  // True for the last of at least three arguments when the one before it is
  // "/c" and the application is "cmd.exe" (both in any case).
  static bool IsCmdPayload(std::string_view application, const std::vector<std::string>& arguments,
                           size_t index);
  static std::string QuoteCmdPayload(std::string_view text);
  static std::string QuoteWindowsArg(std::string_view text, bool is_cmd_payload);
};

}  // namespace scrivette::record
