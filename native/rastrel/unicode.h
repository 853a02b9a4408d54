// The few Unicode facts the rasterizer needs, from utf8proc (which the
// program loads anyway): UTF-8 checks and decoding, composition, marks,
// wide and zero-width characters.
#ifndef SCRIVETTE_NATIVE_RASTREL_UNICODE_H_
#define SCRIVETTE_NATIVE_RASTREL_UNICODE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivette::rastrel::unicode {

// Well-formed UTF-8 without NUL bytes (XML allows none): no overlong forms,
// no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const std::uint8_t* text, std::size_t length);

// The character at `p` of valid UTF-8 text, and where the next one starts.
char32_t CharAt(const char* p);
const char* NextChar(const char* p);

// Canonical composition (NFC); nullopt when the text is not valid.
std::optional<std::string> Compose(std::string_view text);

// Combining marks (general categories Mn, Mc, Me).
bool IsMark(char32_t c);
// Two cells wide in a terminal (East Asian wide and full-width).
bool IsWide(char32_t c);
// Characters that take no room: non-spacing and enclosing marks, format
// characters other than the soft hyphen, Hangul medial vowels and final
// consonants, and the zero width space.
bool IsZeroWidth(char32_t c);

}  // namespace scrivette::rastrel::unicode

#endif  // SCRIVETTE_NATIVE_RASTREL_UNICODE_H_
