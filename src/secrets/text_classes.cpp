/*
 * Decodes single code points of UTF-8 text and sorts them into word, white-space and
 * letter-or-digit classes by their Unicode general category. The position tests check the bounds
 * first, classify an ASCII byte directly, and otherwise decode forwards or backwards and hand the
 * value to a class predicate. Each function depends on its arguments alone. The decoders check
 * that a sequence fits the text, not that its bytes are well formed, so they rely on valid input.
 */
#include "secrets/text_classes.h"

#include <utf8proc.h>

namespace scrivette::secrets {

CodePoint DecodeAt(std::string_view text, size_t pos) {
  auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 1;
  // A sequence cut off by the end of the text counts as one unknown byte: nothing is read past the
  // end, and a caller stepping by length still advances.
  if (pos + n > text.size()) return {0xFFFD, 1};
  // The lead byte keeps its low 5, 4 or 3 bits and each further byte adds 6. For C5 BF that is 5,
  // then 5 * 64 + 63 = 383, which is U+017F.
  char32_t cp = n == 2 ? (b0 & 0x1F) : n == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < n; ++i) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[pos + i]) & 0x3F);
  }
  return {cp, static_cast<uint8_t>(n)};
}

CodePoint DecodeBefore(std::string_view text, size_t pos) {
  size_t start = pos - 1;
  // Walk back over at most three continuation bytes.
  while (start > 0 && pos - start < 4 &&
         (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
    --start;
  }
  CodePoint cp = DecodeAt(text, start);
  // The sequence has to end exactly at pos. With E2 84 AA at offset 0 and pos 2, the walk reaches
  // 0 but the length is 3, so the result is U+FFFD.
  if (start + cp.length != pos) return {0xFFFD, 1};
  return cp;
}

bool IsWordCodePoint(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') ||
           (cp >= '0' && cp <= '9') || cp == '_';
  }
  // The joiners are format characters (Cf), which the categories below would reject.
  if (cp == 0x200C || cp == 0x200D) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

bool IsWhiteSpaceCodePoint(char32_t cp) {
  if (cp < 0x80) return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20;
  // U+0085 is a control character, so the separator categories below would miss it.
  if (cp == 0x85 || cp == 0xA0) return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_ZS:
    case UTF8PROC_CATEGORY_ZL:
    case UTF8PROC_CATEGORY_ZP:
      return true;
    default:
      return false;
  }
}

bool IsLetterOrDigitCodePoint(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
      return true;
    default:
      return false;
  }
}

namespace {

// The class of the character starting at pos (At) or ending there (Before);
// ASCII is classified without decoding.
template <bool (*InClass)(char32_t)>
bool ClassAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return InClass(c);
  return InClass(DecodeAt(text, pos).value);
}

template <bool (*InClass)(char32_t)>
bool ClassBefore(std::string_view text, size_t pos) {
  // The test for 0 comes first because pos - 1 would wrap around.
  if (pos == 0 || pos > text.size()) return false;
  auto c = static_cast<unsigned char>(text[pos - 1]);
  if (c < 0x80) return InClass(c);
  return InClass(DecodeBefore(text, pos).value);
}

}  // namespace

bool IsWordAt(std::string_view text, size_t pos) { return ClassAt<IsWordCodePoint>(text, pos); }

bool IsWordBefore(std::string_view text, size_t pos) { return ClassBefore<IsWordCodePoint>(text, pos); }

// A missing neighbour counts as a non-word character: "ab" has boundaries at 0 and 2 but not at 1,
// and an empty text has none.
bool IsWordBoundary(std::string_view text, size_t pos) {
  return IsWordBefore(text, pos) != IsWordAt(text, pos);
}

size_t WhiteSpaceLengthAt(std::string_view text, size_t pos) {
  if (pos >= text.size()) return 0;
  auto c = static_cast<unsigned char>(text[pos]);
  if (c < 0x80) return IsWhiteSpaceCodePoint(c) ? 1 : 0;
  CodePoint cp = DecodeAt(text, pos);
  return IsWhiteSpaceCodePoint(cp.value) ? cp.length : 0;
}

bool IsLetterOrDigitAt(std::string_view text, size_t pos) {
  return ClassAt<IsLetterOrDigitCodePoint>(text, pos);
}

bool IsLetterOrDigitBefore(std::string_view text, size_t pos) {
  return ClassBefore<IsLetterOrDigitCodePoint>(text, pos);
}

}  // namespace scrivette::secrets
