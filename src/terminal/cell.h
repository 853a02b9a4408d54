// The value types of one screen cell: the graphic rendition the parser
// carries (`TextStyle`), its interned immutable form stored in cells
// (`CellStyle`), and the cell itself (`ScreenCell`). Both carry 64-bit visual
// signatures so that screens, rows and frames can be compared without
// walking cells; the signatures are deterministic across runs and machines
// (they are compared, never written out).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace scrivette {

// The nine boolean attributes packed as flags. Bits 9-15 are never set.
enum class TextStyleAttributes : uint16_t {
  kNone = 0,
  kBold = 1,
  kItalic = 2,
  kUnderline = 4,
  kReversed = 8,
  kFaint = 16,
  kHidden = 32,
  kStrikethrough = 64,
  kOverline = 128,
  kBlink = 256,
};

constexpr TextStyleAttributes operator|(TextStyleAttributes a,
                                        TextStyleAttributes b) {
  return static_cast<TextStyleAttributes>(static_cast<uint16_t>(a) |
                                          static_cast<uint16_t>(b));
}
constexpr TextStyleAttributes operator&(TextStyleAttributes a,
                                        TextStyleAttributes b) {
  return static_cast<TextStyleAttributes>(static_cast<uint16_t>(a) &
                                          static_cast<uint16_t>(b));
}
constexpr bool HasFlag(TextStyleAttributes value, TextStyleAttributes flag) {
  return (static_cast<uint16_t>(value) & static_cast<uint16_t>(flag)) != 0;
}

// Colours are strings ("#RRGGBB" from the parser, or the theme's own
// strings) compared ordinally: "#abcdef" and "#ABCDEF" are different styles.
using ColorString = std::optional<std::string>;

// The graphic rendition the parser applies to the next characters; also the
// erase style and the key of a screen's style cache.
struct TextStyle {
  ColorString foreground;
  ColorString background;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool reversed = false;
  bool faint = false;
  bool hidden = false;
  bool strikethrough = false;
  bool overline = false;
  bool blink = false;
  ColorString underline_color;

  bool operator==(const TextStyle&) const = default;
  size_t Hash() const;
};

struct TextStyleHash {
  size_t operator()(const TextStyle& s) const { return s.Hash(); }
};

// An immutable style stored in cells. Screens intern them, so equal styles
// normally share one object; cells hold plain pointers and the rows that
// hold those cells keep the objects alive (see ScreenBuffer). Always made
// through Create so that a row can take shared ownership of a style it is
// given.
class CellStyle : public std::enable_shared_from_this<CellStyle> {
 public:
  static std::shared_ptr<const CellStyle> Create(const TextStyle& style);
  // The same with the style's signature (CreateVisualSignature of it)
  // worked out already, as a screen that finds its styles by it has.
  static std::shared_ptr<const CellStyle> Create(const TextStyle& style, uint64_t signature);

  // Use Create; public only for std::make_shared.
  explicit CellStyle(const TextStyle& style);
  CellStyle(const TextStyle& style, uint64_t signature);

  const ColorString& Foreground() const { return foreground_; }
  const ColorString& Background() const { return background_; }
  const ColorString& UnderlineColor() const { return underline_color_; }
  TextStyleAttributes Attributes() const { return attributes_; }
  bool Has(TextStyleAttributes flag) const { return HasFlag(attributes_, flag); }
  uint64_t VisualSignature() const { return visual_signature_; }

  TextStyle ToTextStyle() const;

  // Same object, or same colours (ordinally), attributes and signature.
  bool Equals(const CellStyle& other) const;

  static TextStyleAttributes GetFlags(const TextStyle& style);
  // The inverse: the attributes of `style` set from `flags`.
  static void SetFlags(TextStyle& style, TextStyleAttributes flags);
  // The signature a style made from `style` has.
  static uint64_t CreateVisualSignature(const TextStyle& style) {
    return CreateVisualSignature(style.foreground, style.background, style.underline_color,
                                 GetFlags(style));
  }
  static uint64_t CreateVisualSignature(const ColorString& foreground,
                                        const ColorString& background,
                                        const ColorString& underline_color,
                                        TextStyleAttributes attributes);
  // The same from the colours' own hashes (ColorSignature of each), which
  // a caller that knows where its colours come from may keep.
  static uint64_t CreateVisualSignature(uint64_t foreground, uint64_t background,
                                        uint64_t underline_color, TextStyleAttributes attributes);
  // HashString of a colour.
  static uint64_t ColorSignature(const ColorString& color);
  // ColorSignature of the `n` (1 to 8) ASCII bytes packed little-endian in
  // `bytes`, the bytes past them zero.
  static uint64_t ShortColorSignature(uint64_t bytes, size_t n);
  // XXH3-64 (seed 0) of the string's UTF-16 code units, little-endian; an
  // absent string hashes like the empty one.
  static uint64_t HashString(std::string_view utf8);
  static uint64_t HashString(const std::string& value) {
    return HashString(std::string_view(value));
  }
  static uint64_t HashString(const ColorString& value) {
    return HashString(value ? std::string_view(*value) : std::string_view());
  }

