#include "terminal/cell.h"

// Inlined: a style's signature hashes a few short blocks of known sizes,
// which the library's own entry point would dispatch on at run time.
#define XXH_INLINE_ALL
#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "common/text.h"

namespace scrivette {
namespace {

inline uint64_t Xxh3(const void* data, size_t size) {
  return XXH3_64bits(data, size);
}

// One store where the machine is little-endian: the compiler rebuilds the
// loop byte by byte otherwise.
void PutLe64(unsigned char* out, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &v, sizeof v);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  }
}

// Signatures of the 128 one-character ASCII texts, the common case.
const std::array<uint64_t, 128>& AsciiTextSignatures() {
  static const std::array<uint64_t, 128> table = [] {
    std::array<uint64_t, 128> t{};
    for (int c = 0; c < 128; ++c) {
      const unsigned char bytes[2] = {static_cast<unsigned char>(c), 0};
      t[c] = Xxh3(bytes, 2);
    }
    return t;
  }();
  return table;
}

void HashCombine(size_t& seed, size_t v) {
  seed ^= v + 0x9E3779B97F4A7C15ULL + (seed << 6) + (seed >> 2);
}

size_t HashColor(const ColorString& c) {
  return c ? std::hash<std::string>()(*c) : 0x51ED27;
}

}  // namespace

size_t TextStyle::Hash() const {
  size_t h = HashColor(foreground);
  HashCombine(h, HashColor(background));
  HashCombine(h, HashColor(underline_color));
  HashCombine(h, static_cast<uint16_t>(CellStyle::GetFlags(*this)));
  return h;
}

uint64_t CellStyle::HashString(std::string_view utf8) {
  if (utf8.empty()) {
    static const uint64_t empty = Xxh3(nullptr, 0);
    return empty;
  }
#if defined(__SSE2__)
  if (utf8.size() <= 16) {
    // A colour string: sixteen bytes widened at once when all are ASCII.
    alignas(16) unsigned char bytes[16] = {};
    std::memcpy(bytes, utf8.data(), utf8.size());
    const __m128i v = _mm_load_si128(reinterpret_cast<const __m128i*>(bytes));
    if (_mm_movemask_epi8(v) == 0) {
      alignas(16) unsigned char units[32];
      const __m128i zero = _mm_setzero_si128();
      _mm_store_si128(reinterpret_cast<__m128i*>(units), _mm_unpacklo_epi8(v, zero));
      _mm_store_si128(reinterpret_cast<__m128i*>(units + 16), _mm_unpackhi_epi8(v, zero));
      return Xxh3(units, utf8.size() * 2);
    }
  }
#endif
  // UTF-16 little-endian, on the stack for the usual short strings.
  constexpr size_t kStackUnits = 128;
  unsigned char stack_buf[kStackUnits * 2];
  std::vector<unsigned char> heap_buf;
  unsigned char* out = stack_buf;
  if (utf8.size() > kStackUnits) {  // UTF-16 never has more units than bytes
    heap_buf.resize(utf8.size() * 2);
    out = heap_buf.data();
  }
  size_t n = 0;
  size_t pos = 0;
  char32_t cp;
  auto put = [&](uint16_t unit) {
    out[n++] = static_cast<unsigned char>(unit & 0xFF);
    out[n++] = static_cast<unsigned char>(unit >> 8);
  };
  // ASCII (every colour string the parser makes) widens byte by byte.
  while (pos < utf8.size() && static_cast<unsigned char>(utf8[pos]) < 0x80) {
    put(static_cast<unsigned char>(utf8[pos]));
    ++pos;
  }
  while (text::NextCodePoint(utf8, pos, cp)) {
    if (cp >= 0x10000) {
      const char32_t v = cp - 0x10000;
      put(static_cast<uint16_t>(0xD800 + (v >> 10)));
      put(static_cast<uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      put(static_cast<uint16_t>(cp));
    }
  }
  return Xxh3(out, n);
}

uint64_t CellStyle::ShortColorSignature(uint64_t bytes, size_t n) {
#if defined(__SSE2__)
  alignas(16) unsigned char units[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(units),
                  _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<int64_t>(bytes)),
                                    _mm_setzero_si128()));
