// The terminal screen model: primary and alternate grids of cells, cursor,
// scroll region, tab stops, the scrollback fed by full-screen scrolling of
// the primary screen, the modes that change how text is placed, and per-row
// visual signatures.
//
// Rows are reference-counted and shared copy-on-write between a buffer and
// its clones and visible snapshots: a copy costs one array of row
// references, and whichever side writes a shared row first takes a private
// copy. A buffer is single-threaded (even reads update caches); a copy made
// under the owner's lock may be handed to one other thread.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "terminal/cell.h"
#include "terminal/screen_snapshot.h"
#include "terminal/scrollback.h"
#include "theme/theme.h"

namespace scrivette {

class ScreenBuffer {
  friend class FrameRowStore;

 public:
  // The style cache is emptied when it would exceed this many entries, so a
  // stream of ever-new true colours cannot grow it without bound.
  static constexpr size_t kMaxCachedStyles = 256;
  // Combining marks and variation selectors joined to one cell beyond this
  // count are dropped: the stream-safe text format (UAX #15) bounds a run of
  // non-starters at 30, and nothing legible needs more.
  static constexpr size_t kMaxMarksPerCell = 30;
  // Scrollback rows kept unpacked for reading: enough for a renderer that
  // looks at a row and its neighbours.
  static constexpr size_t kUnpackedScrollbackRows = 4;

  // Sizes below 2 become 1. With allocate_cells false the screens are left
  // empty for a copy operation to fill.
  ScreenBuffer(int width, int height, const Theme& theme,
               bool allocate_cells = true);
  ~ScreenBuffer();
  ScreenBuffer(const ScreenBuffer&) = delete;
  ScreenBuffer& operator=(const ScreenBuffer&) = delete;

  // --- Size, theme and state --------------------------------------------
  int Width() const { return width_; }
  int Height() const { return height_; }
  const Theme& GetTheme() const { return theme_; }
  const TextStyle& DefaultStyle() const { return default_style_; }

  int CursorRow() const { return cursor_row_; }
  int CursorColumn() const { return cursor_column_; }
  bool PendingWrap() const { return pending_wrap_; }
  void SetPendingWrap(bool value) { pending_wrap_ = value; }
  bool CursorVisible() const { return cursor_visible_; }
  void SetCursorVisible(bool value) { cursor_visible_ = value; }
  bool IsAlternateScreen() const { return is_alternate_screen_; }
  bool OriginMode() const { return origin_mode_; }
  void SetOriginMode(bool value) { origin_mode_ = value; }
  bool InsertMode() const { return insert_mode_; }
  void SetInsertMode(bool value) { insert_mode_ = value; }
  // DEC mode 7, on by default: off, printing stops at the last column.
  bool Autowrap() const { return autowrap_; }
  void SetAutowrap(bool value);

  int SavedCursorRow() const { return saved_cursor_row_; }
  int SavedCursorColumn() const { return saved_cursor_column_; }
  // Clamped into the screen.
  void SetSavedCursor(int row, int column);
  int AlternateSavedCursorRow() const { return alt_saved_cursor_row_; }
  int AlternateSavedCursorColumn() const { return alt_saved_cursor_column_; }

  int ScrollTop() const { return scroll_top_; }
  int ScrollBottom() const { return scroll_bottom_; }
  std::set<int>& TabStops();
  const std::set<int>& TabStops() const;

  int ScrollbackCount() const {
    return scrollback_ != nullptr ? static_cast<int>(scrollback_->size()) : 0;
  }
  int TotalHeight() const { return ScrollbackCount() + height_; }
  // Bytes the scrollback's records take.
  size_t ScrollbackMemoryBytes() const {
    return scrollback_ != nullptr ? scrollback_->MemoryBytes() : 0;
  }
  bool RowSignaturesEnabled() const { return row_signatures_enabled_; }

  // --- Reading cells -------------------------------------------------------
  // The active screen's cell; outside the screen a blank cell in the
  // default style.
  const ScreenCell& GetCell(int row, int column) const;
  // Row 0 is the oldest scrollback row; outside it the same blank cell.
  // Scrollback rows are stored compactly and unpacked on reading into one of
  // kUnpackedScrollbackRows slots, so a reference stays valid while at most
  // that many other scrollback rows are read (and until Resize).
  const ScreenCell& GetScrollbackCell(int row, int column) const;
  // Scrollback row `row`'s cells up to its last stored one: every cell after
  // them is BlankCell(), so a reader of a long history visits what its rows
  // hold rather than the whole width. Held in a slot as GetScrollbackCell's
  // references are; empty outside the scrollback.
  std::span<const ScreenCell> GetScrollbackRow(int row) const;
  // The blank cell in the default style.
  const ScreenCell& BlankCell() const { return blank_cell_; }
  // The column of active row `row` from which every cell reads as the one
  // at that column (the blank a scroll or an erase to the end left), so a
  // reader testing every cell can test that one for the rest; Width() when
  // the row keeps no such tail.
  int RowFillColumn(int row) const;

