// UTF-8 text helpers. Text is UTF-8 everywhere; where the system counts or
// cuts in UTF-16 units (mask lengths, text caps, offsets written out) these
// helpers do the counting so that no code point is ever split.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scrivette::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// Appends the UTF-8 encoding of `cp` (surrogates and values above U+10FFFF
// become U+FFFD).
void AppendUtf8(std::string& out, char32_t cp);
std::string ToUtf8(char32_t cp);

// Reads one code point at `pos`, advancing `pos`. Invalid or truncated
// sequences yield U+FFFD and advance by the maximal invalid subpart (one byte
// at least), the same way the streaming decoder does. Returns false at end.
bool NextCodePoint(std::string_view s, size_t& pos, char32_t& cp);

// Stateful decoder: bytes may arrive split anywhere; an incomplete sequence
// at the end of a chunk is kept for the next one. Output is valid UTF-8.
class Utf8Decoder {
 public:
  // Appends the decoded text of `bytes` to `out`.
  void Decode(std::string_view bytes, std::string& out);
  std::string Decode(std::string_view bytes) {
    std::string out;
    Decode(bytes, out);
    return out;
  }
  // Ends the stream: a pending partial sequence becomes U+FFFD.
  void Flush(std::string& out);
  bool HasPending() const { return pending_len_ != 0; }
  void Reset() { pending_len_ = 0; }

 private:
  unsigned char pending_[4] = {};
  size_t pending_len_ = 0;
};

// Replaces invalid UTF-8 with U+FFFD.
std::string SanitizeUtf8(std::string_view s);
bool IsValidUtf8(std::string_view s);

// UTF-16 length of a code point (1 or 2) and of a UTF-8 text.
inline size_t Utf16Units(char32_t cp) { return cp >= 0x10000 ? 2 : 1; }
size_t Utf16Length(std::string_view utf8);

// Byte length of the longest prefix of `utf8` that holds at most
// `max_units` UTF-16 units without cutting a code point.
size_t Utf8PrefixBytesForUtf16(std::string_view utf8, size_t max_units);
// UTF-16 offset of the code point starting at (or containing) `byte_offset`.
size_t Utf16OffsetOfByte(std::string_view utf8, size_t byte_offset);
// Byte offset of the UTF-16 offset `units` (clamped to the text's end; an
// offset inside a surrogate pair maps to the start of that code point).
size_t ByteOffsetOfUtf16(std::string_view utf8, size_t units);

// ASCII-only case helpers for identifiers, option words and file names.
char AsciiToLower(char c);
char AsciiToUpper(char c);
std::string AsciiLower(std::string_view s);
std::string AsciiUpper(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix);
bool EndsWithIgnoreCase(std::string_view s, std::string_view suffix);
// Trims ASCII and Unicode white space as a .NET-style Trim would for ASCII
// (space, \t, \n, \v, \f, \r) plus U+00A0 and U+FEFF.
std::string_view Trim(std::string_view s);
bool IsBlank(std::string_view s);

}  // namespace scrivette::text