#else
  unsigned char units[16];
  for (size_t k = 0; k < 8; ++k) {
    units[2 * k] = static_cast<unsigned char>(bytes >> (8 * k));
    units[2 * k + 1] = 0;
  }
#endif
  // Bounded for the compiler, which cannot tell the hash reads no further.
  return Xxh3(units, 2 * std::min<size_t>(n, 8));
}

// Colour strings are short ASCII ("#RRGGBB", or a theme's own): their bytes
// are widened into UTF-16 units at once and hashed inline, for about what a
// lookup in a memo of them would cost.
uint64_t CellStyle::ColorSignature(const ColorString& color) {
  if (!color || color->empty()) {
    static constexpr unsigned char kNothing = 0;
    return Xxh3(&kNothing, 0);
  }
  const size_t n = color->size();
  if (n <= 8) {
    const uint64_t bytes = LoadShortBytes(color->data(), n);
    if ((bytes & 0x8080808080808080ULL) == 0) return ShortColorSignature(bytes, n);
  }
  return CellStyle::HashString(color);
}

uint64_t CellStyle::CreateVisualSignature(const ColorString& foreground,
                                          const ColorString& background,
                                          const ColorString& underline_color,
                                          TextStyleAttributes attributes) {
  return CreateVisualSignature(ColorSignature(foreground), ColorSignature(background),
                               ColorSignature(underline_color), attributes);
}

uint64_t CellStyle::CreateVisualSignature(uint64_t foreground, uint64_t background,
                                          uint64_t underline_color,
                                          TextStyleAttributes attributes) {
  unsigned char block[26];
  PutLe64(block, foreground);
  PutLe64(block + 8, background);
  PutLe64(block + 16, underline_color);
  const auto a = static_cast<uint16_t>(attributes);
  block[24] = static_cast<unsigned char>(a & 0xFF);
  block[25] = static_cast<unsigned char>(a >> 8);
  return Xxh3(block, sizeof block);
}

CellStyle::CellStyle(const TextStyle& style)
    : foreground_(style.foreground),
      background_(style.background),
      underline_color_(style.underline_color),
      attributes_(GetFlags(style)),
      visual_signature_(CreateVisualSignature(foreground_, background_,
                                              underline_color_, attributes_)) {}

namespace {

// `out` (absent) made a copy of `colour`; a "#RRGGBB" by a copy of known
// length, a few moves instead of the call a copy of any length makes.
void CopyColor(ColorString& out, const ColorString& colour) {
  if (!colour) return;
  if (colour->size() == 7) {
    out.emplace(colour->data(), 7);
  } else {
    out.emplace(*colour);
  }
}

}  // namespace

CellStyle::CellStyle(const TextStyle& style, uint64_t signature)
    : attributes_(GetFlags(style)), visual_signature_(signature) {
  CopyColor(foreground_, style.foreground);
  CopyColor(background_, style.background);
  CopyColor(underline_color_, style.underline_color);
}

namespace {

// The blocks (a style with its counts) that styles left behind on this
// thread, kept for the next ones: a redraw in a new true colour per word
// makes and drops a style per word, and a block taken from here costs a few
// steps where the general allocator takes dozens each way. Trivially
// destructible, so that a style dropped while the thread's other objects
// are destroyed still finds it; `closed` then sends its block back to the
// general allocator.
struct StyleBlocks {
  static constexpr uint32_t kMaxKept = 256;
  void* head = nullptr;
  uint32_t count = 0;
  bool registered = false;
  bool closed = false;
};
thread_local StyleBlocks style_blocks;

// Gives the kept blocks back when the thread ends.
struct StyleBlocksRelease {
  ~StyleBlocksRelease() {
    StyleBlocks& blocks = style_blocks;
    while (blocks.head != nullptr) {
      void* next;
      std::memcpy(&next, blocks.head, sizeof next);
      ::operator delete(blocks.head);
      blocks.head = next;
    }
    blocks.count = 0;
    blocks.closed = true;
  }
};
thread_local StyleBlocksRelease style_blocks_release;

// The allocator of styles: blocks of one type, the shared pointer's
// control block with the style in it, through StyleBlocks.
template <typename T>
struct StyleAllocator {
  using value_type = T;
  StyleAllocator() = default;
  template <typename U>
  StyleAllocator(const StyleAllocator<U>&) {}
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

