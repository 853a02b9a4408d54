// Where in a text a JSON reader stopped, told the way a person looks for it:
// line and column (both from 1), and what was found there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace scrivette {

struct TextPosition {
  size_t line = 1;
  size_t column = 1;  // in characters
};

// The position of byte `offset` of `text` (offsets past the end count from
// the end).
TextPosition PositionOfByte(std::string_view text, size_t offset);

// What stopped a JSON reader at byte `offset`: "the text ends early" past
// the end, otherwise "unexpected" and the character found (control
// characters by their code).
std::string DescribeUnexpected(std::string_view text, size_t offset);

}  // namespace scrivette