 private:
  ColorString foreground_;
  ColorString background_;
  ColorString underline_color_;
  TextStyleAttributes attributes_;
  uint64_t visual_signature_;
};

// The first min(n, 8) bytes of `p` as a little-endian word, with fixed-size
// loads (overlapping for four to seven bytes): a call to memcpy of n bytes,
// read back at once, stalls on the store. Colour hashing reads colours so.
inline uint64_t LoadShortBytes(const char* p, size_t n) {
  uint64_t bytes = 0;
  if (n >= 8) {
    std::memcpy(&bytes, p, 8);
  } else if (n >= 4) {
    uint32_t low, high;
    std::memcpy(&low, p, 4);
    std::memcpy(&high, p + n - 4, 4);
    bytes = low | uint64_t{high} << (8 * (n - 4));
  } else {
    for (size_t k = 0; k < n; ++k) bytes |= uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
  }
  return bytes;
}

// Inline: every lookup in a screen's style cache makes this test. The first
// eight flags lie side by side in the order of their bits, a byte of 0 or
// 1 each: one load, and one product gathers them into a byte.
inline TextStyleAttributes CellStyle::GetFlags(const TextStyle& s) {
  static_assert(std::is_standard_layout_v<TextStyle>);
  static_assert(offsetof(TextStyle, italic) == offsetof(TextStyle, bold) + 1 &&
                offsetof(TextStyle, underline) == offsetof(TextStyle, bold) + 2 &&
                offsetof(TextStyle, reversed) == offsetof(TextStyle, bold) + 3 &&
                offsetof(TextStyle, faint) == offsetof(TextStyle, bold) + 4 &&
                offsetof(TextStyle, hidden) == offsetof(TextStyle, bold) + 5 &&
                offsetof(TextStyle, strikethrough) == offsetof(TextStyle, bold) + 6 &&
                offsetof(TextStyle, overline) == offsetof(TextStyle, bold) + 7);
  static_assert(sizeof(bool) == 1);
  static_assert(std::endian::native == std::endian::little);
  uint64_t eight;
  std::memcpy(&eight, reinterpret_cast<const char*>(&s) + offsetof(TextStyle, bold), sizeof eight);
  return static_cast<TextStyleAttributes>((eight * 0x0102040810204080ULL) >> 56 |
                                          static_cast<uint16_t>(s.blink) << 8);
}

// One grid position: a grapheme (a blank cell holds " "), its style, an
// optional hyperlink and the double-width flags.
//
// The style and link are borrowed pointers: a cell read from a screen stays
// valid while that screen lives and keeps the row (a blank past what a row
// holds is the screen's own blank cell), and a cell made by hand must
// outlive neither. A cell stored by a screen always has a style.
//
// The grapheme lives in the cell itself up to kInlineBytes of UTF-8, which
// covers a character with a few marks; a longer one (up to 30 marks, or
// whatever a snapshot holds) is a shared immutable block, so copying a row of
// cells never copies text and printing never allocates.
class ScreenCell {
 public:
  static constexpr uint8_t kWideFlag = 1;
  static constexpr uint8_t kWideContinuationFlag = 2;
  static constexpr size_t kInlineBytes = 14;

  ScreenCell() noexcept : size_(1), text_{' '} {}
  // An empty link is stored as no link.
  ScreenCell(std::string_view text, const CellStyle* style, bool is_wide,
             bool is_wide_continuation, const std::string* link = nullptr)
      : style_(style),
        link_(link != nullptr && !link->empty() ? link : nullptr),
        size_(0),
        flags_(static_cast<uint8_t>((is_wide ? kWideFlag : 0) |
                                    (is_wide_continuation
                                         ? kWideContinuationFlag
                                         : 0))),
        text_{} {
    SetText(text);
  }
  ScreenCell(const ScreenCell& other) noexcept { CopyFrom(other); }
  ScreenCell& operator=(const ScreenCell& other) noexcept {
    if (this != &other) {
      ReleaseLongText();
      CopyFrom(other);
    }
    return *this;
  }
  ~ScreenCell() { ReleaseLongText(); }