  // --- Signatures -----------------------------------------------------------
  // Both enable row signatures for good.
  uint64_t GetVisualSignature();
  uint64_t GetContentSignature();
  // Brings the row's signature up to date and returns it.
  uint64_t EnsureRowVisualSignature(int row);
  static uint64_t GetPositionedCellSignature(int column,
                                             const ScreenCell& cell);
  static bool HasSameVisualRow(const ScreenBuffer& a, int row_a,
                               const ScreenBuffer& b, int row_b);

  // --- Copies and size --------------------------------------------------------
  void Resize(int width, int height);
  // Both screens (rows shared), cursor, saved cursors, region, modes and tab
  // stops; no scrollback.
  std::unique_ptr<ScreenBuffer> Clone() const;
  // What is visible, for frames: the active rows shared, cursor and its
  // visibility; everything else as in a new buffer.
  std::unique_ptr<ScreenBuffer> CreateVisibleSnapshot();
  // Refreshes a visible snapshot in place. Throws ArgumentError "Screen
  // buffer dimensions must match." (parameter "source") on a size mismatch.
  void CopyVisibleStateFrom(ScreenBuffer& source);

  // Snapshots (screen_snapshot.h).
  ScreenBufferSnapshot CreateSnapshot() const;
  // Throws ArgumentError "The terminal screen snapshot is invalid."
  // (parameter "snapshot") when the snapshot fails validation.
  static std::unique_ptr<ScreenBuffer> FromSnapshot(
      const ScreenBufferSnapshot& snapshot, const Theme& theme);

  // --- Operations the parser calls ----------------------------------------
  // The interned style; the reference stays valid until the next call.
  const std::shared_ptr<const CellStyle>& ResolveCellStyle(
      const TextStyle& style);
  // The same for a caller that knows the style's signature
  // (CellStyle::CreateVisualSignature of it) already.
  const std::shared_ptr<const CellStyle>& ResolveCellStyle(const TextStyle& style,
                                                           uint64_t signature);
  const CellStyle* DefaultCellStyle() const { return default_cell_style_.get(); }

  // One code point after character-set translation: LF, CR, BS and TAB act,
  // other controls (C0, DEL, C1) are ignored, anything else is printed.
  void PutChar(char32_t ch, const CellStyle* style, const std::string* link);
  // Places one grapheme (UTF-8).
  void PutPrintable(std::string_view text, const CellStyle* style,
                    const std::string* link);
  // PutPrintable of a grapheme whose width the caller has looked up
  // already (IsWideCharacter(text)).
  void PutGrapheme(std::string_view text, bool wide, const CellStyle* style,
                   const std::string* link);
  // Prints the text at the start of `text` (printable ASCII but '^', and
  // well-formed UTF-8) as PutGrapheme and AppendToPreviousCell would
  // character by character, decoding and writing in one pass; stops at
  // anything else and short of the last three bytes. Returns the bytes
  // taken.
  size_t PutText(const char* text, size_t size, const CellStyle* style,
                 const std::string* link);
  // Places a run of printable ASCII (0x20-0x7E), one cell per byte; the same
  // result as PutPrintable per byte, without the per-character overhead.
  void PutAsciiRun(std::string_view run, const CellStyle* style,
                   const std::string* link);
  // Joins a combining mark or variation selector to the previous character.
  void AppendToPreviousCell(char32_t ch);
  void RepeatPreviousCharacter(int64_t count);

  void MoveCursorTo(int64_t row, int64_t column);
  void CarriageReturn();  // clears PendingWrap, column 0
  void Index();
  // Index `count` times; a run of line feeds costs what one screenful does.
  void LineFeeds(size_t count);
  void ReverseIndex();
  // One column left; with a wrap pending the cursor stays on the last
  // column and the wrap is dropped.
  void Backspace();
  // TAB and CHT: to the next tab stop (or the last column) `count` times,
  // writing nothing; with a wrap pending nothing moves.
  void TabForward(int64_t count = 1);
  // CBT: to the previous tab stop (or column 0) `count` times.
  void TabBackward(int64_t count = 1);
  void SetScrollRegion(int top, int bottom);

