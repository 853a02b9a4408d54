#include "terminal/screen_buffer.h"

#include <utf8proc.h>
#include <xxhash.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "common/errors.h"
#include "common/text.h"
#include "terminal/printing.h"

namespace scrivette {
namespace {

// A cheap hash of a style for the style cache: the first 8 bytes of each
// colour (a "#RRGGBB" is 7), its length and the flags.
// Whether the cell style is `style`: its colours ordinally and its flags.
bool HoldsStyle(const CellStyle& cell, const TextStyle& style) {
  return cell.Attributes() == CellStyle::GetFlags(style) &&
         cell.Foreground() == style.foreground && cell.Background() == style.background &&
         cell.UnderlineColor() == style.underline_color;
}

// Style and link owners a row may collect before it drops those no cell
// uses any more: overwriting cells with ever-new colours must not grow a
// row without bound.
size_t MaxRowOwners(int width) { return static_cast<size_t>(width) * 2 + 8; }

// Style owners a row keeps when it is cleared whole (see LowerMark).
constexpr size_t kKeptRowStyles = 16;
// Style owners searched for the one a write needs (see Row::OwnSlow).
constexpr size_t kSearchedRowStyles = 32;

int ClampInt(int64_t v, int lo, int hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return static_cast<int>(v);
}

// Writes the UTF-8 form of a code point (at most 4 bytes); returns its length.
size_t EncodeUtf8(char32_t cp, char* out) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

size_t CountCodePoints(std::string_view text) {
  size_t n = 0;
  for (unsigned char b : text) {
    if ((b & 0xC0) != 0x80) ++n;
  }
  return n;
}

// The frozen rows of a run of frames (FrameRowStore), as scrollback
// records; reads from frames on different threads take turns.
struct FrozenRecords {
  FrozenRecords() {
    static std::atomic<uint64_t> next{1};
    id = next.fetch_add(1, std::memory_order_relaxed);
  }
  Scrollback records;
  std::mutex mutex;
  // Never the id of another store, even after this one is gone: the
  // unpacked rows below are found by it.
  uint64_t id;
};

// Frozen rows unpacked for reading, least recently used replaced first.
// One set per thread, shared by every frame read there: a long animation
// whose frames are read one after another unpacks a few rows at a time, not
// a few per frame. Each slot's cells are only resized when the slot takes
// another row, so references into a slot stay valid while it holds its row.
struct FrozenUnpacked {
  struct Slot {
    uint64_t store = 0;  // FrozenRecords::id; 0 for none
    uint32_t record = 0;
    const CellStyle* default_style = nullptr;  // what style index 0 reads as
    uint32_t count = 0;                        // cells read; the rest are blanks
    uint64_t last_use = 0;
    std::vector<ScreenCell> cells;
    // Keep the styles the cells point to alive while the slot holds them.
    std::vector<std::shared_ptr<const CellStyle>> owners;
  };
  std::array<Slot, 2 * ScreenBuffer::kUnpackedScrollbackRows> slots;
  Slot* last = nullptr;
  uint64_t clock = 0;

  static FrozenUnpacked& OfThread() {
    thread_local FrozenUnpacked unpacked;
    return unpacked;
  }
};

}  // namespace

// A row owns (shares ownership of) every style and link its cells point to,
// so that cells can hold plain pointers and copies of rows stay valid after
// the buffer that made them is gone.
struct ScreenBuffer::Row {
  std::vector<ScreenCell> cells;
  // The row's high-water mark: every cell from here on reads as `fill`,
  // whatever the array still holds there (stale cells, never read, whose
  // style may no longer be owned). Clearing a row to the end, as scrolling
  // a line off or erasing to the end of the line does, only lowers this
  // mark and sets the fill's style.
  uint32_t used = 0;
  // A blank without link or flags, in the default style or the style of
  // the last erase to the end of the row (owned by the row).
  ScreenCell fill;
  // A frozen row: no cells (`used` 0), its content is record `record` of
  // `frozen`.
  std::shared_ptr<FrozenRecords> frozen;
  uint32_t record = 0;
  std::vector<std::shared_ptr<const CellStyle>> styles;
  std::vector<std::shared_ptr<const std::string>> links;
  // The runs of the cells from column 0 on, while the row is written left
  // to right: when they cover every used cell, scrolling the row off takes
  // them instead of comparing cell after cell. A write below their end cuts
  // them back to it.
  RowDraft draft;
  // Whether any cell of the array (stale ones included) may hold a text too
  // long to keep in place, which a write over it must release: while none
  // can, ASCII is written without looking at what it writes over.
  bool long_texts = false;
  void NoteText(std::string_view text) {
    if (text.size() > ScreenCell::kInlineBytes) long_texts = true;
  }

  // Styles the row owns, found by address in one of the two slots of the
  // set it hashes to: a line of coloured output goes back and forth
  // between a handful of styles, and a log coloured from the palette meets
  // a dozen in a few lines. Only a cache: a copy of the row starts empty.
  class OwnedMemo {
   public:
    static constexpr size_t kSets = 16;
    OwnedMemo() = default;
    OwnedMemo(const OwnedMemo&) {}
    OwnedMemo& operator=(const OwnedMemo&) {
      Clear();
      return *this;
    }
    bool Holds(const CellStyle* style) const {
      const CellStyle* const* set = Set(style);
      return set[0] == style || set[1] == style;
    }
    // The newer of a set's two comes first.
    void Add(const CellStyle* style) {
      const CellStyle** set = Set(style);
      if (set[0] == style) return;
      set[1] = set[0];
      set[0] = style;
    }
    void Clear() { slots_.fill(nullptr); }
    // Each remembered style and the set it is in, for the invariants.
    template <typename F>
    void ForEach(F&& f) const {
      for (size_t k = 0; k < slots_.size(); ++k) {
        if (slots_[k] != nullptr) f(slots_[k], k / 2);
      }
    }
    static size_t SetOf(const CellStyle* style) {
      return static_cast<size_t>((reinterpret_cast<uintptr_t>(style) * 0x9E3779B97F4A7C15ULL) >>
                                 60);
    }

   private:
    static_assert(kSets == 16);
    const CellStyle** Set(const CellStyle* style) { return slots_.data() + 2 * SetOf(style); }
    const CellStyle* const* Set(const CellStyle* style) const {
      return slots_.data() + 2 * SetOf(style);
    }
    std::array<const CellStyle*, 2 * kSets> slots_{};
  };
  OwnedMemo owned_memo;

  // Returns the owned style equal to `style` (the same object when it can
  // be shared), taking ownership when needed.
  // `buffer`, when given, is the screen whose styles are written: the
  // style it resolved last comes with an owner at hand.
  const CellStyle* Own(const CellStyle* style, int width, const ScreenBuffer* buffer = nullptr) {
    if (style == nullptr || owned_memo.Holds(style)) return style;
    // OwnSlow may drop owners, and with them what this remembers.
    const CellStyle* owned = OwnSlow(style, width, buffer);
    owned_memo.Add(owned);
    return owned;
  }

  // Out of line: the write loops that call Own keep their registers.
  [[gnu::noinline]] const CellStyle* OwnSlow(const CellStyle* style, int width,
                                             const ScreenBuffer* buffer) {
    // Only the owners taken last are searched: a row written over in ever
    // new colours would search them all for every write. An owner found
    // nowhere there may be taken twice; Compact drops the second.
    // A style the screen has just made is owned by no row: the first row
    // to take it has nothing to search (a true colour per word of a redraw
    // is new to every row). Should the address come back, the worst a
    // wrong guess does is take an owner twice.
    if (buffer == nullptr || buffer->untaken_style_ != style) [[likely]] {
      const size_t searched = std::min(styles.size(), kSearchedRowStyles);
      for (auto it = styles.rbegin(); it != styles.rbegin() + searched; ++it) {
        if (it->get() == style) return style;
      }
    } else {
      buffer->untaken_style_ = nullptr;
      // Its owner is at hand, as the entry the screen answered last: taken
      // in the few steps of a copy into the room the owners have, which
      // is what a new colour per word of a redraw comes to.
      const std::shared_ptr<const CellStyle>* known_owner = buffer->LastResolvedStyle();
      if (known_owner != nullptr && known_owner->get() == style &&
          styles.size() < styles.capacity() && styles.size() < MaxRowOwners(width)) {
        styles.push_back(*known_owner);
        return style;
      }
    }
    return TakeOwner(style, width, buffer);
  }

  // OwnSlow for a style the row does not hold yet. Out of line, so that
  // OwnSlow's short ways save few registers.
  [[gnu::noinline]] const CellStyle* TakeOwner(const CellStyle* style, int width,
                                               const ScreenBuffer* buffer) {
    // A copy of an owner at hand is one atomic step; locking the style's
    // weak reference, three. The screen's cache holds most styles its
    // rows take: a log in a few colours takes them again on every line.
    const std::shared_ptr<const CellStyle>* known_owner =
        buffer != nullptr ? buffer->CachedOwner(style) : nullptr;
    std::shared_ptr<const CellStyle> owner =
        known_owner != nullptr && known_owner->get() == style ? *known_owner
                                                              : style->weak_from_this().lock();
    if (!owner) {
      // A style made outside a shared_ptr: keep an equal copy.
      for (const auto& s : styles) {
        if (s->Equals(*style)) return s.get();
      }
      owner = CellStyle::Create(style->ToTextStyle());
    }
    if (styles.size() >= MaxRowOwners(width)) Compact();
    styles.push_back(std::move(owner));
    return styles.back().get();
  }

  const std::string* Own(const std::string* link, int width) {
    if (link == nullptr) return nullptr;
    return OwnSlow(link, width);
  }

  const std::string* OwnSlow(const std::string* link, int width) {
    for (const auto& l : links) {
      if (l.get() == link || *l == *link) return l.get();
    }
    if (links.size() >= MaxRowOwners(width)) Compact();
    links.push_back(std::make_shared<const std::string>(*link));
    return links.back().get();
  }