  T* allocate(size_t n) {
    StyleBlocks& blocks = style_blocks;
    if (n == 1 && blocks.head != nullptr) [[likely]] {
      void* block = blocks.head;
      std::memcpy(&blocks.head, block, sizeof blocks.head);
      --blocks.count;
      return static_cast<T*>(block);
    }
    if (!blocks.registered) [[unlikely]] {
      // Its first use registers the release at the thread's end.
      blocks.registered = true;
      static_cast<void>(&style_blocks_release);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept {
    StyleBlocks& blocks = style_blocks;
    if (n == 1 && blocks.registered && !blocks.closed && blocks.count < StyleBlocks::kMaxKept) {
      std::memcpy(static_cast<void*>(p), &blocks.head, sizeof blocks.head);
      blocks.head = p;
      ++blocks.count;
      return;
    }
    ::operator delete(p);
  }
  friend bool operator==(const StyleAllocator&, const StyleAllocator&) { return true; }
};

}  // namespace

std::shared_ptr<const CellStyle> CellStyle::Create(const TextStyle& style) {
  return std::allocate_shared<const CellStyle>(StyleAllocator<CellStyle>(), style);
}

std::shared_ptr<const CellStyle> CellStyle::Create(const TextStyle& style, uint64_t signature) {
  return std::allocate_shared<const CellStyle>(StyleAllocator<CellStyle>(), style, signature);
}

TextStyle CellStyle::ToTextStyle() const {
  TextStyle s;
  s.foreground = foreground_;
  s.background = background_;
  s.underline_color = underline_color_;
  SetFlags(s, attributes_);
  return s;
}

void CellStyle::SetFlags(TextStyle& s, TextStyleAttributes flags) {
  s.bold = HasFlag(flags, TextStyleAttributes::kBold);
  s.italic = HasFlag(flags, TextStyleAttributes::kItalic);
  s.underline = HasFlag(flags, TextStyleAttributes::kUnderline);
  s.reversed = HasFlag(flags, TextStyleAttributes::kReversed);
  s.faint = HasFlag(flags, TextStyleAttributes::kFaint);
  s.hidden = HasFlag(flags, TextStyleAttributes::kHidden);
  s.strikethrough = HasFlag(flags, TextStyleAttributes::kStrikethrough);
  s.overline = HasFlag(flags, TextStyleAttributes::kOverline);
  s.blink = HasFlag(flags, TextStyleAttributes::kBlink);
}

bool CellStyle::Equals(const CellStyle& other) const {
  if (this == &other) return true;
  return attributes_ == other.attributes_ &&
         visual_signature_ == other.visual_signature_ &&
         foreground_ == other.foreground_ && background_ == other.background_ &&
         underline_color_ == other.underline_color_;
}

// A grapheme too long for the cell: immutable while shared, reference
// counted across the cells (and row copies on other threads) holding it.
// The bytes follow the header in the same allocation.
class ScreenCell::LongText {
 public:
  static LongText* Make(std::string_view text) {
    // Room to grow, so that the marks joined one by one to a cell that holds
    // it alone are written in place.
    constexpr size_t kGrain = 64;
    const size_t capacity = (text.size() + kGrain) & ~(kGrain - 1);
    void* memory = ::operator new(sizeof(LongText) + capacity);
    auto* block = new (memory) LongText(static_cast<uint32_t>(capacity));
    block->Assign(text);
    return block;
  }

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      this->~LongText();
      ::operator delete(this);
    }
  }

