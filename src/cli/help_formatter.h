// ANSI colours laid over the plain help text: headings bold yellow, option
// words cyan, <placeholders> magenta.
#pragma once

#include <string>
#include <string_view>

namespace scrivette {

class AnsiHelpFormatter {
 public:
  static std::string Colorize(std::string_view help);
  // Colours option words and placeholders of one line's content.
  static std::string ColorizeSymbols(std::string_view content);
};

}  // namespace scrivette