  // Drops the owners no cell refers to.
  void Compact() {
    std::vector<const void*> used;
    used.reserve(this->used * 2 + 1);
    used.push_back(fill.style_);
    for (uint32_t k = 0; k < this->used; ++k) {
      used.push_back(cells[k].style_);
      if (cells[k].link_ != nullptr) used.push_back(cells[k].link_);
    }
    std::sort(used.begin(), used.end());
    auto in_use = [&](const void* p) {
      return std::binary_search(used.begin(), used.end(), p);
    };
    std::erase_if(styles, [&](const auto& s) { return !in_use(s.get()); });
    std::sort(styles.begin(), styles.end(),
              [](const auto& a, const auto& b) { return a.get() < b.get(); });
    styles.erase(std::unique(styles.begin(), styles.end(),
                             [](const auto& a, const auto& b) { return a.get() == b.get(); }),
                 styles.end());
    owned_memo.Clear();
    std::erase_if(links, [&](const auto& l) { return !in_use(l.get()); });
  }
};

void ScreenBuffer::Screen::ThrowOutside() {
  throw std::out_of_range("row outside the screen");
}

void ScreenBuffer::Screen::Rotate(size_t top, size_t bottom, ptrdiff_t n) {
  const size_t height = slots.size();
  if (top == 0 && bottom + 1 == height) {
    // |n| is at most the height: one subtraction instead of a division.
    const size_t up = static_cast<size_t>(n >= 0 ? n : static_cast<ptrdiff_t>(height) + n);
    first += up;
    if (first >= height) first -= height;
    return;
  }
  if (first != 0) {
    std::rotate(slots.begin(), slots.begin() + static_cast<ptrdiff_t>(first),
                slots.end());
    first = 0;
  }
  const auto begin = slots.begin() + static_cast<ptrdiff_t>(top);
  const auto end = slots.begin() + static_cast<ptrdiff_t>(bottom) + 1;
  // A few rows, as a program scrolling its list or inserting a line moves:
  // those rows set aside and the others moved once each, where a rotation
  // swaps every row.
  constexpr ptrdiff_t kFew = 4;
  if (n > 0 && n <= kFew && n <= end - begin) {
    std::array<RowSlot, kFew> out;
    std::move(begin, begin + n, out.begin());
    std::move(begin + n, end, begin);
    std::move(out.begin(), out.begin() + n, end - n);
    return;
  }
  if (n < 0 && -n <= kFew && -n <= end - begin) {
    std::array<RowSlot, kFew> out;
    std::move(end + n, end, out.begin());
    std::move_backward(begin, end + n, end);
    std::move(out.begin(), out.begin() - n, begin);
    return;
  }
  std::rotate(begin, n >= 0 ? begin + n : end + n, end);
}

ScreenBuffer::ScreenBuffer(int width, int height, const Theme& theme,
                           bool allocate_cells)
    : width_(width < 2 ? 1 : width),
      height_(height < 2 ? 1 : height),
      theme_(theme) {
  default_style_.foreground = theme_.Foreground();
  default_style_.background = theme_.Background();
  scroll_bottom_ = height_ - 1;
  if (allocate_cells) {
    // A copy shares its source's default style instead (ShareDefaultStyleOf).
    default_cell_style_ = ResolveCellStyle(default_style_);
    blank_cell_ = ScreenCell(" ", default_cell_style_.get(), false, false);
    primary_.slots.resize(height_);
    alternate_.slots.resize(height_);
    for (auto& slot : primary_.slots) slot.row = NewBlankRow();
    for (auto& slot : alternate_.slots) slot.row = NewBlankRow();
  }
}

ScreenBuffer::~ScreenBuffer() = default;

ScreenBuffer::RowPtr ScreenBuffer::NewBlankRow() const {
  auto row = std::make_shared<Row>();
  row->cells.assign(width_, blank_cell_);
  row->fill = blank_cell_;
  row->styles.push_back(default_cell_style_);
  return row;
}

void ScreenBuffer::ShareDefaultStyleOf(const ScreenBuffer& source) {
  // The cache is made when first needed, starting with this object.
  default_cell_style_ = source.default_cell_style_;
  blank_cell_ = source.blank_cell_;
  style_cache_.reset();
}

ScreenBuffer::StyleCache& ScreenBuffer::Styles() {
  if (style_cache_ == nullptr) {
    style_cache_ = std::make_unique<StyleCache>();
    ResetStyles(*style_cache_);
  }
  return *style_cache_;
}

void ScreenBuffer::ResetStyles(StyleCache& cache) {
  cache.entries.clear();
  cache.slots.fill(StyleCache::kEmpty);
  cache.last = 0;
  untaken_style_ = nullptr;
  if (default_cell_style_ == nullptr) return;
  // Equal styles share one object: the default's is the one blanks hold,
  // and it stays when the cache is emptied.
  const uint64_t key = default_cell_style_->VisualSignature();
  cache.entries.push_back(StyleEntry{key, default_cell_style_});
  cache.slots[key % StyleCache::kSlots] = 0;
}

void ScreenBuffer::ResetTabStops() {
  tab_stops_.clear();
  tab_stops_built_ = false;
}

std::set<int>& ScreenBuffer::TabStops() {
  if (!tab_stops_built_) {
    for (int c = 8; c < width_; c += 8) tab_stops_.insert(c);
    tab_stops_built_ = true;
  }
  return tab_stops_;
}

const std::set<int>& ScreenBuffer::TabStops() const {
  return const_cast<ScreenBuffer*>(this)->TabStops();
}

// Inline: every row scrolling off asks for it.
inline Scrollback& ScreenBuffer::History() {
  if (scrollback_ == nullptr) [[unlikely]] scrollback_ = std::make_unique<Scrollback>();
  return *scrollback_;
}

void ScreenBuffer::SetSavedCursor(int row, int column) {
  saved_cursor_row_ = ClampInt(row, 0, height_ - 1);
  saved_cursor_column_ = ClampInt(column, 0, width_ - 1);
}

// --- Reading ----------------------------------------------------------------

inline const ScreenCell& ScreenBuffer::CellIn(const Row& row, int column) const {
  return static_cast<uint32_t>(column) < row.used ? row.cells[column] : RowTail(row, column);
}

inline const ScreenCell& ScreenBuffer::RowTail(const Row& row, int column) const {
  return row.frozen == nullptr ? row.fill : FrozenCell(row, column);
}

ScreenBuffer::UnpackedRow& ScreenBuffer::UnpackSlot(int row, bool& found) const {
  if (unpacked_ == nullptr) unpacked_ = std::make_unique<Unpacked>();
  UnpackedRow* slot = nullptr;
  for (UnpackedRow& u : unpacked_->rows) {
    if (u.row == row) slot = &u;
  }
  found = slot != nullptr;
  if (slot == nullptr) {
    slot = &*std::min_element(
        unpacked_->rows.begin(), unpacked_->rows.end(),
        [](const UnpackedRow& a, const UnpackedRow& b) { return a.last_use < b.last_use; });
    // Sized once for the widest row there can be, so that references into
    // a slot stay valid while it holds its row.
    if (slot->cells.size() < static_cast<size_t>(width_)) slot->cells.resize(width_);
    slot->row = row;
  }
  slot->last_use = ++unpacked_->clock;
  return *slot;
}

const ScreenCell& ScreenBuffer::FrozenCell(const Row& row, int column) const {
  if (column >= width_) return blank_cell_;
  FrozenUnpacked& unpacked = FrozenUnpacked::OfThread();
  const uint64_t store = row.frozen->id;
  const CellStyle* default_style = default_cell_style_.get();
  auto holds = [&](const FrozenUnpacked::Slot& s) {
    return s.store == store && s.record == row.record && s.default_style == default_style;
  };
  FrozenUnpacked::Slot* slot = unpacked.last;
  if (slot == nullptr || !holds(*slot)) {
    slot = nullptr;
    for (FrozenUnpacked::Slot& s : unpacked.slots) {
      if (holds(s)) slot = &s;
    }
    if (slot == nullptr) {
      slot = &*std::min_element(unpacked.slots.begin(), unpacked.slots.end(),
                                [](const FrozenUnpacked::Slot& a, const FrozenUnpacked::Slot& b) {
                                  return a.last_use < b.last_use;
                                });
      if (slot->cells.size() < static_cast<size_t>(width_)) slot->cells.resize(width_);
      slot->store = 0;  // in case the read throws
      {
        const std::lock_guard<std::mutex> lock(row.frozen->mutex);
        slot->count =
            row.frozen->records.Read(row.record, slot->cells.data(), default_style, slot->owners);
      }
      slot->store = store;
      slot->record = row.record;
      slot->default_style = default_style;
    }
    slot->last_use = ++unpacked.clock;
    unpacked.last = slot;
  }
  return static_cast<uint32_t>(column) < slot->count ? slot->cells[column] : blank_cell_;
}

void ScreenBuffer::ThawRows() {
  frozen_rows_ = false;
  std::vector<ScreenCell> cells(width_);
  std::vector<std::shared_ptr<const CellStyle>> owners;
  for (Screen* screen : {&primary_, &alternate_}) {
    for (RowSlot& slot : screen->slots) {
      if (slot.row == nullptr || slot.row->frozen == nullptr) continue;
      const Row& frozen = *slot.row;
      uint32_t count;
      {
        const std::lock_guard<std::mutex> lock(frozen.frozen->mutex);
        count = frozen.frozen->records.Read(frozen.record, cells.data(), default_cell_style_.get(),
                                            owners);
      }
      RowPtr row = NewBlankRow();
      for (uint32_t c = 0; c < count; ++c) {
        ScreenCell& cell = row->cells[c];
        cell = cells[c];
        row->NoteText(cell.Text());
        // The row owns what its cells point to, as every row does.
        cell.style_ = row->Own(cells[c].style_, width_);
        cell.link_ = row->Own(cells[c].link_, width_);
      }
      row->used = count;
      slot.row = std::move(row);
      slot.shared = false;
    }
  }
}

const ScreenCell& ScreenBuffer::GetCell(int row, int column) const {
  if (row < 0 || row >= height_ || column < 0 || column >= width_) {
    return blank_cell_;
  }
  const Screen& screen = Active();
  if (static_cast<size_t>(row) >= screen.size()) return blank_cell_;
  return CellIn(*screen[row].row, column);
}

int ScreenBuffer::RowFillColumn(int row) const {
  const Screen& screen = Active();
  if (row < 0 || row >= height_ || static_cast<size_t>(row) >= screen.size()) return width_;
  const Row& r = *screen[row].row;
  // A frozen row's cells come from its record, one by one.
  if (r.frozen != nullptr) return width_;
  return static_cast<int>(std::min<uint32_t>(r.used, static_cast<uint32_t>(width_)));
}

inline void ScreenBuffer::FillGap(Row& row, uint32_t end) {
  if (row.used < end) [[unlikely]] FillGapSlow(row, end);
}

void ScreenBuffer::FillGapSlow(Row& row, uint32_t end) {
  const CellStyle* blank_style = row.fill.style_;  // owned by the row
  if (!row.long_texts) {
    // Blanks written as a run of spaces is: a cursor move far past the
    // mark, then text, leaves a wide gap.
    static constexpr char kSpaces[] = "                                                                ";
    constexpr uint32_t kRun = sizeof kSpaces - 1;
    for (uint32_t k = row.used; k < end;) {
      const uint32_t n = std::min(end - k, kRun);
      StoreAsciiCells(row.cells.data() + k, kSpaces, n, blank_style, nullptr);
      k += n;
    }
    return;
  }
  for (uint32_t k = row.used; k < end; ++k) {
    ScreenCell& cell = row.cells[k];
    cell.SetPlainByte(' ');
    cell.style_ = blank_style;
    cell.link_ = nullptr;
  }
}

void ScreenBuffer::LowerMark(Row& row, uint32_t end) {
  if (end >= row.used) return;
  row.draft.Truncate(end);
  if (end == 0) {
    LowerMarkToZero(row);
    return;
  }
#ifndef NDEBUG
  // Stale cells must never be read: debug builds make any such read show.
  for (uint32_t k = end; k < row.used; ++k) row.cells[k].SetPlainByte('\x7f');
#endif
  row.used = end;
}

inline void ScreenBuffer::LowerMarkToZero(Row& row) {
#ifndef NDEBUG
  for (uint32_t k = 0; k < row.used; ++k) row.cells[k].SetPlainByte('\x7f');
#endif
  row.used = 0;
  if (row.long_texts) {
    // No cell is read again before it is written: long texts go now.
    for (ScreenCell& cell : row.cells) cell.ReleaseLongText();
    row.long_texts = false;
  }
  // Nothing written is left. A few owners stay, as the next line printed
  // in this row most likely uses the styles of the last (taking and
  // dropping them per line is most of the cost of a coloured log);
  // more go, so that a row cleared again and again does not search ever
  // more of them.
  if (row.styles.empty() || row.styles.size() > kKeptRowStyles ||
      row.styles[0] != default_cell_style_) {
    row.styles.clear();
    row.styles.push_back(default_cell_style_);
    row.owned_memo.Clear();
  }
  row.links.clear();
  row.fill.style_ = default_cell_style_.get();
}

void ScreenBuffer::EraseTail(Row& row, uint32_t from, const CellStyle* style) {
  if (from > row.used) {
    // Cells before `from` that read as the old fill keep it.
    FillGap(row, from);
    row.used = from;
  } else {
    LowerMark(row, from);
  }
  // After LowerMark, which may have dropped the owners.
  row.fill.style_ = row.Own(style, width_);
}

const ScreenCell& ScreenBuffer::GetScrollbackCell(int row, int column) const {
  if (row < 0 || row >= ScrollbackCount() || column < 0 || column >= width_) {
    return blank_cell_;
  }
  bool found = false;
  UnpackedRow& slot = UnpackSlot(row, found);
  if (!found) {
    slot.count = scrollback_->Read(static_cast<size_t>(row), slot.cells.data(),
                                   default_cell_style_.get(), slot.owners);
  }
  if (static_cast<uint32_t>(column) >= slot.count) return blank_cell_;
  return slot.cells[column];
}

std::span<const ScreenCell> ScreenBuffer::GetScrollbackRow(int row) const {
  if (row < 0 || row >= ScrollbackCount()) return {};
  bool found = false;
  UnpackedRow& slot = UnpackSlot(row, found);
  if (!found) {
    slot.count = scrollback_->Read(static_cast<size_t>(row), slot.cells.data(),
                                   default_cell_style_.get(), slot.owners);
  }
  return {slot.cells.data(), slot.count};
}

void ScreenBuffer::ClearScrollback() {
  if (unpacked_ != nullptr) {
    for (UnpackedRow& u : unpacked_->rows) u.row = -1;
  }
  scrollback_.reset();
}

void ScreenBuffer::MoveToScrollback(RowSlot& slot) {
  Row& row = *slot.row;
  if (row.draft.cells() == row.used) {
    History().Append(row.cells.data(), row.used, static_cast<uint32_t>(width_), row.fill.style_,
                     default_cell_style_.get(), row.draft, row.long_texts, row.links);
  } else {
    History().Append(row.cells.data(), row.used, static_cast<uint32_t>(width_), row.fill.style_,
                     default_cell_style_.get(), row.links);
  }
  if (OwnsRow(slot)) {
    // Reuse the row for the blank line that scrolls in: LowerMark(row, 0)
    // with what it tests known (a row that scrolls off was written).
    if (row.used != 0) [[likely]] {
      row.draft.Clear();
      LowerMarkToZero(row);
    }
    row.fill.style_ = default_cell_style_.get();
  } else {
    slot.row = NewBlankRow();
    slot.shared = false;
  }
  slot.dirty = true;
}

// --- Styles -----------------------------------------------------------------

const std::shared_ptr<const CellStyle>& ScreenBuffer::ResolveCellStyle(
    const TextStyle& style) {
  // Found by their signatures, which a new style needs anyway: a style's
  // strings are hashed once, not once for the lookup and once more for it.
  return ResolveCellStyle(style, CellStyle::CreateVisualSignature(style));
}

const std::shared_ptr<const CellStyle>& ScreenBuffer::ResolveCellStyle(const TextStyle& style,
                                                                       uint64_t key) {
  // The cache is there but for a screen's first lookup.
  StyleCache& cache = style_cache_ != nullptr ? *style_cache_ : Styles();
  // The style just used again (text after SGR 0, say): one comparison.
  if (cache.last < cache.entries.size()) {
    const StyleEntry& entry = cache.entries[cache.last];
    if (entry.key == key && HoldsStyle(*entry.cell, style)) return entry.cell;
  }
  size_t slot = key % StyleCache::kSlots;
  for (;; slot = (slot + 1) % StyleCache::kSlots) {
    const uint16_t index = cache.slots[slot];
    if (index == StyleCache::kEmpty) break;
    const StyleEntry& entry = cache.entries[index];
    if (entry.key == key && HoldsStyle(*entry.cell, style)) {
      cache.last = index;
      return entry.cell;
    }
  }
  if (cache.entries.size() + 1 > kMaxCachedStyles) {
    ResetStyles(cache);
    slot = key % StyleCache::kSlots;
    while (cache.slots[slot] != StyleCache::kEmpty) slot = (slot + 1) % StyleCache::kSlots;
  }
  cache.slots[slot] = static_cast<uint16_t>(cache.entries.size());
  cache.entries.push_back(StyleEntry{key, CellStyle::Create(style, key)});
  cache.last = cache.entries.size() - 1;
  untaken_style_ = cache.entries.back().cell.get();
  return cache.entries.back().cell;
}

// --- Cell writes --------------------------------------------------------------

inline bool ScreenBuffer::OwnsRow(const RowSlot& slot) {
  if (!slot.shared) return true;
  if (slot.row.use_count() > 1) return false;
  // Pairs with the release of the last other owner's reference, so its
  // reads of the row happen before our writes.
  std::atomic_thread_fence(std::memory_order_acquire);
  slot.shared = false;
  return true;
}

void ScreenBuffer::MarkShared(const Screen& screen) {
  for (const RowSlot& slot : screen.slots) slot.shared = true;
}

inline ScreenBuffer::Row& ScreenBuffer::WritableRow(int row) {
  return WritableRow(Active().at(row));
}

inline ScreenBuffer::Row& ScreenBuffer::WritableRow(RowSlot& slot) {
  if (slot.shared && !OwnsRow(slot)) [[unlikely]] CopyRow(slot);
  slot.dirty = true;
  return *slot.row;
}

void ScreenBuffer::CopyRow(RowSlot& slot) {
  slot.row = std::make_shared<Row>(*slot.row);
  slot.shared = false;
}

void ScreenBuffer::StoreCell(Row& row, int column, const ScreenCell& cell) {
  FillGap(row, static_cast<uint32_t>(column));
  row.draft.Truncate(static_cast<uint32_t>(column));
  ScreenCell& dst = row.cells[column];
  row.used = std::max(row.used, static_cast<uint32_t>(column) + 1);
  row.NoteText(cell.Text());
  dst.SetText(cell.Text());
  dst.flags_ = cell.flags_;
  dst.style_ = row.Own(cell.style_ != nullptr ? cell.style_
                                              : default_cell_style_.get(),
                       width_);
  dst.link_ = row.Own(cell.link_, width_);
}

void ScreenBuffer::WriteCell(int row, int column, std::string_view text,
                             const CellStyle* style, const std::string* link,
                             uint8_t flags) {
  if (link != nullptr && link->empty()) link = nullptr;
  const ScreenCell& cur = CellIn(*Active()[row].row, column);
  // The test of ScreenCell::Equals, without building a cell to compare.
  if (cur.flags_ == flags && cur.HoldsText(text) &&
      (cur.link_ == link ||
       (cur.link_ != nullptr && link != nullptr && *cur.link_ == *link)) &&
      (cur.style_ == style ||
       (cur.style_ != nullptr && style != nullptr && cur.style_->Equals(*style)))) {
    return;
  }
  Row& r = WritableRow(row);
  FillGap(r, static_cast<uint32_t>(column));
  r.draft.Truncate(static_cast<uint32_t>(column));
  ScreenCell& dst = r.cells[column];
  r.used = std::max(r.used, static_cast<uint32_t>(column) + 1);
  r.NoteText(text);
  dst.SetText(text);
  dst.flags_ = flags;
  dst.style_ = r.Own(style != nullptr ? style : default_cell_style_.get(), width_);
  dst.link_ = r.Own(link, width_);
}

void ScreenBuffer::SetCell(int row, int column, const ScreenCell& cell) {
  Thaw();
  if (row < 0 || row >= height_ || column < 0 || column >= width_) {
    throw std::out_of_range("cell position outside the screen");
  }
  if (CellIn(*Active()[row].row, column).Equals(cell)) return;
  StoreCell(WritableRow(row), column, cell);
}

void ScreenBuffer::EraseCell(int row, int column, const CellStyle* style) {
  const ScreenCell& cur = CellIn(*Active()[row].row, column);
  if (cur.IsBlankIn(style)) return;
  Row& r = WritableRow(row);
  FillGap(r, static_cast<uint32_t>(column));
  r.draft.Truncate(static_cast<uint32_t>(column));
  r.used = std::max(r.used, static_cast<uint32_t>(column) + 1);
  ScreenCell& dst = r.cells[column];
  dst.SetPlainByte(' ');
  dst.link_ = nullptr;
  dst.style_ = r.Own(style, width_);
}

void ScreenBuffer::EraseRange(int row, int from, int to, const CellStyle* style) {
  const Row& current = *Active()[row].row;
  const int used = static_cast<int>(current.used);
  const bool same_fill = current.fill.style_ == style;
  // Erasing to the end of the row: the mark drops and the fill takes the
  // style, whatever the width.
  const bool tail = to >= width_ - 1;
  // Past the high-water mark every cell already is a blank in the fill.
  if (same_fill) to = std::min(to, used - 1);
  // Cells already blank in this style need no write (and no private copy
  // of a shared row).
  const ScreenCell* cur = current.cells.data();
  int c = from;
  while (c <= to && c < used && cur[c].IsBlankIn(style)) ++c;
  if (c > to) return;
  Row& target = WritableRow(row);
  if (tail) {
    EraseTail(target, static_cast<uint32_t>(from), style);
    return;
  }
  FillGap(target, static_cast<uint32_t>(c));
  target.draft.Truncate(static_cast<uint32_t>(c));
  // When a cell already holds `style`, the row owns it and this is `style`
  // itself, so the cells after the first write can be written blindly.
  const CellStyle* owned = target.Own(style, width_, this);
  target.used = std::max(target.used, static_cast<uint32_t>(to) + 1);
  // Locals, not members: a store into a cell's text may alias anything
  // reached through memory.
  ScreenCell* dst = target.cells.data();
  for (; c <= to; ++c) {
    ScreenCell& d = dst[c];
    d.SetPlainByte(' ');
    d.link_ = nullptr;
    d.style_ = owned;
  }
}

const CellStyle* ScreenBuffer::EraseStyle(const TextStyle* erase_style) {
  if (erase_style == nullptr) return default_cell_style_.get();
  return ResolveCellStyle(*erase_style).get();
}

void ScreenBuffer::ClearRowToDefault(int row) {
  RowSlot& slot = Active()[row];
  if (!OwnsRow(slot)) {
    // No need to copy what is about to be overwritten.
    slot.row = NewBlankRow();
    slot.shared = false;
    slot.dirty = true;
    return;
  }
  // A row of this screen's own: its mark dropped at once, without first
  // looking for cells blank already, which would spare no copy of it.
  const CellStyle* blank = default_cell_style_.get();
  const Row& current = *slot.row;
  if (current.used == 0 && current.fill.style_ == blank) return;
  EraseTail(WritableRow(slot), 0, blank);
}

// --- Printing -----------------------------------------------------------------

bool ScreenBuffer::IsEastAsianWide(char32_t cp) {
  // Nothing below U+1100 is wide: no table lookup for the common scripts.
  if (cp < 0x1100) return false;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) == 2;
}

