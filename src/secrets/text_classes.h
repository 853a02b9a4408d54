// Character tests of the secret scanner on UTF-8 text. The scanner works on
// byte offsets; these helpers decode one code point where a test needs it and
// keep ASCII on a fast path. The text they see is valid UTF-8 (the scan
// repairs it first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace scrivette::secrets {

struct CodePoint {
  char32_t value;
  uint8_t length;  // bytes
};

// The code point starting at `pos` (pos < text.size()).
CodePoint DecodeAt(std::string_view text, size_t pos);
// The code point ending at `pos` (pos > 0).
CodePoint DecodeBefore(std::string_view text, size_t pos);

// Letters (Lu, Ll, Lt, Lm, Lo), non-spacing marks, decimal digits and
// connector punctuation, plus the zero-width non-joiner and joiner: the word
// characters of word boundaries and of assignment names.
bool IsWordCodePoint(char32_t cp);
// U+0009 to U+000D, U+0020, U+0085, U+00A0 and the space, line and paragraph
// separators.
bool IsWhiteSpaceCodePoint(char32_t cp);
// Letters (Lu, Ll, Lt, Lm, Lo) and decimal digits.
bool IsLetterOrDigitCodePoint(char32_t cp);

inline bool IsAsciiLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}
inline bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool IsInAsciiClass(unsigned char c, uint64_t low, uint64_t high) {
  if (c < 64) return (low >> c) & 1;
  if (c < 128) return (high >> (c - 64)) & 1;
  return false;
}

// Word-ness of the code point at / before a byte offset (false at the edges).
bool IsWordAt(std::string_view text, size_t pos);
bool IsWordBefore(std::string_view text, size_t pos);
bool IsWordBoundary(std::string_view text, size_t pos);
// White space starting at `pos`; its length in bytes, 0 when none.
size_t WhiteSpaceLengthAt(std::string_view text, size_t pos);
bool IsLetterOrDigitAt(std::string_view text, size_t pos);
bool IsLetterOrDigitBefore(std::string_view text, size_t pos);

// UTF-16 units of the code point whose lead byte is `lead`.
inline size_t Utf16UnitsOfLead(unsigned char lead) { return lead >= 0xF0 ? 2 : 1; }

}  // namespace scrivette::secrets