  // Erase style: the parser's current style, or DefaultStyle when absent.
  // ClearDisplay mode 3 empties the scrollback and leaves the screen.
  void ClearLine(int mode, const TextStyle* erase_style = nullptr);
  void ClearDisplay(int mode, const TextStyle* erase_style = nullptr);
  void EraseChars(int64_t count, const TextStyle* erase_style = nullptr);
  void DeleteCharacters(int64_t count, const TextStyle* erase_style = nullptr);
  void InsertBlankCharacters(int64_t count,
                             const TextStyle* erase_style = nullptr);
  // The same with a style the caller has interned already (null: the
  // default style).
  void ClearLine(int mode, const CellStyle* erase_style);
  void ClearDisplay(int mode, const CellStyle* erase_style);
  void EraseChars(int64_t count, const CellStyle* erase_style);
  void DeleteCharacters(int64_t count, const CellStyle* erase_style);
  void InsertBlankCharacters(int64_t count, const CellStyle* erase_style);

  void InsertLines(int64_t count);
  void DeleteLines(int64_t count);
  void ScrollUpLines(int64_t count);
  void ScrollRegionUp(int top, int bottom, int64_t count, bool to_scrollback);
  void ScrollRegionDown(int top, int bottom, int64_t count);

  // With save_cursor (mode 1049) entering saves the cursor and leaving
  // restores it; otherwise (47, 1047) the cursor stays where it is. The
  // cursor is never homed.
  void SetAlternateScreen(bool on, bool save_cursor = true);
  // Empties the scrollback.
  void ClearScrollback();

  // Writes one cell of the active screen (the only way a cell changes). A
  // cell equal to the stored one costs a comparison and nothing else.
  void SetCell(int row, int column, const ScreenCell& cell);

  // Wide-character test on the first code point of a grapheme.
  static bool IsWideCharacter(std::string_view text);
  // Two columns: East Asian Width W or F, and emoji presented as emoji by
  // default, as utf8proc's width tells (Unicode 15 with utf8proc 2.8).
  static bool IsEastAsianWide(char32_t cp);

  // Cross-checks cursor, region, row sizes, wide pairs' flags, style
  // ownership and cached signatures; returns an empty string when sound, or
  // what is wrong. For tests and fuzzers.
  std::string CheckInvariants();

 private:
  struct Row;
  using RowPtr = std::shared_ptr<Row>;
  struct RowSlot {
    RowPtr row;
    uint64_t signature = 0;
    bool dirty = true;
    // Set when a copy may hold the row too: only then does a write look at
    // the row's reference count (and copy it when a copy still holds it).
    // Copies set it on their source, so it changes in const copies too.
    mutable bool shared = false;
  };
  // A screen's rows as a ring: screen row r is in slots[(first + r) mod
  // height], so that scrolling the whole screen moves `first` instead of
  // every row. Moves inside a region straighten the ring first, which makes
  // them cost what they cost without it.
  struct Screen {
    std::vector<RowSlot> slots;
    size_t first = 0;

    size_t size() const { return slots.size(); }
    size_t Slot(size_t r) const {
      const size_t i = first + r;
      return i < slots.size() ? i : i - slots.size();
    }
    RowSlot& operator[](size_t r) { return slots[Slot(r)]; }
    const RowSlot& operator[](size_t r) const { return slots[Slot(r)]; }
    // Checked: a row outside the screen is a programming error.
    RowSlot& at(size_t r) {
      if (r >= slots.size()) [[unlikely]] ThrowOutside();
      return (*this)[r];
    }
    const RowSlot& at(size_t r) const {
      if (r >= slots.size()) [[unlikely]] ThrowOutside();
      return (*this)[r];
    }
    [[noreturn]] static void ThrowOutside();
    // Rows top..bottom move up by n (down when n is negative); the rows
    // pushed out come back in at the other end.
    void Rotate(size_t top, size_t bottom, ptrdiff_t n);
  };