bool ScreenBuffer::IsWideCharacter(std::string_view text) {
  if (text.empty()) return false;
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  // Printed graphemes are mostly one well-formed character: decoded here
  // without the general decoder's call. Anything else takes that decoder.
  if (b[0] < 0x80) return false;  // ASCII is narrow, whatever follows
  if (b[0] >= 0xC2 && b[0] <= 0xDF) {
    // Two bytes: below U+0800, narrow whatever follows.
    return false;
  }
  if (text.size() == 3 && b[0] >= 0xE0 && b[0] <= 0xEF) {
    const unsigned char lo = b[0] == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b[0] == 0xED ? 0x9F : 0xBF;
    if (b[1] >= lo && b[1] <= hi && (b[2] & 0xC0) == 0x80) {
      const char32_t cp = (char32_t{b[0] & 0x0Fu} << 12) |
                          (char32_t{b[1] & 0x3Fu} << 6) | (b[2] & 0x3Fu);
      return IsEastAsianWide(cp);
    }
  }
  size_t pos = 0;
  char32_t cp = 0;
  text::NextCodePoint(text, pos, cp);
  // A BMP character followed by anything is narrow (a grapheme that grew by
  // marks keeps its width through its flags, not this test); a
  // supplementary character is tested whatever follows.
  if (cp < 0x10000 && pos != text.size()) return false;
  return IsEastAsianWide(cp);
}

void ScreenBuffer::PutChar(char32_t ch, const CellStyle* style,
                           const std::string* link) {
  Thaw();
  switch (ch) {
    case 10: case 11: case 12: Index(); return;  // LF, VT, FF
    case 13: CarriageReturn(); return;
    case 8: Backspace(); return;
    case 9: TabForward(); return;
    default: break;
  }
  // C0 controls, DEL and the C1 range.
  if (((ch + 1) & ~char32_t{0x80}) <= 32) return;
  if (ch < 0x80) {
    const char c = static_cast<char>(ch);
    PutAsciiRun(std::string_view(&c, 1), style, link);
    return;
  }
  std::string utf8;
  text::AppendUtf8(utf8, ch);
  PutPrintable(utf8, style, link);
}

void ScreenBuffer::PutPrintable(std::string_view text, const CellStyle* style,
                                const std::string* link) {
  PutGrapheme(text, IsWideCharacter(text), style, link);
}

void ScreenBuffer::PutGrapheme(std::string_view text, bool wide,
                               const CellStyle* style,
                               const std::string* link) {
  Thaw();
  if (pending_wrap_) {
    pending_wrap_ = false;
    if (autowrap_) {
      cursor_column_ = 0;
      Index();
    }
  }
  PutWide(text, wide, style, link);
}

namespace {

bool SameStyle(const CellStyle* a, const CellStyle* b) {
  return a == b || (a != nullptr && b != nullptr && a->Equals(*b));
}

bool SameLink(const std::string* a, const std::string* b) {
  return a == b || (a != nullptr && b != nullptr && *a == *b);
}

}  // namespace

