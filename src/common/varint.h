// Whole numbers written seven bits a byte, low bits first, the high bit of
// each byte saying that another follows: the form in which the history,
// the event lists and kept output store their counts and lengths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace scrivette::varint {

// The most bytes a number of type U takes.
template <typename U>
inline constexpr size_t kMaxBytes = (sizeof(U) * 8 + 6) / 7;

// Writes `value` at `out` (bytes of type char or uint8_t); returns the end.
template <typename Byte, typename U>
inline Byte* Put(Byte* out, U value) {
  while (value >= 0x80) {
    *out++ = static_cast<Byte>(value | 0x80);
    value >>= 7;
  }
  *out++ = static_cast<Byte>(value);
  return out;
}

// Reads a number of type U whose bytes are all there, moving `in` past it.
template <typename U>
inline U Get(const unsigned char*& in) {
  U value = *in & 0x7F;
  if (*in++ < 0x80) return value;  // the commonest: one byte
  for (unsigned shift = 7;; shift += 7) {
    const unsigned char byte = *in++;
    value |= static_cast<U>(byte & 0x7F) << shift;
    if (byte < 0x80) return value;
  }
}

// How many bytes Put writes for `value`.
constexpr size_t Size(uint64_t value) {
  size_t n = 1;
  while (value >= 0x80) {
    value >>= 7;
    ++n;
  }
  return n;
}

}  // namespace scrivette::varint
