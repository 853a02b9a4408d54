// The rows that scrolled off the top of the primary screen, kept compactly:
// each row is one record of bytes in a chunked arena holding its cells' text
// back to back and its styles and links as runs of small table indices. A
// blank row is one byte; a line of plain text in the default style costs its
// length plus a byte or two. The history of a long run is then about the
// size of its output, whatever the screen's width.
//
// Records are read back by walking from a sparse index, so reading rows in
// order (as a renderer does) decodes each row once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "terminal/cell.h"
#include "terminal/packed_style.h"

namespace scrivette {

// The runs of style and link of a row's cells from its first column on,
// kept while the row is written left to right (as output is, line after
// line). When the row scrolls off and its runs cover every cell it holds,
// its record takes them as they are instead of comparing cell after cell.
// A write anywhere else cuts the runs back to the column written.
class RowDraft {
 public:
  struct Run {
    uint32_t length;
    const CellStyle* style;
    const std::string* link;
  };

  // The cells covered: columns 0 to cells() - 1.
  uint32_t cells() const { return cells_; }
  // True only when every covered cell holds one byte of text and no flags
  // (false says nothing).
  bool one_byte() const { return one_byte_; }
  // While one_byte(): the covered cells' bytes, cells() of them. Kept as
  // they are written, so that a row scrolling off copies its text in one
  // piece instead of gathering it from its cells.
  const char* text() const { return text_.data(); }
  const std::vector<Run>& runs() const { return runs_; }

  void Clear() {
    cells_ = 0;
    one_byte_ = true;
    runs_.clear();
  }
  // Forgets the cells from `column` on.
  void Truncate(uint32_t column) {
    if (column < cells_) TruncateSlow(column);
  }
  // `n` more cells in `style` and `link`: one byte each without flags, the
  // bytes `text`, or (text null) anything.
  [[gnu::always_inline]] void Extend(uint32_t n, const CellStyle* style, const std::string* link,
                                     const char* text) {
    if (text == nullptr) {
      one_byte_ = false;
    } else if (one_byte_) {
      CopyText(TextRoom(n), text, n);
    }
    AddCells(n, style, link);
  }
  // `n` more blanks in `style`, without link.
  void ExtendBlanks(uint32_t n, const CellStyle* style) {
    if (one_byte_) std::memset(TextRoom(n), ' ', n);
    AddCells(n, style, nullptr);
  }
  // A mark was joined to the cell at `column`; with `widened` that cell
  // became wide and the next one its continuation, in its style and link.
  void Joined(uint32_t column, bool widened) {
    if (column >= cells_) return;
    one_byte_ = false;
    if (widened) {
      Truncate(column + 1);
      if (cells_ == column + 1) Extend(1, runs_.back().style, runs_.back().link, nullptr);
    }
  }

 private:
  void AddCells(uint32_t n, const CellStyle* style, const std::string* link) {
    cells_ += n;
    if (!runs_.empty() && runs_.back().style == style && runs_.back().link == link) {
      runs_.back().length += n;
    } else if (runs_.size() != runs_.capacity()) [[likely]] {
      // A run in room the row's earlier lines left, which a coloured log
      // takes at nearly every change of colour: stored without a call.
      runs_.push_back(Run{n, style, link});
    } else {
      AddRun(n, style, link);
    }
  }
  // A few fixed-size moves for up to sixteen bytes, the usual run between
  // two changes of colour, instead of a call.
  static void CopyText(char* out, const char* in, size_t n) {
    if (n > 16) {
      std::memcpy(out, in, n);
    } else if (n >= 8) {
      uint64_t head, tail;
      std::memcpy(&head, in, 8);
      std::memcpy(&tail, in + n - 8, 8);
      std::memcpy(out, &head, 8);
      std::memcpy(out + n - 8, &tail, 8);
    } else if (n >= 4) {
      uint32_t head, tail;
      std::memcpy(&head, in, 4);
      std::memcpy(&tail, in + n - 4, 4);
      std::memcpy(out, &head, 4);
      std::memcpy(out + n - 4, &tail, 4);
    } else if (n != 0) {
      const char first = in[0], middle = in[n / 2], last = in[n - 1];
      out[0] = first;
      out[n / 2] = middle;
      out[n - 1] = last;
    }
  }
  // Where the text of `n` more cells goes.
  char* TextRoom(uint32_t n) {
    if (cells_ + n > text_.size()) [[unlikely]] GrowText(cells_ + n);
    return text_.data() + cells_;
  }
  void GrowText(size_t size);
  void TruncateSlow(uint32_t column);
  // Out of line: the runs' room grows only while the first rows are written.
  // Its parts apart, in registers: no run is built in memory to be copied.
  void AddRun(uint32_t n, const CellStyle* style, const std::string* link);