void ScreenBuffer::PutWide(std::string_view text, bool wide,
                           const CellStyle* style, const std::string* link) {
  // The character's own style erases (a null one is the default).
  // Without autowrap a double-width character that does not fit is lost,
  // as no line may wrap.
  if (wide && !autowrap_ && cursor_column_ + 1 >= width_ && width_ > 1) return;
  if (insert_mode_) InsertBlankCharacters(wide ? 2 : 1, style);
  if (wide && cursor_column_ + 1 >= width_) {
    SetCell(cursor_row_, cursor_column_, blank_cell_);
    if (autowrap_) {
      cursor_column_ = 0;
      Index();
    }
  }
  if (link != nullptr && link->empty()) link = nullptr;
  const int row = cursor_row_;
  const int column = cursor_column_;
  // A wide character's second half, when the row has room for it.
  const bool second = wide && column + 1 < width_;
  const uint8_t flags = wide ? ScreenCell::kWideFlag : 0;
  // Each half is written only when it changes, with one private copy of
  // the row and one style lookup for both.
  RowSlot& slot = Active()[row];
  const Row& current = *slot.row;
  const ScreenCell& first = CellIn(current, column);
  const bool write_first =
      !(first.flags_ == flags && first.HoldsText(text) &&
        SameLink(first.link_, link) && SameStyle(first.style_, style));
  bool write_second = false;
  if (second) {
    const ScreenCell& next = CellIn(current, column + 1);
    write_second = !(next.flags_ == ScreenCell::kWideContinuationFlag &&
                     next.HoldsByte(' ') && SameLink(next.link_, link) &&
                     SameStyle(next.style_, style));
  }
  if (write_first || write_second) {
    Row& r = WritableRow(slot);
    FillGap(r, static_cast<uint32_t>(column) + (write_first ? 0 : 1));
    const CellStyle* owned_style =
        r.Own(style != nullptr ? style : default_cell_style_.get(), width_, this);
    const std::string* owned_link = r.Own(link, width_);
    // The draft goes on from a cell written where it ends.
    RowDraft& draft = r.draft;
    draft.Truncate(static_cast<uint32_t>(column) + (write_first ? 0 : 1));
    if (!is_alternate_screen_) {
      if (write_first && draft.cells() == static_cast<uint32_t>(column)) {
        draft.Extend(1, owned_style, owned_link,
                     text.size() == 1 && flags == 0 ? text.data() : nullptr);
      }
      if (write_second && draft.cells() == static_cast<uint32_t>(column) + 1) {
        draft.Extend(1, owned_style, owned_link, nullptr);
      }
    }
    ScreenCell* dst = r.cells.data() + column;
    if (write_first) {
      r.NoteText(text);
      dst[0].SetText(text);
      dst[0].flags_ = flags;
      dst[0].style_ = owned_style;
      dst[0].link_ = owned_link;
      r.used = std::max(r.used, static_cast<uint32_t>(column) + 1);
    }
    if (write_second) {
      dst[1].SetByte(' ');
      dst[1].flags_ = ScreenCell::kWideContinuationFlag;
      dst[1].style_ = owned_style;
      dst[1].link_ = owned_link;
      r.used = std::max(r.used, static_cast<uint32_t>(column) + 2);
    }
  }
  AdvancePastRun(column, second ? 2 : 1);
}

// Pointers in locals, not members: a store into a cell's text may alias
// anything reached through memory.
inline void ScreenBuffer::StoreAsciiCells(ScreenCell* d, const char* s, size_t n,
                                          const CellStyle* style, const std::string* link) {
  const char* const s_end = s + n;
#if defined(__SSE2__)
  // Style and link side by side in one store, size, flags and byte in
  // another, two cells per step.
  static_assert(offsetof(ScreenCell, style_) == 0 && offsetof(ScreenCell, link_) == 8);
  const __m128i owners = _mm_set_epi64x(static_cast<int64_t>(reinterpret_cast<intptr_t>(link)),
                                        static_cast<int64_t>(reinterpret_cast<intptr_t>(style)));
  auto put = [&owners](ScreenCell& cell, char c) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(&cell), owners);
    const uint32_t head = ScreenCell::HeadWord(1, 0, c);
    std::memcpy(reinterpret_cast<char*>(&cell) + offsetof(ScreenCell, size_), &head, sizeof head);
  };
#else
  auto put = [style, link](ScreenCell& cell, char c) {
    cell.SetPlainByte(c);
    cell.style_ = style;
    cell.link_ = link;
  };
#endif
#if defined(__SSE2__)
  // Eight cells per step: the eight bytes widened at once into the size,
  // flags and text of each cell (1, 0, the byte), stored sixteen bytes
  // into each cell from its size on, which the cell's text ends.
  static_assert(offsetof(ScreenCell, size_) + 16 == sizeof(ScreenCell));
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi16(1);
  auto put_head = [](ScreenCell& cell, __m128i head) {
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(reinterpret_cast<char*>(&cell) + offsetof(ScreenCell, size_)),
        head);
  };
  for (; s_end - s >= 8; s += 8, d += 8) {
    uint64_t bytes;
    std::memcpy(&bytes, s, sizeof bytes);
    const __m128i wide = _mm_unpacklo_epi8(_mm_cvtsi64_si128(static_cast<int64_t>(bytes)), zero);
    const __m128i low = _mm_unpacklo_epi16(one, wide);
    const __m128i high = _mm_unpackhi_epi16(one, wide);
    for (int k = 0; k < 8; ++k) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + k), owners);
    put_head(d[0], low);
    put_head(d[1], _mm_srli_si128(low, 4));
    put_head(d[2], _mm_srli_si128(low, 8));
    put_head(d[3], _mm_srli_si128(low, 12));
    put_head(d[4], high);
    put_head(d[5], _mm_srli_si128(high, 4));
    put_head(d[6], _mm_srli_si128(high, 8));
    put_head(d[7], _mm_srli_si128(high, 12));
  }
#endif
#if !defined(__SSE2__)
  for (; s_end - s >= 8; s += 8, d += 8) {
    for (int k = 0; k < 8; ++k) put(d[k], s[k]);
  }
#endif
  // The last few cells, most of a short run between two changes of
  // colour, without a loop's steps for each.
  switch (s_end - s) {
    case 7: put(d[6], s[6]); [[fallthrough]];
    case 6: put(d[5], s[5]); [[fallthrough]];
    case 5: put(d[4], s[4]); [[fallthrough]];
    case 4: put(d[3], s[3]); [[fallthrough]];
    case 3: put(d[2], s[2]); [[fallthrough]];
    case 2: put(d[1], s[1]); [[fallthrough]];
    case 1: put(d[0], s[0]); [[fallthrough]];
    default: break;
  }
}

inline void ScreenBuffer::ExtendDraft(Row& row, uint32_t first, uint32_t used_before, size_t n,
                                      const CellStyle* style, const std::string* link,
                                      const char* text) {
  // No draft on the alternate screen, which keeps no history.
  RowDraft& draft = row.draft;
  if (is_alternate_screen_) {
    draft.Truncate(first);
  } else if (draft.cells() >= first) {
    draft.Truncate(first);
    draft.Extend(static_cast<uint32_t>(n), style, link, text);
  } else if (draft.cells() == used_before) {
    // The blanks the gap up to `first` was filled with.
    draft.ExtendBlanks(first - used_before, row.fill.style_);
    draft.Extend(static_cast<uint32_t>(n), style, link, text);
  }
}

void ScreenBuffer::PutAsciiRun(std::string_view run, const CellStyle* style,
                               const std::string* link) {
  // Most runs are the next piece of a line being printed, or a piece a
  // full-screen program redraws: they fit on the cursor's row and no copy
  // holds the row. Those are written without the general steps, each of
  // which has nothing to do for them.
  const size_t n = run.size();
  const int start = cursor_column_;
  if (!pending_wrap_ && !insert_mode_ && !frozen_rows_ && link == nullptr && style != nullptr &&
      n - 1 < static_cast<size_t>(width_ - start)) {
    RowSlot& slot = Active()[cursor_row_];
    Row& row = *slot.row;
    const uint32_t used = row.used;
    const auto first = static_cast<uint32_t>(start);
    // A style new to the row is taken on the way, unless the row cannot
    // share it.
    if (!slot.shared && !row.long_texts &&
        (row.owned_memo.Holds(style) || row.Own(style, width_, this) == style)) {
      const char* const text = run.data();
      bool blank = false;
      if (used <= first && style == row.fill.style_) {
        // Blanks past the mark in the fill's style change nothing.
        size_t k = 0;
        while (k < n && text[k] == ' ') ++k;
        blank = k == n;
      }
      if (!blank) {
        // Cells before the mark are written whether they change or not:
        // the row is this screen's own, and a cell written as it was
        // shows what it showed.
        slot.dirty = true;
        if (used < first) [[unlikely]] FillGapSlow(row, first);
        row.used = std::max(used, first + static_cast<uint32_t>(n));
        AdvancePastRun(start, n);
        ExtendDraft(row, first, used, n, style, nullptr, text);
        // Last, as a jump: nothing is left to restore after it.
        StoreAsciiCells(row.cells.data() + start, text, n, style, nullptr);
        return;
      }
      AdvancePastRun(start, n);
      return;
    }
  }
  PutAsciiRunSlow(run, style, link);
}

void ScreenBuffer::PutAsciiRunSlow(std::string_view run, const CellStyle* style,
                                   const std::string* link) {
  Thaw();
  if (style == nullptr) style = default_cell_style_.get();
  if (link != nullptr && link->empty()) link = nullptr;
  size_t i = 0;
  while (i < run.size()) {
    if (pending_wrap_) {
      pending_wrap_ = false;
      if (autowrap_) {
        cursor_column_ = 0;
        Index();
      }
    }
    if (insert_mode_ || (!autowrap_ && run.size() - i > static_cast<size_t>(width_ - cursor_column_))) {
      // Cell by cell: inserting, or without autowrap overwriting the last
      // column again and again.
      PutWide(run.substr(i, 1), false, style, link);
      ++i;
      continue;
    }
    const int start = cursor_column_;
    const size_t n = std::min(run.size() - i, static_cast<size_t>(width_ - start));
    WriteAsciiCells(Active()[cursor_row_], start, run.data() + i, n, style, link);
    AdvancePastRun(start, n);
    i += n;
  }
}

inline void ScreenBuffer::WriteAsciiCells(RowSlot& slot, int start, const char* src, size_t n,
                                          const CellStyle* style, const std::string* link) {
  // Cells already showing this text need no write (and no private copy of
  // a shared row); past the mark they read as the fill.
  const Row& current = *slot.row;
  const uint32_t used = current.used;
  size_t k = 0;
  if (used > static_cast<uint32_t>(start)) {
    const size_t real = used - static_cast<uint32_t>(start);
    const ScreenCell* cur = current.cells.data() + start;
    while (k < n && k < real && cur[k].IsPlainByte(src[k]) && cur[k].style_ == style &&
           cur[k].link_ == link) {
      ++k;
    }
    if (k < real && k < n) goto write;
  }
  if (style == current.fill.style_ && link == nullptr) {
    while (k < n && src[k] == ' ') ++k;
  }
  if (k == n) return;
write:
  Row& target = WritableRow(slot);
  const uint32_t used_before = target.used;
  FillGap(target, static_cast<uint32_t>(start + k));
  const CellStyle* owned_style = target.Own(style, width_, this);
  const std::string* owned_link = target.Own(link, width_);
  target.used = std::max(target.used, static_cast<uint32_t>(start + n));
  // Every cell from `start` on now shows its byte of `src` in the style and
  // link written (cells left as they were, and blanks past the mark, in the
  // fill, which is this style), unless the style could not be shared.
  const auto first = static_cast<uint32_t>(start);
  if (owned_style != style) {
    target.draft.Truncate(first + static_cast<uint32_t>(k));
  } else {
    ExtendDraft(target, first, used_before, n, owned_style, owned_link, src);
  }
  if (target.long_texts) [[unlikely]] {
    for (ScreenCell* cell = target.cells.data() + start + k; cell != target.cells.data() + start + n;
         ++cell) {
      cell->ReleaseLongText();
    }
  }
  StoreAsciiCells(target.cells.data() + start + k, src + k, n - k, owned_style, owned_link);
}