  std::string_view Text() const {
    return IsLong() ? LongView() : std::string_view(text_, size_);
  }
  const CellStyle* Style() const { return style_; }
  // Null when the cell has no link.
  const std::string* Link() const { return link_; }
  bool IsWide() const { return (flags_ & kWideFlag) != 0; }
  bool IsWideContinuation() const {
    return (flags_ & kWideContinuationFlag) != 0;
  }
  uint8_t Flags() const { return flags_; }

  // The style's TextStyle, or the default TextStyle when there is none.
  TextStyle ToTextStyle() const;

  // Flags equal, text and link ordinally equal, styles the same object or
  // equal by value (or both absent).
  bool Equals(const ScreenCell& other) const;
  bool operator==(const ScreenCell& other) const { return Equals(other); }
  size_t Hash() const;

  // Computed on every read; nothing is cached in the cell.
  uint64_t VisualSignature() const;

  static uint64_t GetTextSignature(std::string_view text);
  static uint64_t GetLinkSignature(const std::string* link);

 private:
  friend class ScreenBuffer;
  friend class Scrollback;
  class LongText;
  // The size that marks text_ as holding a LongText pointer.
  static constexpr uint8_t kLongSize = 0xFF;
  static_assert(kInlineBytes < kLongSize);
  static_assert(kInlineBytes >= sizeof(LongText*));