  uint32_t cells_ = 0;
  bool one_byte_ = true;
  std::vector<Run> runs_;
  // Never shrinks: a row is written again and again to about its width.
  std::vector<char> text_;
};

class Scrollback {
 public:
  Scrollback();
  Scrollback(const Scrollback&) = delete;
  Scrollback& operator=(const Scrollback&) = delete;

  size_t size() const { return rows_; }
  // Bytes held by the records, the index and the tables (not the links
  // the tables keep alive, nor the styles made for reading).
  size_t MemoryBytes() const;

  // Appends a row of `width` cells: its first `used` cells, then blanks in
  // `fill` (trailing blanks in the default style are not kept). The row's
  // owners keep the styles and links its cells point to alive; the
  // scrollback keeps each style's colours and flags, and takes shared
  // ownership of the links (a style or link made outside a shared pointer
  // is copied).
  void Append(const ScreenCell* cells, uint32_t used, uint32_t width, const CellStyle* fill,
              const CellStyle* default_style,
              const std::vector<std::shared_ptr<const std::string>>& link_owners);
  // The same for a row whose draft covers its `used` cells: the same
  // record, with the runs taken from the draft. Without `long_texts` no
  // cell holds a text too long to keep in place.
  void Append(const ScreenCell* cells, uint32_t used, uint32_t width, const CellStyle* fill,
              const CellStyle* default_style, const RowDraft& draft, bool long_texts,
              const std::vector<std::shared_ptr<const std::string>>& link_owners);
  // Appends `count` blank rows.
  void AppendBlank(size_t count);

  // Decodes row `row` (0 the oldest, below size()) into `out`, which must
  // hold at least the row's cell count (at most the width it was written
  // with); returns that count. Cells past it are blanks in the default
  // style. The styles the cells point to, but for the default, are put in
  // `owners` (emptied first), which keeps them alive: a style is made
  // again from its colours and flags when none made for an earlier read is
  // at hand, equal to the one written.
  uint32_t Read(size_t row, ScreenCell* out, const CellStyle* default_style,
                std::vector<std::shared_ptr<const CellStyle>>& owners) const;
  // The cell count of row `row` without decoding its cells.
  uint32_t CellCount(size_t row) const;

  void Clear();

 private:
  // A record's place: chunk number and byte offset.
  struct Position {
    uint32_t chunk = 0;
    uint32_t offset = 0;
  };
  // Rows between two index entries.
  static constexpr size_t kIndexStride = 64;
  static constexpr size_t kChunkBytes = size_t{256} << 10;