size_t ScreenBuffer::PutText(const char* text, size_t size, const CellStyle* style,
                             const std::string* link) {
  Thaw();
  if (style == nullptr) style = default_cell_style_.get();
  if (link != nullptr && link->empty()) link = nullptr;
  const auto* const begin = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* p = begin;
  // Four bytes are read at a time: the last three are left to the caller.
  const unsigned char* const end = size >= 4 ? begin + size - 3 : begin;
  // Characters met lately and what printing them does, by their bytes:
  // text repeats its characters, and one found here was well-formed, so it
  // needs neither decoding nor a table lookup. A character that takes cells
  // keeps its cell's size, flags and bytes as the cell stores them, and
  // where its last cell is, so that the loop past the mark packs nothing.
  // Position-independent code reaches a thread's variables through a call
  // by default, which the print loops would save their registers around
  // for every character; this library is only ever linked into programs,
  // whose threads' variables are at a fixed offset.
  struct KnownText {
    uint32_t bytes;  // zero: no character
    uint8_t length;
    Printing kind;
    uint8_t last_cell;  // bytes from the first cell to the last
  };
  struct Known {
    std::array<KnownText, 512> texts;
    std::array<uint64_t, 512> heads;
  };
  static thread_local Known known __attribute__((tls_model("initial-exec"))){};
  // The slot of a character's bytes.
  static constexpr auto slot_of = [](uint32_t bytes) -> size_t {
    return (bytes * 0x9E3779B1u) >> 23;
  };
  // A character not met lately, decoded and classified into its slot: false
  // at anything that is not text. Out of line, so that the loops keep their
  // registers for the characters they know.
  static constexpr auto learn = [](const unsigned char* at,
                                   size_t slot) __attribute__((noinline)) -> bool {
    size_t length;
    uint32_t bytes;
    char32_t cp;
    if (!DecodeText(at, length, bytes, cp)) return false;
    const Printing kind = PrintingTable::Get().Lookup(cp);
    const bool wide = kind == Printing::kWide;
    known.texts[slot] = {bytes, static_cast<uint8_t>(length), kind,
                         static_cast<uint8_t>(wide ? sizeof(ScreenCell) : 0)};
    known.heads[slot] = ScreenCell::ShortHead(bytes, static_cast<uint8_t>(length),
                                              wide ? ScreenCell::kWideFlag : 0);
    return true;
  };
  // The next character, its bytes and what printing it does: false at
  // anything that is not text.
  size_t len = 0;
  uint32_t word = 0;
  Printing kind = Printing::kNothing;
  auto next = [&]() {
    uint32_t bytes;
    std::memcpy(&bytes, p, sizeof bytes);
    bytes &= kTextMask[*p];
    if (bytes == 0) return false;
    const size_t slot = slot_of(bytes);
    if (known.texts[slot].bytes != bytes && !learn(p, slot)) return false;
    len = known.texts[slot].length;
    word = bytes;
    kind = known.texts[slot].kind;
    return true;
  };
  // Characters printed from `first` on, past the mark of a row this run
  // writes already, with nothing to compare, up to `row_end`, with the marks
  // that follow each joined to it (to `before`, the cell written before,
  // when not null, until a character is printed). Its own function, so that
  // what it needs stays in registers.
  struct PastMark {
    const unsigned char* p;
    ScreenCell* dst;   // the cell after the last one written
    ScreenCell* last;  // the cell of the last character, or `before`
    bool over;         // the run ends here: not text, the end, no room, a wrap;
                       // else a mark that does not fit or a character not known
    bool wrapped;      // the row is full
  };
  auto past_mark = [](const unsigned char* p, const unsigned char* const end,
                      ScreenCell* const first, ScreenCell* const row_end,
                      ScreenCell* const before, const CellStyle* owned_style,
                      const std::string* owned_link) __attribute__((noinline)) -> PastMark {
    // The memos' address in a register of its own, which the compiler
    // would otherwise rebuild from the thread's offset for every character.
    Known* memos = &known;
    asm("" : "+r"(memos));
    const Known& memo = *memos;
#if defined(__SSE2__)
    // Both side by side, written to a cell in one store.
    const __m128i owners =
        _mm_set_epi64x(static_cast<int64_t>(reinterpret_cast<intptr_t>(owned_link)),
                       static_cast<int64_t>(reinterpret_cast<intptr_t>(owned_style)));
#endif
    auto own = [&](ScreenCell* cell) {
#if defined(__SSE2__)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(cell), owners);
#else
      cell->style_ = owned_style;
      cell->link_ = owned_link;
#endif
    };
    const uint64_t continuation = ScreenCell::ShortHead(' ', 1, ScreenCell::kWideContinuationFlag);
    ScreenCell* dst = first;
    // The cell of the character written last, or `before`: kept rather
    // than told from the cells written, which a mark would wait for.
    ScreenCell* prev = before;
    auto last = [&]() -> ScreenCell* { return prev; };
    // The character in `slot` written at `dst`, its last cell `second`:
    // the continuation first, which for a narrow character is the cell
    // itself, written over next.
    auto put = [&](ScreenCell* second, size_t slot) {
      second->StoreShortHead(continuation);
      own(second);
      dst->StoreShortHead(memo.heads[slot]);
      own(dst);
      prev = dst;
      dst = second + 1;
    };
    // A character's last cell at or past this one fills the row or does
    // not fit: one test for both.
    ScreenCell* const row_last = row_end - 1;
    PastMark stopped;
    auto stop = [&](const unsigned char* at, ScreenCell* cell, bool over, bool wrapped) {
      stopped = {at, dst, cell, over, wrapped};
      return false;
    };
    // One character; false where the run stops. Unless `checked`, it is
    // known to end before the row's end.
    auto step = [&](auto checked) {
      // The next character's place is read from its lead byte, not from
      // its memo: the memo is found through a hash of the bytes, which the
      // step after would wait for.
      const size_t length = kTextLength[*p];
      uint32_t bytes;
      std::memcpy(&bytes, p, sizeof bytes);
      bytes &= kTextMask[*p];
      if (bytes == 0) return stop(p, last(), true, false);
      const size_t slot = slot_of(bytes);
      const KnownText& text = memo.texts[slot];
      // One not met lately is learnt by the caller: a call here would take
      // the loop's registers.
      if (text.bytes != bytes) [[unlikely]] return stop(p, last(), false, false);
      if (text.kind >= Printing::kNarrow) {
        auto* const second =
            reinterpret_cast<ScreenCell*>(reinterpret_cast<char*>(dst) + text.last_cell);
        if (checked && second >= row_last) [[unlikely]] {
          if (second != row_last) return stop(p, last(), true, false);
          put(second, slot);
          return stop(p + length, last(), true, true);
        }
        put(second, slot);
      } else if (text.kind == Printing::kJoin) {
        // Joined to the character written last while its cell has the
        // room for four bytes more, written at once; a mark after a longer
        // text goes the general way.
        ScreenCell* const cell = last();
        if (cell == nullptr || cell->size_ + sizeof bytes > ScreenCell::kInlineBytes) {
          return stop(p, cell, false, false);
        }
        if (!cell->HoldsByte(' ')) {  // a mark after a blank is dropped
          std::memcpy(cell->text_ + cell->size_, &bytes, sizeof bytes);
          cell->size_ = static_cast<uint8_t>(cell->size_ + length);
          // A variation selector widens a narrow character with the blank
          // to its right, the fill past the mark, and the cursor moves past
          // the blank. U+FE0F is told by its bytes (EF B8 8F), its one
          // encoding, without decoding.
          if (bytes == 0x8FB8EFu && cell->flags_ == 0) {
            cell->flags_ = ScreenCell::kWideFlag;
            dst->StoreShortHead(continuation);
            std::memcpy(static_cast<void*>(dst), cell, offsetof(ScreenCell, size_));
            ++dst;
            if (dst == row_end) return stop(p + length, cell, true, true);
          }
        }
      }
      p += length;
      return true;
    };
    while (true) {
      // A character read before the end may reach past it.
      if (p >= end) return {p, dst, last(), true, false};
      // As many characters as can neither reach the row's end (two cells
      // each at most, a mark's widening included) nor the text's (four
      // bytes each at most) go without testing for either.
      size_t n = std::min(static_cast<size_t>(row_last - dst) / 2,
                          static_cast<size_t>(end - p) / 4);
      if (n != 0) {
        do {
          if (!step(std::false_type{})) return stopped;
        } while (--n != 0);
        continue;
      }
      if (!step(std::true_type{})) return stopped;
    }
  };
  while (p < end) {
    if (!next()) break;
    // Joins to what was printed before, inserting, no autowrap, a wrap
    // pending, a wide character that does not fit: one character at a time.
    if (kind == Printing::kNothing) {
      p += len;
      continue;
    }
    if (kind == Printing::kJoin) {
      AppendToPreviousCell(CodePointOf(word, len));
      p += len;
      continue;
    }
    const bool wide = kind == Printing::kWide;
    if (insert_mode_ || !autowrap_ || pending_wrap_ || (wide && cursor_column_ + 1 >= width_)) {
      PutGrapheme(std::string_view(reinterpret_cast<const char*>(p), len), wide, style, link);
      p += len;
      continue;
    }
    // Then, on the cursor's row, as many as fit, with the marks that follow
    // each joined to it. What the loop needs of the screen is in locals: a
    // store into a cell's text may alias anything reached through memory.
    const int width = width_;
    RowSlot& slot = Active()[cursor_row_];
    // The row shown, until a cell changes and it becomes `target`, whose
    // mark is kept in `used` until the run ends.
    const Row* shown = slot.row.get();
    Row* target = nullptr;
    ScreenCell* out = nullptr;
    uint32_t used = shown->used;
    const ScreenCell* shown_cells = shown->cells.data();
    const ScreenCell* fill = &shown->fill;
    const CellStyle* owned_style = nullptr;
    const std::string* owned_link = nullptr;
    // The target's draft (none on the alternate screen), which goes on with
    // the cells placed from where it ends: while attached, `covered` cells
    // more in the owned style and link. Printed text is not kept as the
    // draft's one-byte text: nearly all of it holds a character of more.
    RowDraft* draft = nullptr;
    bool attached = false;
    uint32_t covered = 0;
#if defined(__SSE2__)
    // Both side by side, written to a cell in one store.
    __m128i owners = _mm_setzero_si128();
#endif
    auto cell_at = [&](int c) -> const ScreenCell& {
      return static_cast<uint32_t>(c) < used ? shown_cells[c] : *fill;
    };
    auto writable = [&]() {
      if (target != nullptr) return;
      target = &WritableRow(slot);
      shown = target;
      out = target->cells.data();
      shown_cells = out;
      fill = &target->fill;
      owned_style = target->Own(style, width, this);
      owned_link = target->Own(link, width);
      draft = is_alternate_screen_ ? nullptr : &target->draft;
#if defined(__SSE2__)
      owners = _mm_set_epi64x(static_cast<int64_t>(reinterpret_cast<intptr_t>(owned_link)),
                              static_cast<int64_t>(reinterpret_cast<intptr_t>(owned_style)));
#endif
    };
    // Cells from the mark up to `c` become the fill's blanks before a write
    // at `c` raises the mark.
    auto fill_gap = [&](int c) {
      const CellStyle* blank_style = target->fill.style_;
      for (; used < static_cast<uint32_t>(c); ++used) {
        ScreenCell& cell = out[used];
        cell.SetPlainByte(' ');
        cell.style_ = blank_style;
        cell.link_ = nullptr;
      }
    };
    int column = cursor_column_;
    int last = -1;  // the column of the last character of this row's run
    bool wrapped = false;
    while (true) {
      if (kind == Printing::kJoin) {
        if (last < 0) break;
        const ScreenCell& cell = cell_at(last);
        if (!cell.HoldsByte(' ')) {  // a mark after a blank is dropped
          if (cell.IsLong() || cell.size_ + len > ScreenCell::kInlineBytes) break;
          // A variation selector widens a narrow character with a blank to
          // its right, and moves the cursor past the blank. U+FE0F is told
          // by its bytes (EF B8 8F), its one encoding, without decoding.
          const bool widen = word == 0x8FB8EFu && cell.flags_ == 0 &&
                             last + 1 < width &&
                             cell_at(last + 1).HoldsByte(' ') &&
                             !cell_at(last + 1).IsWideContinuation();
          writable();
          ScreenCell* cells = out + last;
          cells[0].AppendShort(word, len);
          // The cell is the last one covered, or the draft learns of it.
          if (attached) {
            covered += widen ? 1 : 0;
          } else if (draft != nullptr) {
            draft->Joined(static_cast<uint32_t>(last), widen);
          }
          if (widen) {
            if (used < static_cast<uint32_t>(last) + 1) fill_gap(last + 1);
            cells[0].flags_ = ScreenCell::kWideFlag;
            cells[1].SetShort(' ', 1, ScreenCell::kWideContinuationFlag);
            cells[1].style_ = cells[0].style_;
            cells[1].link_ = cells[0].link_;
            used = std::max(used, static_cast<uint32_t>(last) + 2);
            if (column == last + 1) {
              ++column;
              if (column >= width) {
                column = width - 1;
                p += len;
                wrapped = true;
                break;
              }
            }
          }
        }
      } else if (kind != Printing::kNothing) {
        // Narrow 2 and wide 3 give widths 1 and 2 and the wide flag, without
        // a branch: text mixes them at random.
        static_assert(static_cast<int>(Printing::kNarrow) == 2 &&
                      static_cast<int>(Printing::kWide) == 3 && ScreenCell::kWideFlag == 1);
        if (target != nullptr && static_cast<uint32_t>(column) >= used) {
          // Past the mark of a row this run writes already: every character
          // is written, with nothing to compare, in a loop of its own while
          // printed characters follow.
          if (used < static_cast<uint32_t>(column)) [[unlikely]] fill_gap(column);
          const int from = column;
          ScreenCell* const dst = out + column;
          if (target->long_texts) [[unlikely]] {
            for (ScreenCell* cell = dst; cell != out + width; ++cell) cell->ReleaseLongText();
          }
          // The cell written before is joined to there unless the draft,
          // detached, covers it and must learn of the join.
          const bool join_last = last >= 0 && (attached || draft == nullptr ||
                                               draft->cells() <= static_cast<uint32_t>(last));
          const PastMark run = past_mark(p, end, dst, out + width, join_last ? out + last : nullptr,
                                         owned_style, owned_link);
          p = run.p;
          const auto to = static_cast<int>(run.dst - out);
          if (run.last != nullptr) last = static_cast<int>(run.last - out);
          used = static_cast<uint32_t>(to);
          wrapped = run.wrapped;
          column = wrapped ? width - 1 : to;
          if (attached) covered += static_cast<uint32_t>(to - from);
          const bool over = run.over || !next();
          if (over) break;
          continue;  // with the mark the loop left to the general way
        }
        const int cells_taken = static_cast<int>(kind) - 1;
        if (column + cells_taken > width) break;
        const auto flags = static_cast<uint8_t>(cells_taken - 1);
        // A cell is written only when it changes: cells before the mark are
        // compared, cells past it hold the fill, a blank.
        bool same = false;
        if (static_cast<uint32_t>(column) < used || word == ' ') {
          const ScreenCell& cur = cell_at(column);
          same = cur.HoldsShort(word, static_cast<uint8_t>(len), flags) &&
                 SameLink(cur.link_, link) && SameStyle(cur.style_, style);
          if (same && cells_taken == 2) {
            const ScreenCell& next_cell = cell_at(column + 1);
            same = next_cell.HoldsShort(' ', 1, ScreenCell::kWideContinuationFlag) &&
                   SameLink(next_cell.link_, link) && SameStyle(next_cell.style_, style);
          }
        }
        const auto at = static_cast<uint32_t>(column);
        // A blank past the mark is written where the draft ends, so that the
        // draft can go on past it.
        if (same && at >= used && draft != nullptr && (attached || draft->cells() == at)) {
          same = false;
        }
        if (same) {
          if (attached) {
            // Left as it is: covered while it holds the owned style and link.
            const ScreenCell& cur = cell_at(column);
            bool keeps = cur.style_ == owned_style && cur.link_ == owned_link;
            if (cells_taken == 2) {
              const ScreenCell& next_cell = cell_at(column + 1);
              keeps = keeps && next_cell.style_ == owned_style && next_cell.link_ == owned_link;
            }
            if (keeps) {
              covered += static_cast<uint32_t>(cells_taken);
            } else {
              draft->Extend(covered, owned_style, owned_link, nullptr);
              attached = false;
            }
          }
        } else {
          writable();
          if (used < static_cast<uint32_t>(column)) [[unlikely]] fill_gap(column);
          ScreenCell* dst = out + column;
          // The continuation first: for a narrow character it is the cell
          // itself, written over next.
          ScreenCell* second = dst + (cells_taken - 1);
          second->SetShort(' ', 1, ScreenCell::kWideContinuationFlag);
          dst->SetShort(word, static_cast<uint8_t>(len), flags);
#if defined(__SSE2__)
          _mm_storeu_si128(reinterpret_cast<__m128i*>(second), owners);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), owners);
#else
          second->style_ = owned_style;
          second->link_ = owned_link;
          dst->style_ = owned_style;
          dst->link_ = owned_link;
#endif
          used = std::max(used, static_cast<uint32_t>(column + cells_taken));
          if (!attached && draft != nullptr) {
            draft->Truncate(at);
            if (draft->cells() == at) {
              attached = true;
              covered = 0;
            }
          }
          if (attached) covered += static_cast<uint32_t>(cells_taken);
        }
        last = column;
        column += cells_taken;
        if (column >= width) {
          column = width - 1;
          p += len;
          wrapped = true;
          break;
        }
      }
      p += len;
      if (p >= end || !next()) break;
    }
    if (target != nullptr) target->used = used;
    if (attached) draft->Extend(covered, owned_style, owned_link, nullptr);
    if (wrapped) pending_wrap_ = true;
    cursor_column_ = column;
  }
  return static_cast<size_t>(p - begin);
}

