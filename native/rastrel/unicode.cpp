/*
 * Answers questions about UTF-8 text and single characters through utf8proc, keeping no state.
 * CharAt and NextChar step through a NUL-terminated string together without reporting errors, so
 * the text has to pass IsValidUtf8 first. The character tests take decoded code points.
 */
#include "rastrel/unicode.h"

#include <utf8proc.h>

#include <cstdlib>

namespace scrivette::rastrel::unicode {

bool IsValidUtf8(const std::uint8_t* text, std::size_t length) {
  std::size_t at = 0;
  while (at < length) {
    utf8proc_int32_t c = 0;
    const utf8proc_ssize_t used = utf8proc_iterate(
        text + at, static_cast<utf8proc_ssize_t>(length - at), &c);
    // utf8proc refuses overlong forms, surrogates and values past U+10FFFF.
    if (used <= 0 || c == 0) return false;
    at += static_cast<std::size_t>(used);
  }
  return true;
}

char32_t CharAt(const char* p) {
  utf8proc_int32_t c = 0;
  // A length of -1 sets no end, so the text needs its terminating NUL. That NUL yields 0, as does
  // a malformed sequence.
  if (utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(p), -1, &c) <= 0) return 0;
  return static_cast<char32_t>(c);
}

const char* NextChar(const char* p) {
  const auto lead = static_cast<unsigned char>(*p);
  if (lead == 0) return p;
  // The lead byte alone gives the length: 0xE2, which starts the three bytes of U+20AC, moves `p`
  // by 3.
  return p + (lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4);
}

std::optional<std::string> Compose(std::string_view text) {
  utf8proc_uint8_t* composed = nullptr;
  const utf8proc_ssize_t length = utf8proc_map(
      reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
      static_cast<utf8proc_ssize_t>(text.size()), &composed,
      static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (length < 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(composed), static_cast<std::size_t>(length));
  std::free(composed);
  return out;
}

bool IsMark(char32_t c) {
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_MC ||
         category == UTF8PROC_CATEGORY_ME;
}

bool IsWide(char32_t c) { return utf8proc_charwidth(static_cast<utf8proc_int32_t>(c)) == 2; }

bool IsZeroWidth(char32_t c) {
  // The soft hyphen has category Cf, so it must leave before the category test below.
  if (c == 0x00AD) return false;
  if ((c >= 0x1160 && c < 0x1200) || c == 0x200B) return true;
  const utf8proc_category_t category = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  // Mc is absent here, unlike in IsMark, because spacing marks take room.
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME ||
         category == UTF8PROC_CATEGORY_CF;
}

}  // namespace scrivette::rastrel::unicode
