#include "terminal/printing.h"

#include <utf8proc.h>

#include "terminal/screen_buffer.h"

namespace scrivette {
namespace {

bool IsMark(char32_t cp) {
  // Blocks printed often that hold no marks at all: box drawing and block
  // elements, CJK ideographs, Hangul syllables. No table lookup for them.
  if ((cp >= 0x2500 && cp <= 0x259F) || (cp >= 0x3400 && cp <= 0x4DBF) ||
      (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xAC00 && cp <= 0xD7A3)) {
    return false;
  }
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool IsZeroWidthCharacter(char32_t cp) {
  // The soft hyphen, zero-width spaces and joiners, the direction marks,
  // the word joiner and invisible operators, and the byte-order mark.
  return cp == 0x00AD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2060 && cp <= 0x2064) || cp == 0xFEFF;
}

Printing ClassifyCodePoint(char32_t cp) {
  if (cp >= 0xFE00 && cp <= 0xFE0F) return Printing::kJoin;
  if (IsZeroWidthCharacter(cp)) return Printing::kNothing;
  // C0 and C1 controls and DEL print nothing; nothing below U+0300 is a
  // mark or wide.
  if (cp < 0x300) {
    return cp < 0x20 || (cp >= 0x7F && cp < 0xA0) ? Printing::kNothing : Printing::kNarrow;
  }
  if (cp < 0x10000 && IsMark(cp)) return Printing::kJoin;
  return ScreenBuffer::IsEastAsianWide(cp) ? Printing::kWide : Printing::kNarrow;
}

PrintingTable& PrintingTable::Get() {
  static PrintingTable table;
  return table;
}

void PrintingTable::Build(size_t page) {
  const std::lock_guard<std::mutex> lock(mutex_);
  if (built_[page].load(std::memory_order_relaxed)) return;
  for (char32_t cp = static_cast<char32_t>(page << 8); cp < ((page + 1) << 8); ++cp) {
    const auto v = static_cast<uint8_t>(ClassifyCodePoint(cp));
    bits_[cp >> 2] |= static_cast<uint8_t>(v << ((cp & 3) * 2));
  }
  built_[page].store(true, std::memory_order_release);
}

}  // namespace scrivette
