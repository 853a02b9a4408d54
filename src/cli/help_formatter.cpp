/*
 * Colours help text line by line without changing its characters or line endings. Colorize splits
 * off the line ending and the indent, then either paints the whole line as a heading or passes the
 * content to ColorizeSymbols. That method scans forward once, copying plain text by code point and
 * wrapping option words and placeholders in escape sequences.
 */
#include "cli/help_formatter.h"

#include "common/text.h"

namespace scrivette {
namespace {

constexpr std::string_view kHeading = "\x1b[1;33m";
constexpr std::string_view kOption = "\x1b[36m";
constexpr std::string_view kPlaceholder = "\x1b[35m";
constexpr std::string_view kReset = "\x1b[0m";

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Byte length of the white space at the start of `s`.
size_t LeadingWhiteSpace(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    size_t next = pos;
    char32_t c = 0;
    // Malformed UTF-8 ends the indent just as a visible character does.
    if (!text::NextCodePoint(s, next, c) || !IsWhiteSpace(c)) break;
    pos = next;
  }
  return pos;
}

}  // namespace

std::string AnsiHelpFormatter::ColorizeSymbols(std::string_view content) {
  std::string out;
  out.reserve(content.size() + 32);
  bool after_space = true;  // the start of the content counts as a boundary
  size_t pos = 0;
  while (pos < content.size()) {
    char c = content[pos];
    // Requiring a boundary keeps the hyphen in "well-known" plain.
    if (c == '-' && after_space) {
      size_t end = pos;
      while (end < content.size()) {
        size_t next = end;
        char32_t cp = 0;
        text::NextCodePoint(content, next, cp);
        // Stopping at a comma makes "-o, --out" two coloured words with a plain comma between
        // them.
        if (IsWhiteSpace(cp) || cp == ',') break;
        end = next;
      }
      out += kOption;
      out += content.substr(pos, end - pos);
      out += kReset;
      pos = end;
      after_space = false;
      continue;
    }
    if (c == '<') {
      size_t close = content.find('>', pos);
      // A "<" without a closing ">" falls through and is copied as plain text.
      if (close != std::string_view::npos) {
        out += kPlaceholder;
        out += content.substr(pos, close - pos + 1);
        out += kReset;
        pos = close + 1;
        after_space = false;
        continue;
      }
    }
    size_t next = pos;
    char32_t cp = 0;
    text::NextCodePoint(content, next, cp);
    out += content.substr(pos, next - pos);
    after_space = IsWhiteSpace(cp);
    pos = next;
  }
  return out;
}

std::string AnsiHelpFormatter::Colorize(std::string_view help) {
  std::string out;
  out.reserve(help.size() * 5 / 4);
  size_t start = 0;
  while (true) {
    size_t lf = help.find('\n', start);
    std::string_view line = help.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // The carriage return is set aside so that the colon test sees the last visible character.
    bool cr = !line.empty() && line.back() == '\r';
    std::string_view body = cr ? line.substr(0, line.size() - 1) : line;
    size_t indent = LeadingWhiteSpace(body);
    std::string_view content = body.substr(indent);
    // A line starting with a dash is an option even when its description ends in a colon.
    if (!content.empty() && content.back() == ':' && content.front() != '-') {
      out += kHeading;
      out += body;
      out += kReset;
    } else {
      out += body.substr(0, indent);
      out += ColorizeSymbols(content);
    }
    if (cr) out += '\r';
    // Text ending in a line feed yields one empty last line here, so no extra line feed is added.
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  return out;
}

}  // namespace scrivette
