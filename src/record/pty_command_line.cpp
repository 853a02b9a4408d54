/*
 * Turns an argument list into texts quoted one by one for a Windows command line. QuoteArgs asks
 * IsCmdPayload about each position, which decides between a plain wrap in quotes and full
 * escaping.
 */
#include "record/pty_command_line.h"

#include "common/text.h"

namespace scrivette::record {

std::vector<std::string> PtyCommandLine::QuoteArgs(std::string_view application,
                                                   const std::vector<std::string>& arguments) {
  std::vector<std::string> quoted;
  quoted.reserve(arguments.size());
  for (size_t i = 0; i < arguments.size(); ++i) {
    quoted.push_back(QuoteWindowsArg(arguments[i], IsCmdPayload(application, arguments, i)));
  }
  return quoted;
}

bool PtyCommandLine::IsCmdPayload(std::string_view application,
                                  const std::vector<std::string>& arguments, size_t index) {
  // The size test comes first and keeps `index - 1` in range.
  return index + 1 == arguments.size() && arguments.size() >= 3 &&
         text::EqualsIgnoreCase(application, "cmd.exe") &&
         text::EqualsIgnoreCase(arguments[index - 1], "/c");
}

std::string PtyCommandLine::QuoteCmdPayload(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  out += text;
  out += '"';
  return out;
}

std::string PtyCommandLine::QuoteWindowsArg(std::string_view text, bool is_cmd_payload) {
  if (is_cmd_payload) return QuoteCmdPayload(text);
  if (text.empty()) return "\"\"";
  if (text.find_first_of(" \t\"") == std::string_view::npos) return std::string(text);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
    } else if (c == '"') {
      // Backslashes are special only before a quote, so they are doubled there and one more
      // escapes the quote: one backslash and a quote become three backslashes and a quote.
      out.append(2 * backslashes + 1, '\\');
      out += '"';
      backslashes = 0;
    } else {
      out.append(backslashes, '\\');
      out += c;
      backslashes = 0;
    }
  }
  // Trailing backslashes are doubled too, or the last one would escape the closing quote.
  out.append(2 * backslashes, '\\');
  out += '"';
  return out;
}

}  // namespace scrivette::record
