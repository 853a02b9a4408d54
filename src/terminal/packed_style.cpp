/*
 * Turns colour strings into 32-bit words and back, and whole styles into such words with a hash
 * over them. The top two bits of a word tell whether the other 30 are a hex colour or an index
 * into the strings a ColourTable has met. An index means something only to the table that gave it,
 * and only until Clear, so a style must be unpacked with the table that packed it.
 */
#include "terminal/packed_style.h"

namespace scrivette {
namespace {

// No tag is 0, so a packed colour never equals kNone: "#000000" becomes 0x40000000.
constexpr uint32_t kLowerHex = uint32_t{1} << 30;
constexpr uint32_t kUpperHex = uint32_t{2} << 30;
constexpr uint32_t kTableString = uint32_t{3} << 30;
constexpr uint32_t kTagMask = uint32_t{3} << 30;

// "#" and six hex digits whose letters share one case: that case's tag and
// the 24 bits; 0 for anything else.
uint32_t PackHex(std::string_view colour) {
  if (colour.size() != 7 || colour[0] != '#') return 0;
  uint32_t rgb = 0;
  bool lower = false, upper = false;
  for (size_t k = 1; k < 7; ++k) {
    const char c = colour[k];
    uint32_t nibble;
    if (c >= '0' && c <= '9') {
      nibble = static_cast<uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      nibble = static_cast<uint32_t>(c - 'a' + 10);
      lower = true;
    } else if (c >= 'A' && c <= 'F') {
      nibble = static_cast<uint32_t>(c - 'A' + 10);
      upper = true;
    } else {
      return 0;
    }
    rgb = rgb << 4 | nibble;
  }
  // One tag cannot tell which letters had which case, so "#aB0000" goes to the string table
  // instead.
  if (lower && upper) return 0;
  // Digits alone have no case and take the lower-case tag: "#102030" is 0x40102030.
  return (upper ? kUpperHex : kLowerHex) | rgb;
}

}  // namespace

uint32_t ColourTable::Pack(std::string_view colour) {
  if (const uint32_t hex = PackHex(colour); hex != 0) return hex;
  auto it = index_.find(colour);
  if (it == index_.end()) {
    // Only a theme's strings come here, a handful: the index never nears
    // the 30 bits it has.
    it = index_.emplace(std::string(colour), static_cast<uint32_t>(strings_.size())).first;
    strings_.emplace_back(colour);
  }
  return kTableString | it->second;
}

void ColourTable::Unpack(uint32_t packed, std::string& out) const {
  out.clear();
  if (packed == kNone) return;
  const uint32_t tag = packed & kTagMask;
  if (tag == kTableString) {
    out.assign(strings_[packed & ~kTagMask]);
    return;
  }
  const char* digits = tag == kUpperHex ? "0123456789ABCDEF" : "0123456789abcdef";
  out.resize(7);
  out[0] = '#';
  // The lowest four bits are the last digit, so k = 0 writes out[6] and k = 5 writes out[1].
  for (size_t k = 0; k < 6; ++k) out[6 - k] = digits[(packed >> (4 * k)) & 15];
}

ColorString ColourTable::Unpack(uint32_t packed) const {
  if (packed == kNone) return std::nullopt;
  std::string text;
  Unpack(packed, text);
  return text;
}

size_t ColourTable::MemoryBytes() const {
  size_t bytes = strings_.capacity() * sizeof(std::string) + index_.bucket_count() * sizeof(void*);
  // Counted twice because each string is held in strings_ and again as a key of index_.
  for (const std::string& s : strings_) bytes += 2 * (sizeof(std::string) + s.capacity()) + 16;
  return bytes;
}

void ColourTable::Clear() {
  strings_.clear();
  index_.clear();
}

uint64_t PackedStyle::Hash() const {
  // The inner mix keeps the two halves from cancelling: under a plain XOR, all styles whose two
  // words are equal would hash to the same value.
  return MixSignature((uint64_t{foreground} | uint64_t{background} << 32) ^
                      MixSignature(uint64_t{underline_color} | uint64_t{attributes} << 32));
}

PackedStyle PackedStyle::Of(const CellStyle& style, ColourTable& colours) {
  PackedStyle packed;
  packed.foreground = colours.PackOptional(style.Foreground());
  packed.background = colours.PackOptional(style.Background());
  packed.underline_color = colours.PackOptional(style.UnderlineColor());
  packed.attributes = static_cast<uint16_t>(style.Attributes());
  return packed;
}

TextStyle PackedStyle::ToTextStyle(const ColourTable& colours) const {
  TextStyle s;
  s.foreground = colours.Unpack(foreground);
  s.background = colours.Unpack(background);
  s.underline_color = colours.Unpack(underline_color);
  CellStyle::SetFlags(s, static_cast<TextStyleAttributes>(attributes));
  return s;
}

}  // namespace scrivette