  bool IsLong() const { return size_ == kLongSize; }
  // One byte of text equal to `c`: the test every fast path makes.
  bool HoldsByte(char c) const { return size_ == 1 && text_[0] == c; }
  // Text equal to `text`; in-place texts compared byte by byte, which for
  // the usual one to four bytes beats a call to memcmp.
  bool HoldsText(std::string_view text) const {
    if (IsLong()) [[unlikely]] return LongView() == text;
    if (size_ != text.size()) return false;
    for (size_t k = 0; k < text.size(); ++k) {
      if (text_[k] != text[k]) return false;
    }
    return true;
  }
  // Size, flags and the first text byte as one word, so that the fast
  // paths test or write a one-byte cell without flags in one load or store.
  static uint32_t HeadWord(uint8_t size, uint8_t flags, char first) {
    const unsigned char bytes[4] = {size, flags, static_cast<unsigned char>(first), 0};
    uint32_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
  }
  uint32_t HeadWord() const {
    uint32_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(this) + offsetof(ScreenCell, size_),
                sizeof word);
    return word & HeadWord(0xFF, 0xFF, static_cast<char>(0xFF));
  }
  // One byte of text equal to `c` and no flags.
  bool IsPlainByte(char c) const { return HeadWord() == HeadWord(1, 0, c); }
  // One byte of text and no flags, whatever the byte.
  bool IsPlainOneByte() const {
    return (HeadWord() & HeadWord(0xFF, 0xFF, 0)) == HeadWord(1, 0, 0);
  }
  // Text `c`, no flags; the byte after the text is overwritten too.
  void SetPlainByte(char c) {
    if (IsLong()) [[unlikely]] ReleaseLongText();
    const uint32_t word = HeadWord(1, 0, c);
    std::memcpy(reinterpret_cast<char*>(this) + offsetof(ScreenCell, size_), &word,
                sizeof word);
  }
  // Size, flags and the first six text bytes as one little-endian word.
  uint64_t HeadWord64() const {
    uint64_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(this) + offsetof(ScreenCell, size_),
                sizeof word);
    return word;
  }
  static uint64_t ShortHead(uint32_t bytes, uint8_t size, uint8_t flags) {
    return uint64_t{size} | uint64_t{flags} << 8 | uint64_t{bytes} << 16;
  }
  // Text of `size` (at most 4) bytes packed little-endian in `bytes`, and
  // flags `flags`, in one comparison.
  bool HoldsShort(uint32_t bytes, uint8_t size, uint8_t flags) const {
    const uint64_t mask = 0xFFFF | ((uint64_t{1} << (8 * size)) - 1) << 16;
    return (HeadWord64() & mask) == ShortHead(bytes, size, flags);
  }
  // Sets such a text and flags with one store; the text bytes after it are
  // overwritten too.
  void SetShort(uint32_t bytes, uint8_t size, uint8_t flags) {
    if (IsLong()) [[unlikely]] ReleaseLongText();
    StoreShort(bytes, size, flags);
  }
  // The same over a cell known to hold no long text.
  void StoreShort(uint32_t bytes, uint8_t size, uint8_t flags) {
    const uint64_t word = ShortHead(bytes, size, flags);
    std::memcpy(reinterpret_cast<char*>(this) + offsetof(ScreenCell, size_), &word,
                sizeof word);
  }
  // The same with the word ShortHead makes, packed once for many cells.
  void StoreShortHead(uint64_t head) {
    std::memcpy(reinterpret_cast<char*>(this) + offsetof(ScreenCell, size_), &head,
                sizeof head);
  }
  // A text of up to kInlineBytes as two words: HeadWord64 (with `flags`
  // put in) and bytes 6 to 13, which are stored only when the text has them.
  void SetHead(uint64_t head, uint64_t tail, uint8_t flags) {
    if (IsLong()) [[unlikely]] ReleaseLongText();
    const uint64_t word = head | uint64_t{flags} << 8;
    char* at = reinterpret_cast<char*>(this) + offsetof(ScreenCell, size_);
    std::memcpy(at, &word, sizeof word);
    if ((head & 0xFF) > 6) std::memcpy(at + 8, &tail, sizeof tail);
  }
  // The same comparison: text and flags equal.
  bool HoldsHead(uint64_t head, uint64_t tail, uint8_t flags) const {
    const uint8_t size = static_cast<uint8_t>(head & 0xFF);
    if (size_ != size || flags_ != flags) return false;
    const uint64_t mask = size >= 6 ? ~uint64_t{0} : (uint64_t{1} << (16 + 8 * size)) - 1;
    if (((HeadWord64() ^ (head | uint64_t{flags} << 8)) & mask) != 0) return false;
    if (size <= 6) return true;
    uint64_t stored;
    std::memcpy(&stored, reinterpret_cast<const char*>(this) + offsetof(ScreenCell, size_) + 8,
                sizeof stored);
    const uint64_t tail_mask = size >= 14 ? ~uint64_t{0} : (uint64_t{1} << (8 * (size - 6))) - 1;
    return ((stored ^ tail) & tail_mask) == 0;
  }
  // Appends the `size` (at most 4) bytes packed little-endian in `bytes`
  // to an in-place text with the room for them: four at once where they
  // fit. Taken by value: a caller's local whose address were taken would
  // stay in memory all through its loop.
  void AppendShort(uint32_t bytes, size_t size) {
    const size_t at = size_;
    if (at + sizeof bytes <= kInlineBytes) {
      std::memcpy(text_ + at, &bytes, sizeof bytes);
    } else {
      std::memcpy(text_ + at, &bytes, size);
    }
    size_ = static_cast<uint8_t>(at + size);
  }
  // A blank in `style` without link or flags.
  bool IsBlankIn(const CellStyle* style) const {
    return IsPlainByte(' ') && link_ == nullptr && style_ == style;
  }
  void SetByte(char c) {
    if (IsLong()) [[unlikely]] ReleaseLongText();
    text_[0] = c;
    size_ = 1;
  }
  void SetText(std::string_view text) {
    if (text.size() <= kInlineBytes && !IsLong()) {
      CopyInline(text);
      return;
    }
    SetTextSlow(text);
  }
  // Loads before stores, so that `text` may be this cell's own text. A few
  // fixed-size moves instead of a call to memmove for one to 14 bytes.
  void CopyInline(std::string_view text) {
    const char* src = text.data();
    const size_t n = text.size();
    if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, src, 8);
      std::memcpy(&tail, src + n - 8, 8);
      std::memcpy(text_, &head, 8);
      std::memcpy(text_ + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, src, 4);
      std::memcpy(&tail, src + n - 4, 4);
      std::memcpy(text_, &head, 4);
      std::memcpy(text_ + n - 4, &tail, 4);
    } else if (n != 0) {
      const char first = src[0];
      const char middle = src[n / 2];
      const char last = src[n - 1];
      text_[0] = first;
      text_[n / 2] = middle;
      text_[n - 1] = last;
    }
    size_ = static_cast<uint8_t>(n);
  }
  void SetTextSlow(std::string_view text);
  std::string_view LongView() const;
  LongText* Long() const;
  void CopyFrom(const ScreenCell& other) noexcept;
  void ReleaseLongText() noexcept {
    if (IsLong()) [[unlikely]] DropLongText();
  }
  void DropLongText() noexcept;

  const CellStyle* style_ = nullptr;
  const std::string* link_ = nullptr;
  uint8_t size_;
  uint8_t flags_ = 0;
  // The UTF-8 bytes, or (size_ == kLongSize) a LongText pointer in the
  // first bytes.
  char text_[kInlineBytes];
};

// Four cells to a cache line: the copy and scan loops of the screen buffer
// depend on it.
static_assert(sizeof(ScreenCell) == 32);

// splitmix64's finaliser, the mixing step of every cell signature.
constexpr uint64_t MixSignature(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ULL;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBULL;
  x ^= x >> 31;
  return x;
}

}  // namespace scrivette
