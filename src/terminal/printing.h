// What printing a character does to the screen, and the decoding of printed
// UTF-8 text, shared by the parser and the screen's batched print path.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace scrivette {

enum class Printing : uint8_t {
  kNothing,  // controls and zero-width characters
  kJoin,     // marks and variation selectors join the previous cell
  kNarrow,
  kWide,
};

// U+00AD, U+200B-U+200F, U+2060-U+2064 and U+FEFF: no column at all.
bool IsZeroWidthCharacter(char32_t cp);
Printing ClassifyCodePoint(char32_t cp);

// ClassifyCodePoint for planes 0 and 1 (the BMP and the emoji), two bits
// per code point, in pages of 256 code points built on first use: printed
// text pays one lookup per character instead of a category lookup and a
// width lookup, and a run pays only for the scripts it prints. Safe to use
// from several threads.
class PrintingTable {
 public:
  static constexpr char32_t kEnd = 0x20000;

  static PrintingTable& Get();

  Printing Lookup(char32_t cp) {
    if (cp >= kEnd) [[unlikely]] return ClassifyCodePoint(cp);
    const size_t page = cp >> 8;
    // A page's bits are read only after its flag says they are written.
    if (!built_[page].load(std::memory_order_acquire)) [[unlikely]] Build(page);
    return static_cast<Printing>((bits_[cp >> 2] >> ((cp & 3) * 2)) & 3);
  }

 private:
  void Build(size_t page);

  std::mutex mutex_;
  std::array<uint8_t, kEnd / 4> bits_{};
  std::array<std::atomic<bool>, kEnd / 256> built_{};
};

// Bytes that start printed text, by the length of their UTF-8 sequence: 1
// for printable ASCII other than '^' (which may open an echoed OSC), 2 to 4
// for the lead bytes of well-formed sequences, 0 for everything else.
inline constexpr std::array<uint8_t, 256> kTextLength = [] {
  std::array<uint8_t, 256> t{};
  for (int b = 0x20; b < 0x7F; ++b) t[b] = b != '^' ? 1 : 0;
  for (int b = 0xC2; b <= 0xDF; ++b) t[b] = 2;
  for (int b = 0xE0; b <= 0xEF; ++b) t[b] = 3;
  for (int b = 0xF0; b <= 0xF4; ++b) t[b] = 4;
  return t;
}();
// The bytes of a sequence of each length in a little-endian word.
inline constexpr uint32_t kLengthMask[5] = {0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF};
// Both at once: the mask of the sequence a byte starts (zero where it
// starts no text), for a loop that needs the bytes before the length.
inline constexpr std::array<uint32_t, 256> kTextMask = [] {
  std::array<uint32_t, 256> t{};
  for (size_t b = 0; b < t.size(); ++b) t[b] = kLengthMask[kTextLength[b]];
  return t;
}();

// The second byte's range after each lead byte, as its low end and the
// span above it: narrower after E0 (no overlong forms), ED (no surrogates),
// F0 (no overlong forms) and F4 (nothing past U+10FFFF); anything after
// the others (the continuation test covers them).
struct SecondByteRange {
  uint8_t low;
  uint8_t span;
};
inline constexpr std::array<SecondByteRange, 256> kSecondByte = [] {
  std::array<SecondByteRange, 256> t{};
  for (SecondByteRange& r : t) r = {0x00, 0xFF};
  t[0xE0] = {0xA0, 0x1F};
  t[0xED] = {0x80, 0x1F};
  t[0xF0] = {0x90, 0x2F};
  t[0xF4] = {0x80, 0x0F};
  return t;
}();

// The code point of a well-formed character of `len` bytes held in `word`
// (little-endian, the bytes past it zero).
inline char32_t CodePointOf(uint32_t word, size_t len) {
  // All four payloads as if four bytes long, then the unused ones dropped.
  static constexpr uint32_t kLeadMask[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  const uint32_t all = (word & kLeadMask[len]) << 18 | ((word >> 8) & 0x3F) << 12 |
                       ((word >> 16) & 0x3F) << 6 | ((word >> 24) & 0x3F);
  return all >> (6 * (4 - len));
}

// Decodes the character at `p`, from which four bytes can be read: its
// length, its bytes in a little-endian word and its code point; false at
// anything that is not text (kTextLength 0, or not well-formed). One
// formula for every length, ASCII included: text mixes them at random, and
// a branch on the length would be mispredicted as often.
inline bool DecodeText(const unsigned char* p, size_t& len, uint32_t& word, char32_t& cp) {
  const unsigned char b0 = p[0];
  len = kTextLength[b0];
  if (len == 0) return false;
  std::memcpy(&word, p, sizeof word);
  word &= kLengthMask[len];
  // Continuation bytes are 10xxxxxx.
  static constexpr uint32_t kContinuationMask[5] = {0, 0, 0xC000, 0xC0C000, 0xC0C0C000};
  static constexpr uint32_t kContinuation[5] = {0, 0, 0x8000, 0x808000, 0x80808000};
  if ((word & kContinuationMask[len]) != kContinuation[len]) return false;
  const uint32_t b1 = (word >> 8) & 0xFF;
  if (b1 - kSecondByte[b0].low > kSecondByte[b0].span) return false;
  cp = CodePointOf(word, len);
  return true;
}

}  // namespace scrivette