  // A writable span of at least `bytes` in the current chunk (a new chunk
  // when it has less room).
  char* Reserve(size_t bytes);
  // Reserve past the current chunk's room.
  void NewChunk(size_t bytes);
  // Only moves the write position: the current chunk's use is written down
  // when the next chunk starts or a row is looked for (SyncChunkUsed).
  void Commit(char* end) { write_ = end; }
  void SyncChunkUsed() const;
  void NoteRowStart();
  // Rows with runs of styles or links, `total` cells of which the first
  // `used` are given and the rest blanks in `fill`: one byte per cell
  // (false when a cell holds more), or anything. The first `plain` cells
  // are known to be one byte each in the default style without a link,
  // their bytes in `plain_text`.
  bool AppendRuns(const ScreenCell* cells, uint32_t used, uint32_t total, const CellStyle* fill,
                  const CellStyle* default_style,
                  const std::vector<std::shared_ptr<const std::string>>& link_owners,
                  uint32_t plain = 0, const char* plain_text = nullptr);
  void AppendGeneral(const ScreenCell* cells, uint32_t used, uint32_t total,
                     const CellStyle* fill, const CellStyle* default_style,
                     const std::vector<std::shared_ptr<const std::string>>& link_owners);
  // The bytes of the first cells of `cells` that hold one byte each and
  // no flags, written to `out`; returns their count.
  static uint32_t GatherBytes(const ScreenCell* cells, uint32_t n, char* out);
  // One cell's size and flags, then its text, at `at` in the cell scratch
  // of `room` bytes (grown for a long text); returns the end. Writes up to
  // 16 bytes for an in-place text.
  size_t PutCellData(size_t at, size_t& room, const ScreenCell& cell);
  // A cell whose text is in place as a general record keeps it: its size
  // << 2 | flags (at most 14 << 2 | 3: one byte), then its text; returns
  // the end. Writes sixteen bytes, which the next cell's overwrite past the
  // text.
  static char* PutInlineCell(char* out, const ScreenCell& cell);
  // The same for a cell that another follows in memory: its flags and text
  // are loaded where they lie, the last byte read being the next cell's,
  // and need no move over the size.
  static char* PutInlineCellBeforeNext(char* out, const ScreenCell& cell);
  void WriteRecord(uint32_t header, uint32_t run_count, std::string_view runs,
                   std::string_view cell_data);
  char* PutRun(char* out, uint32_t length, const CellStyle* style, const std::string* link,
               const CellStyle* default_style,
               const std::vector<std::shared_ptr<const std::string>>& link_owners);
  uint32_t StyleIndex(const CellStyle* style, const CellStyle* default_style);
  struct Recent;
  // StyleIndex past its set of recent styles (`set` its first slot), which
  // it puts first in the set.
  uint32_t StyleIndexSlow(const CellStyle* style, Recent& set);
  uint32_t LinkIndex(const std::string* link,
                     const std::vector<std::shared_ptr<const std::string>>& owners);
  // The style of index `index` (not 0) for reading.
  const std::shared_ptr<const CellStyle>& MadeStyle(uint32_t index) const;
  // The position of row `row`, walking from the index or from the last row
  // read.
  Position Locate(size_t row) const;
  // The position after the record at `p`.
  Position Skip(Position p) const;
  const unsigned char* At(Position p) const {
    return reinterpret_cast<const unsigned char*>(chunks_[p.chunk].get()) + p.offset;
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  // The bytes of each chunk its records take; the current chunk's only as
  // of the last SyncChunkUsed.
  mutable std::vector<uint32_t> chunk_used_;
  std::vector<uint32_t> chunk_size_;
  // The current chunk, and where its next record goes.
  char* chunk_begin_ = nullptr;
  char* chunk_end_ = nullptr;
  char* write_ = nullptr;
  size_t rows_ = 0;
  std::vector<Position> index_;

  // Index 0 is the default style and no link. Style index i + 1 is
  // styles_[i], kept by value: a log of a million distinct colours keeps
  // sixteen bytes and a few for each, not a shared style object. The link
  // table keeps every link it indexes alive, so an address never comes
  // back as another one.
  KeyIndex<PackedStyle, PackedStyleHash> styles_;
  ColourTable colours_;
  std::vector<std::shared_ptr<const std::string>> links_;
  std::unordered_map<const void*, uint32_t> link_index_;
  // The last few style pointers looked up and their indices; each slot
  // keeps its style alive (recent_owners_), so that its address does not
  // come back as another style's.
  struct Recent {
    const void* key = nullptr;
    uint32_t index = 0;
  };
  // Sets of two, the newer first, found by the style's address: enough
  // for a log coloured from the 256-colour palette, whose styles often
  // fell on one slot while each set was a single slot.
  static constexpr size_t kRecentSets = 512;
  static constexpr size_t kRecentStyles = 2 * kRecentSets;
  std::array<Recent, kRecentStyles> recent_styles_{};
  std::array<std::shared_ptr<const CellStyle>, kRecentStyles> recent_owners_;
  // Styles made for reading, by index modulo their count: rows read again
  // and again (a renderer's passes, a palette's few styles) find theirs
  // here, and never more than this many are kept. Made on the first read.
  struct Made {
    uint32_t index = 0;
    std::shared_ptr<const CellStyle> style;
  };
  static constexpr size_t kMadeStyles = 1024;
  mutable std::vector<Made> made_;

  // The runs and the cells of the row being appended.
  std::string runs_scratch_;
  std::string cells_scratch_;

  // The row read last and where the next one starts.
  mutable size_t last_read_ = SIZE_MAX;
  mutable Position next_after_last_;
};

}  // namespace scrivette