  // Rewrites the text in place when no other cell holds the block and it
  // has the room; `text` may be a part of the block's own text.
  bool TryReplace(std::string_view text) {
    if (text.size() > capacity_ ||
        refs_.load(std::memory_order_acquire) != 1) {
      return false;
    }
    Assign(text);
    return true;
  }

  std::string_view View() const { return {Data(), size_}; }

 private:
  explicit LongText(uint32_t capacity) : capacity_(capacity) {}
  char* Data() { return reinterpret_cast<char*>(this) + sizeof(LongText); }
  const char* Data() const {
    return reinterpret_cast<const char*>(this) + sizeof(LongText);
  }
  void Assign(std::string_view text) {
    std::memmove(Data(), text.data(), text.size());
    size_ = static_cast<uint32_t>(text.size());
  }

  std::atomic<uint32_t> refs_{1};
  uint32_t size_ = 0;
  uint32_t capacity_;
};

ScreenCell::LongText* ScreenCell::Long() const {
  LongText* block;
  std::memcpy(&block, text_, sizeof block);
  return block;
}

std::string_view ScreenCell::LongView() const { return Long()->View(); }

void ScreenCell::CopyFrom(const ScreenCell& other) noexcept {
  style_ = other.style_;
  link_ = other.link_;
  std::memcpy(text_, other.text_, sizeof text_);
  size_ = other.size_;
  flags_ = other.flags_;
  if (IsLong()) Long()->Ref();
}

void ScreenCell::DropLongText() noexcept {
  LongText* block = Long();
  size_ = 0;
  block->Unref();
}

void ScreenCell::SetTextSlow(std::string_view text) {
  // The block held so far is released last: `text` may point into it.
  LongText* old = IsLong() ? Long() : nullptr;
  if (text.size() <= kInlineBytes) {
    CopyInline(text);
  } else {
    if (old != nullptr && old->TryReplace(text)) return;
    LongText* block = LongText::Make(text);
    std::memcpy(text_, &block, sizeof block);
    size_ = kLongSize;
  }
  if (old != nullptr) old->Unref();
}

TextStyle ScreenCell::ToTextStyle() const {
  return style_ != nullptr ? style_->ToTextStyle() : TextStyle();
}

bool ScreenCell::Equals(const ScreenCell& other) const {
  if (flags_ != other.flags_ || Text() != other.Text()) return false;
  if (link_ != other.link_) {
    if (link_ == nullptr || other.link_ == nullptr || *link_ != *other.link_) {
      return false;
    }
  }
  if (style_ == other.style_) return true;
  if (style_ == nullptr || other.style_ == nullptr) return false;
  return style_->Equals(*other.style_);
}

size_t ScreenCell::Hash() const {
  size_t h = std::hash<std::string_view>()(Text());
  HashCombine(h, style_ != nullptr ? style_->VisualSignature() : 0);
  HashCombine(h, flags_);
  HashCombine(h, link_ != nullptr ? std::hash<std::string>()(*link_) : 0);
  return h;
}

uint64_t ScreenCell::GetTextSignature(std::string_view text) {
  if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 128) {
    return AsciiTextSignatures()[static_cast<unsigned char>(text[0])];
  }
  return CellStyle::HashString(text);
}

uint64_t ScreenCell::GetLinkSignature(const std::string* link) {
  if (link == nullptr || link->empty()) return 0;
  return CellStyle::HashString(std::string_view(*link));
}

uint64_t ScreenCell::VisualSignature() const {
  const uint64_t style_sig = style_ != nullptr ? style_->VisualSignature() : 0;
  uint64_t x = style_sig ^ std::rotl(GetTextSignature(Text()), 17) ^
               std::rotl(GetLinkSignature(link_), 29) ^
               (static_cast<uint64_t>(flags_) * 0x9E3779B97F4A7C15ULL);
  return MixSignature(x);
}

}  // namespace scrivette
