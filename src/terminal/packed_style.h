// Renditions packed into a few words, for the stores that keep very many of
// them for a whole run: the history (every distinct colour a long log
// printed) and the text classes of its picture. A shared CellStyle with its
// three colour strings costs a few hundred bytes; a packed one sixteen, and
// the stores find it again through an index of four-byte slots.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "terminal/cell.h"

namespace scrivette {

// Colours as words. "#rrggbb" (letters all lower case, or all upper case)
// is its 24 bits and which case it had, so that it reads back as the same
// string; any other string (a theme's colour names, mixed-case hex) is an
// index into a table of the strings met, which only themes fill.
class ColourTable {
 public:
  // The word for no colour.
  static constexpr uint32_t kNone = 0;

  uint32_t Pack(std::string_view colour);
  // kNone for no colour.
  uint32_t PackOptional(const ColorString& colour) {
    return colour ? Pack(std::string_view(*colour)) : kNone;
  }
  ColorString Unpack(uint32_t packed) const;
  // The colour's text, empty for kNone, written to `out`.
  void Unpack(uint32_t packed, std::string& out) const;

  size_t MemoryBytes() const;
  void Clear();

 private:
  // Looked up by view, without a string made per lookup.
  struct ViewHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  std::vector<std::string> strings_;
  std::unordered_map<std::string, uint32_t, ViewHash, std::equal_to<>> index_;
};

struct PackedStyle {
  uint32_t foreground = ColourTable::kNone;
  uint32_t background = ColourTable::kNone;
  uint32_t underline_color = ColourTable::kNone;
  uint16_t attributes = 0;
  uint16_t unused = 0;

  bool operator==(const PackedStyle&) const = default;
  uint64_t Hash() const;

  static PackedStyle Of(const CellStyle& style, ColourTable& colours);
  TextStyle ToTextStyle(const ColourTable& colours) const;
};
static_assert(sizeof(PackedStyle) == 16);

// Distinct keys in the order they came, found again by value through open
// addressing over their indices: a key costs its own size and a few bytes,
// not a node of a hash map. `Hash` gives a key's 64-bit hash.
template <typename Key, typename Hash>
class KeyIndex {
 public:
  // The index of `key`, which is appended when it is new.
  uint32_t Insert(const Key& key) {
    if (keys_.size() * 2 >= slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    for (size_t s = Hash()(key) & mask;; s = (s + 1) & mask) {
      const uint32_t held = slots_[s];
      if (held == 0) {
        keys_.push_back(key);
        slots_[s] = static_cast<uint32_t>(keys_.size());
        return static_cast<uint32_t>(keys_.size() - 1);
      }
      if (keys_[held - 1] == key) return held - 1;
    }
  }
  const Key& operator[](uint32_t index) const { return keys_[index]; }
  size_t size() const { return keys_.size(); }
  size_t MemoryBytes() const {
    return keys_.capacity() * sizeof(Key) + slots_.capacity() * sizeof(uint32_t);
  }
  void Clear() {
    keys_.clear();
    slots_.clear();
  }

 private:
  void Grow() {
    std::vector<uint32_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const size_t mask = slots.size() - 1;
    for (uint32_t k = 0; k < keys_.size(); ++k) {
      size_t s = Hash()(keys_[k]) & mask;
      while (slots[s] != 0) s = (s + 1) & mask;
      slots[s] = k + 1;
    }
    slots_.swap(slots);
  }

  std::vector<Key> keys_;
  // Index + 1 of the key held; 0 for an empty slot.
  std::vector<uint32_t> slots_;
};

struct PackedStyleHash {
  uint64_t operator()(const PackedStyle& style) const { return style.Hash(); }
};

}  // namespace scrivette