  RowPtr NewBlankRow() const;
  // Makes a copy use its source's default style object, so that blanks on
  // both compare as the same style.
  void ShareDefaultStyleOf(const ScreenBuffer& source);
  void MoveToScrollback(RowSlot& slot);
  // One scroll of the whole primary screen into the history.
  void ScrollTopRowOff();
  Row& WritableRow(int row);
  Row& WritableRow(RowSlot& slot);
  // Replaces a slot's row, which a copy still holds, by a private copy.
  static void CopyRow(RowSlot& slot);
  // The cursor past `n` cells written from column `start` on the cursor's
  // row, a wrap pending when they reach its end.
  void AdvancePastRun(int start, size_t n) {
    cursor_column_ = start + static_cast<int>(n);
    if (cursor_column_ >= width_) {
      cursor_column_ = width_ - 1;
      pending_wrap_ = autowrap_;
    }
  }
  // PutAsciiRun in every case, the row's state looked at cell by cell.
  void PutAsciiRunSlow(std::string_view run, const CellStyle* style, const std::string* link);
  // Writes `n` cells of one byte each, no flags, in `style` and `link`,
  // over cells that hold no long text.
  static void StoreAsciiCells(ScreenCell* d, const char* s, size_t n, const CellStyle* style,
                              const std::string* link);
  // The draft of a row whose `n` cells from `first` (the mark `used_before`
  // until then) now hold the one-byte text `text` (null: not kept) in the
  // owned `style` and `link`.
  void ExtendDraft(Row& row, uint32_t first, uint32_t used_before, size_t n,
                   const CellStyle* style, const std::string* link, const char* text);
  // Writes `n` one-byte cells from `start`, all inside the row.
  void WriteAsciiCells(RowSlot& slot, int start, const char* src, size_t n,
                       const CellStyle* style, const std::string* link);
  // No copy holds the slot's row (any more); clears the slot's flag then.
  static bool OwnsRow(const RowSlot& slot);
  static void MarkShared(const Screen& screen);
  void StoreCell(Row& row, int column, const ScreenCell& cell);
  // A row's cell as the screen shows it (the row's fill past its mark).
  const ScreenCell& CellIn(const Row& row, int column) const;
  const ScreenCell& RowTail(const Row& row, int column) const;
  // Writes the fill into the stale cells from the row's mark up to `end`,
  // before a write there raises the mark.
  void FillGap(Row& row, uint32_t end);
  void FillGapSlow(Row& row, uint32_t end);
  // Lowers the row's mark to `end`: what lies past it reads as the fill
  // (which becomes the default blank when nothing is left).
  void LowerMark(Row& row, uint32_t end);
  // The same down to column 0 of a row whose draft is cut already.
  void LowerMarkToZero(Row& row);
  // Every cell from `from` on becomes a blank in `style`.
  void EraseTail(Row& row, uint32_t from, const CellStyle* style);
  // SetCell of a cell given by its parts, without building it.
  void WriteCell(int row, int column, std::string_view text,
                 const CellStyle* style, const std::string* link,
                 uint8_t flags);
  void ClearRowToDefault(int row);
  void EraseCell(int row, int column, const CellStyle* style);
  // Erases columns from..to inclusive of one row.
  void EraseRange(int row, int from, int to, const CellStyle* style);
  const CellStyle* EraseStyle(const TextStyle* erase_style);
  void ResetTabStops();
  void ResetSignatures();
  void EnableSignatures();
  uint64_t HashRowSignatures(bool with_cursor);
  bool TryPromoteCellToWide(int row, int column);
  void PutWide(std::string_view text, bool wide, const CellStyle* style,
               const std::string* link);
  Screen& Active() { return is_alternate_screen_ ? alternate_ : primary_; }
  const Screen& Active() const {
    return is_alternate_screen_ ? alternate_ : primary_;
  }

  int width_;
  int height_;
  Theme theme_;
  TextStyle default_style_;
  std::shared_ptr<const CellStyle> default_cell_style_;
  ScreenCell blank_cell_;

  Screen primary_;
  Screen alternate_;
  // Made when the first row scrolls off.
  std::unique_ptr<Scrollback> scrollback_;
  Scrollback& History();
  // Scrollback rows unpacked for reading, least recently used replaced
  // first. Each slot's cells are sized once, so references into a slot
  // never dangle while it holds its row. Made on first use.
  struct UnpackedRow {
    int row = -1;
    uint32_t count = 0;  // cells read; the rest are blanks
    uint64_t last_use = 0;
    std::vector<ScreenCell> cells;
    // Keep the styles the cells point to alive while the slot holds them.
    std::vector<std::shared_ptr<const CellStyle>> owners;
  };
  struct Unpacked {
    std::array<UnpackedRow, kUnpackedScrollbackRows> rows;
    uint64_t clock = 0;
  };
  mutable std::unique_ptr<Unpacked> unpacked_;
  // The slot for a row (found or replaced), and whether it holds it.
  UnpackedRow& UnpackSlot(int row, bool& found) const;
  // Some rows are frozen (FrameRowStore): they are read through slots that
  // every buffer on the thread shares (twice kUnpackedScrollbackRows of
  // them: a reference to a frozen row's cell stays valid while fewer than
  // that many other frozen rows are read), and replaced by plain rows
  // before any write.
  bool frozen_rows_ = false;
  void Thaw() {
    if (frozen_rows_) [[unlikely]] ThawRows();
  }
  void ThawRows();
  const ScreenCell& FrozenCell(const Row& row, int column) const;