void ScreenBuffer::AppendToPreviousCell(char32_t ch) {
  Thaw();
  int row = cursor_row_;
  int col = pending_wrap_ ? cursor_column_ : cursor_column_ - 1;
  if (col < 0) {
    if (row == 0) return;
    --row;
    col = width_ - 1;
  }
  // Inside the screen: the cursor is.
  RowSlot& slot = Active()[row];
  const Row& current = *slot.row;
  if (CellIn(current, col).IsWideContinuation() && col > 0) --col;
  const ScreenCell& target = CellIn(current, col);
  const std::string_view target_text = target.Text();
  if (target_text == " ") return;
  // The base character plus the marks already joined.
  if (CountCodePoints(target_text) > kMaxMarksPerCell) return;
  // Usually at most 31 code points of at most 4 bytes: on the stack.
  char stack_text[(kMaxMarksPerCell + 1) * 4 + 4];
  std::string heap_text;
  const size_t base = target_text.size();
  char* text = stack_text;
  if (base + 4 > sizeof stack_text) {
    heap_text.resize(base + 4);
    text = heap_text.data();
  }
  std::memcpy(text, target_text.data(), base);
  const size_t len = base + EncodeUtf8(ch, text + base);
  const bool wide = target.IsWide();
  const bool continuation = target.IsWideContinuation();
  // A written cell (its text is not a blank), so inside the row's mark. It
  // keeps its style object, link and flags, which the row owns, and so does
  // a private copy of the row.
  Row& r = WritableRow(slot);
  r.NoteText(std::string_view(text, len));
  r.cells[col].SetText(std::string_view(text, len));
  const bool widened = ch == 0xFE0F && !wide && !continuation && TryPromoteCellToWide(row, col);
  r.draft.Joined(static_cast<uint32_t>(col), widened);
}

bool ScreenBuffer::TryPromoteCellToWide(int row, int col) {
  if (col + 1 >= width_) return false;
  const ScreenCell& right = GetCell(row, col + 1);
  if (!right.HoldsByte(' ') || right.IsWideContinuation()) return false;
  // Both cells take the promoted cell's style and link, which the row owns
  // already (and so does a private copy of it).
  Row& r = WritableRow(row);
  FillGap(r, static_cast<uint32_t>(col) + 1);
  ScreenCell* cells = r.cells.data() + col;
  cells[0].flags_ = ScreenCell::kWideFlag;
  cells[1].SetByte(' ');
  cells[1].flags_ = ScreenCell::kWideContinuationFlag;
  cells[1].style_ = cells[0].style_;
  cells[1].link_ = cells[0].link_;
  r.used = std::max(r.used, static_cast<uint32_t>(col) + 2);
  if (cursor_row_ == row && cursor_column_ == col + 1) {
    ++cursor_column_;
    if (cursor_column_ >= width_) {
      cursor_column_ = width_ - 1;
      pending_wrap_ = true;
    }
  }
  return true;
}

void ScreenBuffer::RepeatPreviousCharacter(int64_t count) {
  Thaw();
  if (count <= 0) return;
  int col = pending_wrap_ ? cursor_column_ : cursor_column_ - 1;
  if (col < 0) return;
  const ScreenCell* cell = &GetCell(cursor_row_, col);
  if (cell->IsWideContinuation() && col > 0) cell = &GetCell(cursor_row_, col - 1);
  if (cell->IsWideContinuation()) return;
  // Keep what we print alive across the writes below.
  const std::string text(cell->Text());
  const bool wide = cell->IsWide();
  std::shared_ptr<const CellStyle> style =
      cell->style_ != nullptr ? cell->style_->weak_from_this().lock() : nullptr;
  if (!style) style = ResolveCellStyle(cell->ToTextStyle());
  std::shared_ptr<const std::string> link =
      cell->link_ != nullptr ? std::make_shared<const std::string>(*cell->link_)
                             : nullptr;
  // Once every row of the screen has been written over, each further row of
  // repetitions leaves the same picture; only the scrollback would grow. So
  // a huge count is cut to enough repetitions to fill the screen from
  // anywhere, plus the remainder that gives the same final cursor.
  const int64_t per_row = wide ? std::max(1, width_ / 2) : width_;
  const int64_t enough = static_cast<int64_t>(height_ + 2) * width_;
  if (count > enough) count = enough + (count - enough) % per_row;
  const bool ascii = text.size() == 1 &&
                     static_cast<unsigned char>(text[0]) >= 0x20 &&
                     static_cast<unsigned char>(text[0]) < 0x7F;
  for (int64_t i = 0; i < count; ++i) {
    if (ascii) {
      PutAsciiRun(text, style.get(), link.get());
    } else {
      PutGrapheme(text, wide, style.get(), link.get());
    }
  }
}

// --- Cursor movement ------------------------------------------------------------

void ScreenBuffer::MoveCursorTo(int64_t row, int64_t column) {
  pending_wrap_ = false;
  cursor_row_ = ClampInt(row, 0, height_ - 1);
  cursor_column_ = ClampInt(column, 0, width_ - 1);
}

void ScreenBuffer::CarriageReturn() {
  pending_wrap_ = false;
  cursor_column_ = 0;
}

void ScreenBuffer::Index() {
  Thaw();
  pending_wrap_ = false;
  if (cursor_row_ == scroll_bottom_) {
    const bool to_scrollback = !is_alternate_screen_ && scroll_top_ == 0 &&
                               scroll_bottom_ == height_ - 1;
    ScrollRegionUp(scroll_top_, scroll_bottom_, 1, to_scrollback);
  } else if (cursor_row_ < height_ - 1) {
    ++cursor_row_;
  }
}

inline void ScreenBuffer::ScrollTopRowOff() {
  // The line end of every line of a long output, and of every line that
  // wraps on the bottom row: the top row goes into the history and the
  // ring turns by one, without the general steps.
  Screen& screen = primary_;
  MoveToScrollback(screen[0]);
  screen.first = screen.first + 1 == screen.size() ? 0 : screen.first + 1;
}

void ScreenBuffer::LineFeeds(size_t count) {
  Thaw();
  if (count == 0) return;
  pending_wrap_ = false;
  if (cursor_row_ != scroll_bottom_) {
    // Down to the region's bottom (or the screen's, from below the region).
    const int limit = cursor_row_ < scroll_bottom_ ? scroll_bottom_ : height_ - 1;
    const size_t down = std::min(count, static_cast<size_t>(limit - cursor_row_));
    cursor_row_ += static_cast<int>(down);
    count -= down;
    if (count == 0 || cursor_row_ != scroll_bottom_) return;
  }
  const bool to_scrollback = !is_alternate_screen_ && scroll_top_ == 0 &&
                             scroll_bottom_ == height_ - 1;
  if (to_scrollback && count == 1) {
    ScrollTopRowOff();
    return;
  }
  const size_t region = static_cast<size_t>(scroll_bottom_ - scroll_top_ + 1);
  // Past a region's worth of scrolls only blank rows move: into the
  // scrollback, or nowhere.
  ScrollRegionUp(scroll_top_, scroll_bottom_, static_cast<int64_t>(std::min(count, region)),
                 to_scrollback);
  if (to_scrollback && count > region) History().AppendBlank(count - region);
}

void ScreenBuffer::ReverseIndex() {
  Thaw();
  pending_wrap_ = false;
  if (cursor_row_ == scroll_top_) {
    ScrollRegionDown(scroll_top_, scroll_bottom_, 1);
  } else if (cursor_row_ > 0) {
    --cursor_row_;
  }
}

void ScreenBuffer::Backspace() {
  // A wrap pending means the cursor stands just past the last column, where
  // the program believes it is: one step back is the last column.
  if (pending_wrap_) {
    pending_wrap_ = false;
    return;
  }
  if (cursor_column_ > 0) --cursor_column_;
}

void ScreenBuffer::TabForward(int64_t count) {
  if (pending_wrap_) return;  // past the last column already
  for (int64_t i = 0; i < count && cursor_column_ < width_ - 1; ++i) {
    const std::set<int>& stops = TabStops();
    auto it = stops.upper_bound(cursor_column_);
    cursor_column_ = it != stops.end() ? std::min(*it, width_ - 1) : width_ - 1;
  }
}

void ScreenBuffer::TabBackward(int64_t count) {
  pending_wrap_ = false;
  for (int64_t i = 0; i < count && cursor_column_ > 0; ++i) {
    const std::set<int>& stops = TabStops();
    auto it = stops.lower_bound(cursor_column_);
    cursor_column_ = it != stops.begin() ? *std::prev(it) : 0;
  }
}

void ScreenBuffer::SetAutowrap(bool value) { autowrap_ = value; }

void ScreenBuffer::SetScrollRegion(int top, int bottom) {
  top = ClampInt(top, 0, height_ - 1);
  bottom = ClampInt(bottom, 0, height_ - 1);
  if (top < bottom) {
    scroll_top_ = top;
    scroll_bottom_ = bottom;
  } else {
    scroll_top_ = 0;
    scroll_bottom_ = height_ - 1;
  }
  MoveCursorTo(origin_mode_ ? scroll_top_ : 0, 0);
}

// --- Erasing ----------------------------------------------------------------------

void ScreenBuffer::ClearLine(int mode, const TextStyle* erase_style) {
  ClearLine(mode, EraseStyle(erase_style));
}

void ScreenBuffer::ClearLine(int mode, const CellStyle* style) {
  Thaw();
  if (style == nullptr) style = default_cell_style_.get();
  int from = cursor_column_;
  int to = width_ - 1;
  if (mode == 1) {
    from = 0;
    to = cursor_column_;
  } else if (mode == 2) {
    from = 0;
  }
  EraseRange(cursor_row_, from, to, style);
}

