/*
 * Turns a byte offset into a line and column and words the character found there, for messages
 * about unreadable JSON.
 */
#include "common/json_position.h"

#include <cstdio>

#include "common/text.h"

namespace scrivette {

TextPosition PositionOfByte(std::string_view text, size_t offset) {
  if (offset > text.size()) offset = text.size();
  TextPosition position;
  size_t line_start = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++position.line;
      line_start = i + 1;
    }
  }
  size_t pos = line_start;
  char32_t cp = 0;
  while (pos < offset && text::NextCodePoint(text, pos, cp)) ++position.column;
  return position;
}

std::string DescribeUnexpected(std::string_view text, size_t offset) {
  if (offset >= text.size()) return "the text ends early";
  size_t pos = offset;
  char32_t cp = 0;
  // Moves pos past the whole character, so the message below quotes a multi-byte character
  // undivided.
  text::NextCodePoint(text, pos, cp);
  if (cp < 0x20 || cp == 0x7F) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
    return std::string("unexpected control character ") + code;
  }
  return "unexpected '" + std::string(text.substr(offset, pos - offset)) + "'";
}

}  // namespace scrivette