  int cursor_row_ = 0;
  int cursor_column_ = 0;
  bool pending_wrap_ = false;
  bool cursor_visible_ = true;
  bool is_alternate_screen_ = false;
  bool origin_mode_ = false;
  bool insert_mode_ = false;
  bool autowrap_ = true;
  int saved_cursor_row_ = 0;
  int saved_cursor_column_ = 0;
  int alt_saved_cursor_row_ = 0;
  int alt_saved_cursor_column_ = 0;
  bool alt_saved_pending_wrap_ = false;
  // Whether entering the alternate screen saved the cursor.
  bool alt_cursor_saved_ = false;
  int scroll_top_ = 0;
  int scroll_bottom_ = 0;
  // Built on first use (a frame's copy never tabs).
  mutable std::set<int> tab_stops_;
  mutable bool tab_stops_built_ = false;
  bool row_signatures_enabled_ = false;

  // Open addressing over a dense array of entries: a lookup hashes the
  // style once, into the signature a new style is made with, and a new
  // style costs no node of its own.
  // The style itself is compared through the cell style, which holds the
  // same colours and flags: a new style is copied once, not twice.
  struct StyleEntry {
    uint64_t key = 0;
    std::shared_ptr<const CellStyle> cell;
  };
  struct StyleCache {
    static constexpr size_t kSlots = 2 * kMaxCachedStyles;
    static constexpr uint16_t kEmpty = 0xFFFF;
    std::vector<StyleEntry> entries;
    // Indices into entries, kEmpty where none.
    std::array<uint16_t, kSlots> slots;
    // The entry ResolveCellStyle answered last.
    size_t last = 0;
  };
  // Made on the first lookup: a frame's copy may never need one.
  std::unique_ptr<StyleCache> style_cache_;
  // The style ResolveCellStyle made last while no row has taken it.
  mutable const CellStyle* untaken_style_ = nullptr;
  // The owner of the style ResolveCellStyle answered last, which the style
  // printed next most likely is; null when there is none.
  const std::shared_ptr<const CellStyle>* LastResolvedStyle() const {
    if (style_cache_ == nullptr || style_cache_->last >= style_cache_->entries.size()) {
      return nullptr;
    }
    return &style_cache_->entries[style_cache_->last].cell;
  }
  // The owner the screen's cache holds of `style`, found by its signature
  // (the cache's key); null when the cache holds none.
  const std::shared_ptr<const CellStyle>* CachedOwner(const CellStyle* style) const {
    if (style_cache_ == nullptr) return nullptr;
    const StyleCache& cache = *style_cache_;
    for (size_t slot = style->VisualSignature() % StyleCache::kSlots;;
         slot = (slot + 1) % StyleCache::kSlots) {
      const uint16_t index = cache.slots[slot];
      if (index == StyleCache::kEmpty) return nullptr;
      if (cache.entries[index].cell.get() == style) return &cache.entries[index].cell;
    }
  }
  // Empties the cache but for the default style.
  void ResetStyles(StyleCache& cache);
  StyleCache& Styles();
};

// Keeps the rows of frames that the live screen no longer shows compactly,
// in one store the frames share: a long animation then costs what its
// frames changed, not a full row of cells per change. Used while the
// frames are made (TerminalEmulator::ReplayFrames), before anyone else
// reads them; a frozen row reads as it did and is made plain again before
// its screen is written.
class FrameRowStore {
 public:
  FrameRowStore();
  ~FrameRowStore();
  FrameRowStore(const FrameRowStore&) = delete;
  FrameRowStore& operator=(const FrameRowStore&) = delete;

  // Takes the next frame, a copy of what `live` shows now; the rows of
  // every frame taken so far that `live` no longer shows are frozen (once
  // each, shared by the frames that hold them). The frames must outlive
  // the store.
  void Add(ScreenBuffer& frame, const ScreenBuffer& live);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace scrivette