void ScreenBuffer::ClearDisplay(int mode, const TextStyle* erase_style) {
  ClearDisplay(mode, EraseStyle(erase_style));
}

void ScreenBuffer::ClearDisplay(int mode, const CellStyle* style) {
  Thaw();
  if (style == nullptr) style = default_cell_style_.get();
  auto erase_rows = [&](int from, int to) {
    for (int r = from; r < to; ++r) EraseRange(r, 0, width_ - 1, style);
  };
  if (mode == 3) {
    // What `clear` sends after clearing the screen: the history goes too.
    ClearScrollback();
  } else if (mode == 1) {
    erase_rows(0, cursor_row_);
    EraseRange(cursor_row_, 0, cursor_column_, style);
  } else if (mode == 2) {
    erase_rows(0, height_);
  } else {
    EraseRange(cursor_row_, cursor_column_, width_ - 1, style);
    erase_rows(cursor_row_ + 1, height_);
  }
}

void ScreenBuffer::EraseChars(int64_t count, const TextStyle* erase_style) {
  if (count <= 0) return;
  EraseChars(count, EraseStyle(erase_style));
}

void ScreenBuffer::EraseChars(int64_t count, const CellStyle* style) {
  Thaw();
  if (count <= 0) return;
  if (style == nullptr) style = default_cell_style_.get();
  const int end = static_cast<int>(
      std::min<int64_t>(cursor_column_ + count, width_));
  for (int c = cursor_column_; c < end; ++c) {
    const ScreenCell& cell = GetCell(cursor_row_, c);
    if (cell.IsWideContinuation() && c > 0) {
      EraseCell(cursor_row_, c - 1, style);
    } else if (cell.IsWide() && c + 1 < width_) {
      EraseCell(cursor_row_, c + 1, style);
    }
    EraseCell(cursor_row_, c, style);
  }
}

void ScreenBuffer::DeleteCharacters(int64_t count, const TextStyle* erase_style) {
  if (count <= 0) return;
  DeleteCharacters(count, EraseStyle(erase_style));
}

void ScreenBuffer::DeleteCharacters(int64_t count, const CellStyle* style) {
  Thaw();
  if (count <= 0) return;
  if (style == nullptr) style = default_cell_style_.get();
  const int n = static_cast<int>(
      std::min<int64_t>(count, width_ - cursor_column_));
  for (int c = cursor_column_; c + n < width_; ++c) {
    const ScreenCell moved = GetCell(cursor_row_, c + n);
    SetCell(cursor_row_, c, moved);
  }
  EraseRange(cursor_row_, width_ - n, width_ - 1, style);
}

void ScreenBuffer::InsertBlankCharacters(int64_t count,
                                         const TextStyle* erase_style) {
  if (count <= 0) return;
  InsertBlankCharacters(count, EraseStyle(erase_style));
}

void ScreenBuffer::InsertBlankCharacters(int64_t count, const CellStyle* style) {
  Thaw();
  if (count <= 0) return;
  if (style == nullptr) style = default_cell_style_.get();
  const int n = static_cast<int>(
      std::min<int64_t>(count, width_ - cursor_column_));
  for (int c = width_ - 1; c >= cursor_column_ + n; --c) {
    const ScreenCell moved = GetCell(cursor_row_, c - n);
    SetCell(cursor_row_, c, moved);
  }
  EraseRange(cursor_row_, cursor_column_, cursor_column_ + n - 1, style);
}

// --- Scrolling ----------------------------------------------------------------------

void ScreenBuffer::ScrollRegionUp(int top, int bottom, int64_t count,
                                  bool to_scrollback) {
  Thaw();
  if (to_scrollback && count == 1 && top == 0 && bottom == height_ - 1) {
    ScrollTopRowOff();
    return;
  }
  if (count <= 0 || top < 0 || bottom >= height_ || bottom < top) return;
  const int n = static_cast<int>(std::min<int64_t>(count, bottom - top + 1));
  Screen& screen = Active();
  if (to_scrollback && top == 0) {
    for (int i = 0; i < n; ++i) MoveToScrollback(screen[top + i]);
    screen.Rotate(top, bottom, n);
    return;
  }
  screen.Rotate(top, bottom, n);
  for (int r = bottom - n + 1; r <= bottom; ++r) ClearRowToDefault(r);
}

void ScreenBuffer::ScrollRegionDown(int top, int bottom, int64_t count) {
  Thaw();
  if (count <= 0 || top < 0 || bottom >= height_ || bottom < top) return;
  const int n = static_cast<int>(std::min<int64_t>(count, bottom - top + 1));
  Active().Rotate(top, bottom, -n);
  for (int r = top; r < top + n; ++r) ClearRowToDefault(r);
}

void ScreenBuffer::InsertLines(int64_t count) {
  Thaw();
  if (count <= 0 || cursor_row_ < scroll_top_ || cursor_row_ > scroll_bottom_) {
    return;
  }
  ScrollRegionDown(cursor_row_, scroll_bottom_, count);
}

void ScreenBuffer::DeleteLines(int64_t count) {
  Thaw();
  if (count <= 0 || cursor_row_ < scroll_top_ || cursor_row_ > scroll_bottom_) {
    return;
  }
  ScrollRegionUp(cursor_row_, scroll_bottom_, count, false);
}

void ScreenBuffer::ScrollUpLines(int64_t count) {
  Thaw();
  const bool to_scrollback = !is_alternate_screen_ && scroll_top_ == 0 &&
                             scroll_bottom_ == height_ - 1;
  ScrollRegionUp(scroll_top_, scroll_bottom_, count, to_scrollback);
}

// --- Alternate screen, resize, copies -------------------------------------------

void ScreenBuffer::ResetSignatures() {
  for (auto& slot : Active().slots) slot.dirty = true;
  if (row_signatures_enabled_) {
    for (int r = 0; r < height_; ++r) EnsureRowVisualSignature(r);
  }
}

void ScreenBuffer::SetAlternateScreen(bool on, bool save_cursor) {
  Thaw();
  if (on == is_alternate_screen_) return;
  // A wrap pending on one screen belongs to that screen's cursor: carried
  // into the alternate screen it would put the first character there on
  // the next row, and leaving would lose it.
  if (on) {
    alt_cursor_saved_ = save_cursor;
    if (save_cursor) {
      alt_saved_cursor_row_ = cursor_row_;
      alt_saved_cursor_column_ = cursor_column_;
      alt_saved_pending_wrap_ = pending_wrap_;
    }
    is_alternate_screen_ = true;
    if (alternate_.size() == static_cast<size_t>(height_)) {
      // Blank the rows in place where no copy shares them: programs switch
      // screens often, and a fresh screenful of rows costs far more.
      for (int r = 0; r < height_; ++r) ClearRowToDefault(r);
    } else {
      alternate_.slots.assign(height_, RowSlot{});
      alternate_.first = 0;
      for (auto& slot : alternate_.slots) slot.row = NewBlankRow();
    }
    pending_wrap_ = false;
  } else {
    is_alternate_screen_ = false;
    if (save_cursor && alt_cursor_saved_) {
      cursor_row_ = ClampInt(alt_saved_cursor_row_, 0, height_ - 1);
      cursor_column_ = ClampInt(alt_saved_cursor_column_, 0, width_ - 1);
      // Only where the cursor came back to the last column it wrapped from.
      pending_wrap_ = alt_saved_pending_wrap_ && cursor_column_ == width_ - 1;
    } else {
      pending_wrap_ = false;
    }
    alt_cursor_saved_ = false;
  }
  scroll_top_ = 0;
  scroll_bottom_ = height_ - 1;
  ResetSignatures();
}

void ScreenBuffer::Resize(int width, int height) {
  Thaw();
  width = width < 2 ? 1 : width;
  height = height < 2 ? 1 : height;
  if (width == width_ && height == height_) return;
  const int old_height = height_;
  width_ = width;
  height_ = height;
  auto rebuild = [&](Screen& screen) {
    Screen fresh;
    fresh.slots.resize(height_);
    for (int r = 0; r < height_; ++r) {
      fresh[r].row = NewBlankRow();
      if (r < old_height && static_cast<size_t>(r) < screen.size()) {
        const Row& old = *screen[r].row;
        Row& row = *fresh[r].row;
        row.styles.insert(row.styles.end(), old.styles.begin(), old.styles.end());
        row.links = old.links;
        // Up to the old width the old fill is kept, as cells; past it the
        // row is blank in the default style.
        const uint32_t width = std::min(old.cells.size(), static_cast<size_t>(width_));
        const uint32_t cols =
            old.fill.style_ == default_cell_style_.get() ? std::min(old.used, width) : width;
        for (uint32_t c = 0; c < cols; ++c) {
          row.cells[c] = CellIn(old, static_cast<int>(c));
          row.NoteText(row.cells[c].Text());
        }
        row.used = cols;
      }
    }
    screen = std::move(fresh);
  };
  rebuild(primary_);
  rebuild(alternate_);
  ClearScrollback();
  scroll_top_ = 0;
  scroll_bottom_ = height_ - 1;
  cursor_row_ = ClampInt(cursor_row_, 0, height_ - 1);
  cursor_column_ = ClampInt(cursor_column_, 0, width_ - 1);
  saved_cursor_row_ = ClampInt(saved_cursor_row_, 0, height_ - 1);
  saved_cursor_column_ = ClampInt(saved_cursor_column_, 0, width_ - 1);
  alt_saved_cursor_row_ = ClampInt(alt_saved_cursor_row_, 0, height_ - 1);
  alt_saved_cursor_column_ = ClampInt(alt_saved_cursor_column_, 0, width_ - 1);
  ResetTabStops();
}

std::unique_ptr<ScreenBuffer> ScreenBuffer::Clone() const {
  auto copy = std::make_unique<ScreenBuffer>(width_, height_, theme_, false);
  copy->ShareDefaultStyleOf(*this);
  MarkShared(primary_);
  MarkShared(alternate_);
  copy->primary_ = primary_;
  copy->alternate_ = alternate_;
  copy->cursor_row_ = cursor_row_;
  copy->cursor_column_ = cursor_column_;
  copy->pending_wrap_ = pending_wrap_;
  copy->cursor_visible_ = cursor_visible_;
  copy->is_alternate_screen_ = is_alternate_screen_;
  copy->origin_mode_ = origin_mode_;
  copy->insert_mode_ = insert_mode_;
  copy->saved_cursor_row_ = saved_cursor_row_;
  copy->saved_cursor_column_ = saved_cursor_column_;
  copy->alt_saved_cursor_row_ = alt_saved_cursor_row_;
  copy->alt_saved_cursor_column_ = alt_saved_cursor_column_;
  copy->alt_saved_pending_wrap_ = alt_saved_pending_wrap_;
  copy->alt_cursor_saved_ = alt_cursor_saved_;
  copy->autowrap_ = autowrap_;
  copy->scroll_top_ = scroll_top_;
  copy->scroll_bottom_ = scroll_bottom_;
  copy->tab_stops_ = tab_stops_;
  copy->tab_stops_built_ = tab_stops_built_;
  copy->row_signatures_enabled_ = row_signatures_enabled_;
  copy->frozen_rows_ = frozen_rows_;
  return copy;
}

void ScreenBuffer::EnableSignatures() {
  row_signatures_enabled_ = true;
  for (int r = 0; r < height_; ++r) EnsureRowVisualSignature(r);
}

std::unique_ptr<ScreenBuffer> ScreenBuffer::CreateVisibleSnapshot() {
  EnableSignatures();
  auto copy = std::make_unique<ScreenBuffer>(width_, height_, theme_, false);
  copy->ShareDefaultStyleOf(*this);
  MarkShared(Active());
  // The alternate rows are made when a copy enters the alternate screen.
  copy->primary_ = Active();
  copy->cursor_row_ = cursor_row_;
  copy->cursor_column_ = cursor_column_;
  copy->cursor_visible_ = cursor_visible_;
  copy->row_signatures_enabled_ = true;
  copy->frozen_rows_ = frozen_rows_;
  return copy;
}

void ScreenBuffer::CopyVisibleStateFrom(ScreenBuffer& source) {
  if (source.width_ != width_ || source.height_ != height_) {
    throw ArgumentError("Screen buffer dimensions must match.", "source");
  }
  source.EnableSignatures();
  cursor_row_ = source.cursor_row_;
  cursor_column_ = source.cursor_column_;
  cursor_visible_ = source.cursor_visible_;
  is_alternate_screen_ = source.is_alternate_screen_;
  row_signatures_enabled_ = true;
  MarkShared(source.Active());
  Active() = source.Active();
  frozen_rows_ = frozen_rows_ || source.frozen_rows_;
}

// --- Signatures -----------------------------------------------------------------

uint64_t ScreenBuffer::GetPositionedCellSignature(int column,
                                                  const ScreenCell& cell) {
  const uint64_t y = cell.VisualSignature() -
                     (static_cast<uint64_t>(column) + 1) * 0x61C8864680B583EBULL;
  return MixSignature(y);
}

uint64_t ScreenBuffer::EnsureRowVisualSignature(int row) {
  RowSlot& slot = Active().at(row);
  if (slot.dirty) {
    uint64_t sig = 0;
    const Row& r = *slot.row;
    for (int c = 0; c < width_; ++c) {
      sig ^= GetPositionedCellSignature(c, CellIn(r, c));
    }
    slot.signature = sig;
    slot.dirty = false;
  }
  return slot.signature;
}

uint64_t ScreenBuffer::HashRowSignatures(bool with_cursor) {
  EnableSignatures();
  const size_t size = (with_cursor ? 9 : 0) + 8 * static_cast<size_t>(height_);
  constexpr size_t kStackBlock = 4096;
  unsigned char stack_block[kStackBlock];
  std::vector<unsigned char> heap_block;
  unsigned char* block = stack_block;
  if (size > kStackBlock) {
    heap_block.resize(size);
    block = heap_block.data();
  }
  size_t n = 0;
  auto put32 = [&](int32_t v) {
    const auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) block[n++] = static_cast<unsigned char>(u >> (8 * i));
  };
  if (with_cursor) {
    block[n++] = cursor_visible_ ? 1 : 0;
    put32(cursor_visible_ ? cursor_row_ : 0);
    put32(cursor_visible_ ? cursor_column_ : 0);
  }
  const Screen& screen = Active();
  for (size_t r = 0; r < screen.size(); ++r) {
    const RowSlot& slot = screen[r];
    for (int i = 0; i < 8; ++i) {
      block[n++] = static_cast<unsigned char>(slot.signature >> (8 * i));
    }
  }
  return XXH3_64bits(block, n);
}

uint64_t ScreenBuffer::GetVisualSignature() { return HashRowSignatures(true); }
uint64_t ScreenBuffer::GetContentSignature() { return HashRowSignatures(false); }

bool ScreenBuffer::HasSameVisualRow(const ScreenBuffer& a, int row_a,
                                    const ScreenBuffer& b, int row_b) {
  if (a.width_ != b.width_) return false;
  const Row& ra = *a.Active().at(row_a).row;
  const Row& rb = *b.Active().at(row_b).row;
  if (&ra == &rb) return true;
  for (int c = 0; c < a.width_; ++c) {
    if (!a.CellIn(ra, c).Equals(b.CellIn(rb, c))) return false;
  }
  return true;
}

// --- Integrity --------------------------------------------------------------------

std::string ScreenBuffer::CheckInvariants() {
  auto in_screen = [&](int r, int c) {
    return r >= 0 && r < height_ && c >= 0 && c < width_;
  };
  if (!in_screen(cursor_row_, cursor_column_)) return "cursor outside the screen";
  if (!in_screen(saved_cursor_row_, saved_cursor_column_)) {
    return "saved cursor outside the screen";
  }
  if (!in_screen(alt_saved_cursor_row_, alt_saved_cursor_column_)) {
    return "alternate saved cursor outside the screen";
  }
  if (scroll_top_ < 0 || scroll_bottom_ >= height_ ||
      (height_ > 1 && scroll_top_ >= scroll_bottom_)) {
    return "bad scroll region";
  }
  if (static_cast<int>(Active().size()) != height_) return "screen height";
  // The other screen may not have been made yet.
  for (const Screen* screen : {&primary_, &alternate_}) {
    if (screen->size() != 0 && static_cast<int>(screen->size()) != height_) {
      return "screen height";
    }
  }
  for (int r = 0; r < height_; ++r) {
    RowSlot& slot = Active()[r];
    const Row& row = *slot.row;
    if (row.frozen != nullptr) {
      // No cells of its own: its record must read back as its signature.
      if (row.used != 0) return "frozen row " + std::to_string(r) + " has cells";
      if (!slot.dirty) {
        uint64_t sig = 0;
        for (int c = 0; c < width_; ++c) sig ^= GetPositionedCellSignature(c, CellIn(row, c));
        if (sig != slot.signature) return "stale signature of row " + std::to_string(r);
      }
      continue;
    }
    if (static_cast<int>(row.cells.size()) != width_) {
      return "row " + std::to_string(r) + " has the wrong width";
    }
    if (row.used > static_cast<uint32_t>(width_)) {
      return "high-water mark past the end of row " + std::to_string(r);
    }
    const auto owned = [&row](const CellStyle* style) {
      return std::any_of(row.styles.begin(), row.styles.end(),
                         [&](const auto& s) { return s.get() == style; });
    };
    // What the row takes as owned without a search must be.
    bool memo_sound = true;
    row.owned_memo.ForEach([&](const CellStyle* memo, size_t set) {
      memo_sound = memo_sound && Row::OwnedMemo::SetOf(memo) == set && owned(memo);
    });
    if (!memo_sound) return "style remembered but not owned by row " + std::to_string(r);
    if (!row.fill.HoldsByte(' ') || row.fill.Flags() != 0 || row.fill.Link() != nullptr ||
        row.fill.style_ == nullptr || !owned(row.fill.style_)) {
      return "bad fill of row " + std::to_string(r);
    }
    // A long text anywhere in the array, stale cells too, is released by
    // the writes over it and copied by a row scrolling off only when the
    // row says it may hold one.
    if (!row.long_texts &&
        std::any_of(row.cells.begin(), row.cells.end(), [](const ScreenCell& cell) { return cell.IsLong(); })) {
      return "long text in row " + std::to_string(r) + " that tells of none";
    }
    // The cells past the mark are stale and never read.
    for (int c = 0; c < static_cast<int>(row.used); ++c) {
      const ScreenCell& cell = row.cells[c];
      const std::string where =
          " at " + std::to_string(r) + "," + std::to_string(c);
      if (cell.style_ == nullptr) return "cell without a style" + where;
      const bool style_owned = std::any_of(
          row.styles.begin(), row.styles.end(),
          [&](const auto& s) { return s.get() == cell.style_; });
      if (!style_owned) return "style not owned by its row" + where;
      if (cell.link_ != nullptr) {
        const bool link_owned = std::any_of(
            row.links.begin(), row.links.end(),
            [&](const auto& l) { return l.get() == cell.link_; });
        if (!link_owned) return "link not owned by its row" + where;
        if (cell.link_->empty()) return "empty link stored" + where;
      }
      if (cell.Text().empty()) return "empty cell text" + where;
      if (cell.IsWide() && cell.IsWideContinuation()) {
        return "cell both wide and continuation" + where;
      }
      if (cell.IsWideContinuation() && cell.Text() != " ") {
        return "continuation cell with text" + where;
      }
    }
    // The draft holds what its cells hold, with their style and link objects.
    const RowDraft& draft = row.draft;
    if (draft.cells() > row.used) return "draft past the mark of row " + std::to_string(r);
    bool one_byte = true;
    std::vector<RowDraft::Run> runs;
    for (uint32_t c = 0; c < draft.cells(); ++c) {
      const ScreenCell& cell = row.cells[c];
      one_byte = one_byte && cell.size_ == 1 && cell.flags_ == 0;
      if (!runs.empty() && runs.back().style == cell.style_ && runs.back().link == cell.link_) {
        ++runs.back().length;
      } else {
        runs.push_back(RowDraft::Run{1, cell.style_, cell.link_});
      }
    }
    const bool same_runs = std::equal(
        runs.begin(), runs.end(), draft.runs().begin(), draft.runs().end(),
        [](const RowDraft::Run& a, const RowDraft::Run& b) {
          return a.length == b.length && a.style == b.style && a.link == b.link;
        });
    if ((draft.one_byte() && !one_byte) || !same_runs) {
      return "draft of row " + std::to_string(r) + " differs from its cells";
    }
    if (draft.one_byte()) {
      for (uint32_t c = 0; c < draft.cells(); ++c) {
        if (draft.text()[c] != row.cells[c].text_[0]) {
          return "draft text of row " + std::to_string(r) + " differs from its cells";
        }
      }
    }
    if (!slot.dirty) {
      uint64_t sig = 0;
      for (int c = 0; c < width_; ++c) {
        sig ^= GetPositionedCellSignature(c, CellIn(row, c));
      }
      if (sig != slot.signature) {
        return "stale signature of row " + std::to_string(r);
      }
    }
  }
  return {};
}


// --- Frames --------------------------------------------------------------------------

struct FrameRowStore::State {
  std::shared_ptr<FrozenRecords> records = std::make_shared<FrozenRecords>();
  // The frames so far, in order.
  std::vector<ScreenBuffer*> frames;
  // Each row the live screen showed at the last frame, with the first frame
  // that holds it: when it leaves the screen, the frames from there on hold
  // it and get its frozen form.
  std::unordered_map<const void*, size_t> live_since;
  // Rows frozen lately, kept alive for a few frames so that their addresses
  // cannot come back as other rows: a row met again is frozen once.
  struct Frozen {
    ScreenBuffer::RowPtr source;
    ScreenBuffer::RowPtr frozen;
    size_t frame;
  };
  std::unordered_map<const void*, Frozen> frozen_of;

  ScreenBuffer::RowPtr FreezeRow(const ScreenBuffer::RowPtr& source, const ScreenBuffer& live) {
    if (auto it = frozen_of.find(source.get()); it != frozen_of.end()) return it->second.frozen;
    const ScreenBuffer::Row& row = *source;
    auto frozen = std::make_shared<ScreenBuffer::Row>();
    frozen->fill = live.blank_cell_;
    frozen->frozen = records;
    frozen->record = static_cast<uint32_t>(records->records.size());
    records->records.Append(row.cells.data(), row.used, static_cast<uint32_t>(row.cells.size()),
                            row.fill.Style(), live.default_cell_style_.get(), row.links);
    frozen_of.emplace(source.get(), Frozen{source, frozen, frames.size()});
    return frozen;
  }
};

FrameRowStore::FrameRowStore() : state_(std::make_unique<State>()) {}
FrameRowStore::~FrameRowStore() = default;

void FrameRowStore::Add(ScreenBuffer& frame, const ScreenBuffer& live) {
  State& st = *state_;
  st.frames.push_back(&frame);
  const size_t index = st.frames.size() - 1;
  std::vector<const void*> shown;
  for (const ScreenBuffer::RowSlot& slot : live.Active().slots) shown.push_back(slot.row.get());
  std::sort(shown.begin(), shown.end());
  auto is_shown = [&](const void* row) {
    return std::binary_search(shown.begin(), shown.end(), row);
  };
  auto replace = [&](ScreenBuffer& screen, const void* row, const ScreenBuffer::RowPtr& frozen) {
    for (ScreenBuffer::Screen* rows : {&screen.primary_, &screen.alternate_}) {
      for (ScreenBuffer::RowSlot& slot : rows->slots) {
        if (slot.row.get() == row) {
          slot.row = frozen;
          slot.shared = true;
          screen.frozen_rows_ = true;
        }
      }
    }
  };
  // The new frame: rows on the screen are noted, others (a pending frame's
  // rows that have left the screen since) frozen at once.
  for (ScreenBuffer::Screen* rows : {&frame.primary_, &frame.alternate_}) {
    for (ScreenBuffer::RowSlot& slot : rows->slots) {
      const ScreenBuffer::Row* row = slot.row.get();
      if (row == nullptr || row->frozen != nullptr) continue;
      if (is_shown(row)) {
        st.live_since.try_emplace(row, index);
      } else {
        const ScreenBuffer::RowPtr source = slot.row;
        replace(frame, row, st.FreezeRow(source, live));
      }
    }
  }
  // Rows that have left the screen: frozen in every frame that holds them.
  for (auto it = st.live_since.begin(); it != st.live_since.end();) {
    if (is_shown(it->first)) {
      ++it;
      continue;
    }
    ScreenBuffer::RowPtr source;
    for (size_t f = it->second; f < index && source == nullptr; ++f) {
      for (const ScreenBuffer::Screen* rows : {&st.frames[f]->primary_, &st.frames[f]->alternate_}) {
        for (const ScreenBuffer::RowSlot& slot : rows->slots) {
          if (slot.row.get() == it->first) source = slot.row;
        }
      }
    }
    if (source != nullptr) {
      const ScreenBuffer::RowPtr frozen = st.FreezeRow(source, live);
      for (size_t f = it->second; f < index; ++f) replace(*st.frames[f], it->first, frozen);
    }
    it = st.live_since.erase(it);
  }
  // Rows frozen two frames ago or earlier are in no frame any more.
  std::erase_if(st.frozen_of, [&](const auto& entry) { return entry.second.frame + 2 < index; });
}

}  // namespace scrivette
