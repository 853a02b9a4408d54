#include "terminal/scrollback.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/varint.h"

namespace scrivette {
namespace {

// A record starts with the header (cells << 2 | kind) as a LEB128 number.
//   kPlain:   every cell one byte of text without flags, in the default
//             style and without link; the text bytes follow.
//   kRuns:    every cell one byte of text without flags; a 4-byte body
//             length, then the runs (count, then length << 1 | whether it
//             has a link, style index and, if it has one, link index
//             each), then the count of cells up to the last one that is
//             not a blank, and their text bytes.
//   kGeneral: a 4-byte body length, the runs, then each cell as its text
//             length << 2 | flags followed by its text.
constexpr unsigned kPlain = 0;
constexpr unsigned kRuns = 1;
constexpr unsigned kGeneral = 2;
constexpr size_t kMaxVarint = varint::kMaxBytes<uint32_t>;

inline char* PutVarint(char* out, uint32_t v) { return varint::Put(out, v); }
inline uint32_t GetVarint(const unsigned char*& in) { return varint::Get<uint32_t>(in); }
constexpr size_t VarintSize(uint32_t v) { return varint::Size(v); }

inline void PutLe32(char* out, uint32_t v) { std::memcpy(out, &v, 4); }
inline uint32_t GetLe32(const unsigned char* in) {
  uint32_t v;
  std::memcpy(&v, in, 4);
  return v;
}

}  // namespace

Scrollback::Scrollback() { Clear(); }

void Scrollback::Clear() {
  chunks_.clear();
  chunk_used_.clear();
  chunk_size_.clear();
  chunk_begin_ = nullptr;
  chunk_end_ = nullptr;
  write_ = nullptr;
  rows_ = 0;
  index_.clear();
  styles_.Clear();
  colours_.Clear();
  links_.assign(1, nullptr);
  link_index_.clear();
  recent_styles_.fill(Recent{});
  recent_owners_.fill(nullptr);
  made_.clear();
  last_read_ = SIZE_MAX;
}

size_t Scrollback::MemoryBytes() const {
  size_t bytes = 0;
  for (uint32_t size : chunk_size_) bytes += size;
  bytes += index_.capacity() * sizeof(Position);
  bytes += styles_.MemoryBytes() + colours_.MemoryBytes();
  bytes += links_.capacity() * sizeof(std::shared_ptr<const void>) + link_index_.size() * 32;
  return bytes;
}

inline char* Scrollback::Reserve(size_t bytes) {
  if (static_cast<size_t>(chunk_end_ - write_) < bytes) [[unlikely]] NewChunk(bytes);
  return write_;
}

void Scrollback::NewChunk(size_t bytes) {
  const size_t size = std::max(kChunkBytes, bytes);
  if (!chunks_.empty()) {
    // A chunk nothing was written to yet is replaced, not left empty.
    if (write_ == chunk_begin_) {
      chunks_.pop_back();
      chunk_used_.pop_back();
      chunk_size_.pop_back();
    } else {
      SyncChunkUsed();
    }
  }
  chunks_.emplace_back(new char[size]);
  chunk_used_.push_back(0);
  chunk_size_.push_back(static_cast<uint32_t>(size));
  chunk_begin_ = chunks_.back().get();
  chunk_end_ = chunk_begin_ + size;
  write_ = chunk_begin_;
}

void Scrollback::SyncChunkUsed() const {
  if (!chunk_used_.empty()) chunk_used_.back() = static_cast<uint32_t>(write_ - chunk_begin_);
}

inline void Scrollback::NoteRowStart() {
  if (rows_ % kIndexStride == 0) [[unlikely]] {
    index_.push_back(Position{static_cast<uint32_t>(chunks_.size() - 1),
                              static_cast<uint32_t>(write_ - chunk_begin_)});
  }
}

void Scrollback::AppendBlank(size_t count) {
  while (count > 0) {
    if (write_ == chunk_end_) NewChunk(1);
    // As many rows as the chunk has room for in one piece, each of them a
    // byte (header 0: no cells, plain), the first of every block of rows
    // noted in the index.
    const size_t n = std::min(count, static_cast<size_t>(chunk_end_ - write_));
    const auto chunk = static_cast<uint32_t>(chunks_.size() - 1);
    const auto offset = static_cast<uint32_t>(write_ - chunk_begin_);
    for (size_t k = (kIndexStride - rows_ % kIndexStride) % kIndexStride; k < n; k += kIndexStride) {
      index_.push_back(Position{chunk, offset + static_cast<uint32_t>(k)});
    }
    std::memset(write_, 0, n);
    write_ += n;
    rows_ += n;
    count -= n;
  }
}

// The commonest answers inline: the default style, and the style asked
// for last in its slot.
inline uint32_t Scrollback::StyleIndex(const CellStyle* style, const CellStyle* default_style) {
  if (style == default_style || style == nullptr) return 0;
  const uint64_t hash = reinterpret_cast<uintptr_t>(style) * 0x9E3779B97F4A7C15ULL;
  Recent* const set = &recent_styles_[(hash >> 32) % kRecentSets * 2];
  if (set[0].key == style) return set[0].index;
  if (set[1].key == style) return set[1].index;
  return StyleIndexSlow(style, set[0]);
}

const std::shared_ptr<const CellStyle>& Scrollback::MadeStyle(uint32_t index) const {
  if (made_.empty()) made_.resize(kMadeStyles);
  Made& made = made_[index % kMadeStyles];
  if (made.index != index || made.style == nullptr) {
    made.style = CellStyle::Create(styles_[index - 1].ToTextStyle(colours_));
    made.index = index;
  }
  return made.style;
}

uint32_t Scrollback::StyleIndexSlow(const CellStyle* style, Recent& set) {
  const uint32_t index = styles_.Insert(PackedStyle::Of(*style, colours_)) + 1;
  // A style made outside a shared pointer is not remembered by address:
  // the address may come back as another style.
  std::shared_ptr<const CellStyle> owner = style->weak_from_this().lock();
  if (owner) {
    const auto first = static_cast<size_t>(&set - recent_styles_.data());
    recent_styles_[first + 1] = set;
    recent_owners_[first + 1] = std::move(recent_owners_[first]);
    set = Recent{style, index};
    recent_owners_[first] = std::move(owner);
  }
  return index;
}

uint32_t Scrollback::LinkIndex(const std::string* link,
                               const std::vector<std::shared_ptr<const std::string>>& owners) {
  if (link == nullptr) return 0;
  if (auto it = link_index_.find(link); it != link_index_.end()) return it->second;
  std::shared_ptr<const std::string> owner;
  for (const auto& o : owners) {
    if (o.get() == link) owner = o;
  }
  if (!owner) {
    links_.push_back(std::make_shared<const std::string>(*link));
    return static_cast<uint32_t>(links_.size() - 1);
  }
  const auto index = static_cast<uint32_t>(links_.size());
  links_.push_back(std::move(owner));
  link_index_.emplace(link, index);
  return index;
}

[[gnu::always_inline]] inline char* Scrollback::PutInlineCell(char* out, const ScreenCell& cell) {
  const uint8_t size = cell.size_;
#if defined(__SSE2__)
  // Size, flags and text as they lie in the cell, moved one byte down over
  // the size, which comes back in front of the flags.
  const __m128i head = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
      reinterpret_cast<const char*>(&cell) + offsetof(ScreenCell, size_)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(_mm_srli_si128(head, 1), _mm_cvtsi32_si128(size << 2)));
#else
  out[0] = static_cast<char>(size << 2 | cell.flags_);
  std::memcpy(out + 1, cell.text_, ScreenCell::kInlineBytes);
#endif
  return out + 1 + size;
}

[[gnu::always_inline]] inline char* Scrollback::PutInlineCellBeforeNext(char* out,
                                                                     const ScreenCell& cell) {
#if defined(__SSE2__)
  const uint8_t size = cell.size_;
  const __m128i tail = _mm_loadu_si128(reinterpret_cast<const __m128i*>(
      reinterpret_cast<const char*>(&cell) + offsetof(ScreenCell, flags_)));
  // The size is shifted once moved to a vector register: the register it
  // was loaded to keeps it for the step past the text, without a copy.
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_or_si128(tail, _mm_slli_epi32(_mm_cvtsi32_si128(size), 2)));
  return out + 1 + size;
#else
  return PutInlineCell(out, cell);
#endif
}

inline size_t Scrollback::PutCellData(size_t at, size_t& room, const ScreenCell& cell) {
  if (cell.IsLong()) [[unlikely]] {
    const uint8_t flags = cell.flags_;
    const std::string_view cell_text = cell.Text();
    room += cell_text.size();
    cells_scratch_.resize(room);
    char* const data = cells_scratch_.data();
    char* p = PutVarint(data + at, static_cast<uint32_t>(cell_text.size()) << 2 | flags);
    std::memcpy(p, cell_text.data(), cell_text.size());
    return static_cast<size_t>(p - data) + cell_text.size();
  }
  // Sixteen bytes are written; the room for each cell covers them, and the
  // next cell's bytes overwrite what is past this one's text.
  char* const data = cells_scratch_.data();
  return static_cast<size_t>(PutInlineCell(data + at, cell) - data);
}

void Scrollback::Append(const ScreenCell* cells, uint32_t used, uint32_t width,
                        const CellStyle* fill, const CellStyle* default_style,
                        const std::vector<std::shared_ptr<const std::string>>& link_owners) {
  if (fill != default_style) {
    // Blanks in another style up to the row's end: a run of their own.
    if (!AppendRuns(cells, used, width, fill, default_style, link_owners)) {
      AppendGeneral(cells, used, width, fill, default_style, link_owners);
    }
    ++rows_;
    return;
  }
  while (used > 0 && cells[used - 1].IsBlankIn(default_style)) --used;
  if (used == 0) {
    AppendBlank(1);
    return;
  }
  // The common line, one plain byte per cell in the default style, is
  // written while it is checked.
  char* const out = Reserve(kMaxVarint + used);
  const uint32_t header = used << 2 | kPlain;
  char* const text = out + VarintSize(header);
  uint32_t c = 0;
#if defined(__SSE2__)
  // Two cells per step: both style and link pairs compared with the
  // default's at once, both sizes and flags in one test. A step that finds
  // anything else leaves it to the loop below.
  static_assert(offsetof(ScreenCell, style_) == 0 && offsetof(ScreenCell, link_) == 8);
  const __m128i plain_owners =
      _mm_set_epi64x(0, static_cast<int64_t>(reinterpret_cast<intptr_t>(default_style)));
  // Pointers, not indices: no index is widened and scaled per cell.
  const ScreenCell* pair = cells;
  const ScreenCell* const pairs_end = cells + (used & ~1u);
  char* pair_text = text;
  for (; pair != pairs_end; pair += 2, pair_text += 2) {
    const __m128i owners = _mm_and_si128(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pair)), plain_owners),
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(pair + 1)), plain_owners));
    uint32_t heads[2];
    std::memcpy(&heads[0], reinterpret_cast<const char*>(pair) + offsetof(ScreenCell, size_), 4);
    std::memcpy(&heads[1], reinterpret_cast<const char*>(pair + 1) + offsetof(ScreenCell, size_), 4);
    if ((_mm_movemask_epi8(owners) != 0xFFFF) |
        ((((heads[0] ^ 1) | (heads[1] ^ 1)) & 0xFFFF) != 0)) {
      break;
    }
    pair_text[0] = static_cast<char>(heads[0] >> 16);
    pair_text[1] = static_cast<char>(heads[1] >> 16);
  }
  c = static_cast<uint32_t>(pair - cells);
#endif
  for (; c < used; ++c) {
    // Loaded before the store, which may alias them.
    const ScreenCell& cell = cells[c];
    const uint32_t head = cell.HeadWord();
    const bool plain = ((head & 0xFFFF) == 1) & (cell.style_ == default_style) &
                       (cell.link_ == nullptr);
    if (!plain) break;
    text[c] = static_cast<char>(head >> 16);
  }
  if (c == used) {
    NoteRowStart();
    PutVarint(out, header);
    Commit(text + used);
    ++rows_;
    return;
  }
  // A cell of more than one byte: AppendRuns would stop there too.
  if ((cells[c].HeadWord() & 0xFFFF) != 1) {
    AppendGeneral(cells, used, used, fill, default_style, link_owners);
    ++rows_;
    return;
  }
  // The plain cells checked so far open the first run as they are.
  if (!AppendRuns(cells, used, used, fill, default_style, link_owners, c, text)) {
    AppendGeneral(cells, used, used, fill, default_style, link_owners);
  }
  ++rows_;
}

inline char* Scrollback::PutRun(char* out, uint32_t length, const CellStyle* style,
                                const std::string* link, const CellStyle* default_style,
                                const std::vector<std::shared_ptr<const std::string>>& link_owners) {
  // Links are rare: a run without one spends no number on it.
  if (link == nullptr) {
    out = PutVarint(out, length << 1);
    return PutVarint(out, StyleIndex(style, default_style));
  }
  out = PutVarint(out, length << 1 | 1);
  out = PutVarint(out, StyleIndex(style, default_style));
  return PutVarint(out, LinkIndex(link, link_owners));
}

// Both kinds of record are gathered in scratch space in one pass over the
// cells, then written in one piece: header, body length, run count, runs,
// then what the kind keeps of the cells.
void Scrollback::WriteRecord(uint32_t header, uint32_t run_count, std::string_view runs,
                             std::string_view cell_data) {
  char count[kMaxVarint];
  const size_t count_size = static_cast<size_t>(PutVarint(count, run_count) - count);
  const size_t body_size = count_size + runs.size() + cell_data.size();
  char* out = Reserve(VarintSize(header) + 4 + body_size);
  NoteRowStart();
  out = PutVarint(out, header);
  PutLe32(out, static_cast<uint32_t>(body_size));
  out += 4;
  std::memcpy(out, count, count_size);
  out += count_size;
  std::memcpy(out, runs.data(), runs.size());
  out += runs.size();
  std::memcpy(out, cell_data.data(), cell_data.size());
  Commit(out + cell_data.size());
}

bool Scrollback::AppendRuns(const ScreenCell* cells, uint32_t used, uint32_t total,
                            const CellStyle* fill, const CellStyle* default_style,
                            const std::vector<std::shared_ptr<const std::string>>& link_owners,
                            uint32_t plain, const char* plain_text) {
  // At most a run per cell and one for the fill; the count of cells with
  // text and the text.
  const size_t runs_room = (size_t{used} + 1) * 3 * kMaxVarint;
  if (runs_scratch_.size() < runs_room) runs_scratch_.resize(runs_room);
  if (cells_scratch_.size() < kMaxVarint + used) cells_scratch_.resize(kMaxVarint + used);
  char* out = runs_scratch_.data();
  char* const text = cells_scratch_.data() + kMaxVarint;
  uint32_t run_count = 0;
  uint32_t run_start = 0;
  const CellStyle* run_style = used > 0 ? cells[0].style_ : nullptr;
  const std::string* run_link = used > 0 ? cells[0].link_ : nullptr;
  // A cell's style and link side by side, compared with the run's (kept
  // in a register) at once. A pointer, not an index: no index is widened
  // and scaled per cell.
  static_assert(offsetof(ScreenCell, style_) == 0 && offsetof(ScreenCell, link_) == 8);
#if defined(__SSE2__)
  __m128i run_owners = used > 0 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells))
                                : _mm_setzero_si128();
#endif
  if (plain > 0) std::memcpy(text, plain_text, plain);
  char* cell_text = text + plain;
  const ScreenCell* at_cell = cells + plain;
  const ScreenCell* const cells_end = cells + used;
  // A pair starts before it: compared as pointers, not counted as cells
  // (a division by the cell's size).
  const ScreenCell* const last_cell = used > 0 ? cells_end - 1 : cells;
  while (at_cell != cells_end) {
#if defined(__SSE2__)
    // Two cells per step while both go on with the run and hold one byte:
    // both style and link pairs compared with the run's at once, both sizes
    // and flags in one test. A pair that does not leaves its first cell to
    // the step below.
    for (; at_cell < last_cell; at_cell += 2, cell_text += 2) {
      const __m128i same = _mm_and_si128(
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at_cell)), run_owners),
          _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at_cell + 1)),
                         run_owners));
      uint32_t heads[2];
      std::memcpy(&heads[0], reinterpret_cast<const char*>(at_cell) + offsetof(ScreenCell, size_),
                  4);
      std::memcpy(&heads[1],
                  reinterpret_cast<const char*>(at_cell + 1) + offsetof(ScreenCell, size_), 4);
      if ((_mm_movemask_epi8(same) != 0xFFFF) |
          ((((heads[0] ^ 1) | (heads[1] ^ 1)) & 0xFFFF) != 0)) {
        break;
      }
      cell_text[0] = static_cast<char>(heads[0] >> 16);
      cell_text[1] = static_cast<char>(heads[1] >> 16);
    }
    if (at_cell == cells_end) break;
#endif
    // Loaded before the stores, which may alias them.
    const ScreenCell& cell = *at_cell;
    const uint32_t head = cell.HeadWord();
    if ((head & 0xFFFF) != 1) return false;
#if defined(__SSE2__)
    const __m128i owners = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&cell));
    const bool same_run = _mm_movemask_epi8(_mm_cmpeq_epi8(owners, run_owners)) == 0xFFFF;
#else
    const bool same_run = cell.style_ == run_style && cell.link_ == run_link;
#endif
    if (!same_run) {
      const auto c = static_cast<uint32_t>(at_cell - cells);
      out = PutRun(out, c - run_start, run_style, run_link, default_style,
                   link_owners);
      ++run_count;
      run_start = c;
      run_style = cell.style_;
      run_link = cell.link_;
#if defined(__SSE2__)
      // Loaded again rather than kept across the call.
      run_owners = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&cell));
#endif
    }
    *cell_text = static_cast<char>(head >> 16);
    ++at_cell;
    ++cell_text;
  }
  uint32_t text_cells = used;
  while (text_cells > 0 && text[text_cells - 1] == ' ') --text_cells;
  if (used > 0) {
    out = PutRun(out, used - run_start, run_style, run_link, default_style,
                 link_owners);
    ++run_count;
  }
  if (total > used) {
    out = PutRun(out, total - used, fill, nullptr, default_style, link_owners);
    ++run_count;
  }
  // Blanks after the last text (an erase in a colour, say) are not stored.
  char count[kMaxVarint];
  const size_t count_size = static_cast<size_t>(PutVarint(count, text_cells) - count);
  char* const cell_data = text - count_size;
  std::memcpy(cell_data, count, count_size);
  WriteRecord(total << 2 | kRuns, run_count,
              std::string_view(runs_scratch_.data(), static_cast<size_t>(out - runs_scratch_.data())),
              std::string_view(cell_data, count_size + text_cells));
  return true;
}

void Scrollback::AppendGeneral(const ScreenCell* cells, uint32_t used, uint32_t total,
                               const CellStyle* fill, const CellStyle* default_style,
                               const std::vector<std::shared_ptr<const std::string>>& link_owners) {
  const size_t runs_room = (size_t{total} + 1) * 3 * kMaxVarint;
  if (runs_scratch_.size() < runs_room) runs_scratch_.resize(runs_room);
  // Each cell's size and flags, then its text; an in-place text is copied
  // whole (ScreenCell::kInlineBytes) and the bytes past its size written
  // over by the next cell.
  constexpr size_t kCellRoom = kMaxVarint + ScreenCell::kInlineBytes;
  size_t room = size_t{total} * kCellRoom;
  if (cells_scratch_.size() < room) cells_scratch_.resize(room);
  char* out = runs_scratch_.data();
  size_t at = 0;
  uint32_t run_count = 0;
  uint32_t run_start = 0;
  const CellStyle* run_style = used > 0 ? cells[0].style_ : nullptr;
  const std::string* run_link = used > 0 ? cells[0].link_ : nullptr;
#if defined(__SSE2__)
  static_assert(offsetof(ScreenCell, style_) == 0 && offsetof(ScreenCell, link_) == 8 &&
                offsetof(ScreenCell, size_) == 16 && offsetof(ScreenCell, flags_) == 17 &&
                offsetof(ScreenCell, text_) == 18);
  // The run's style and link as one value, compared with each cell's at once.
  __m128i run_owners = used > 0 ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells))
                                : _mm_setzero_si128();
#endif
  // A pointer, not an index: no index is widened and scaled per cell.
  for (const ScreenCell* at_cell = cells; at_cell != cells + used; ++at_cell) {
    // Loaded before the stores, which may alias them.
    const ScreenCell& cell = *at_cell;
#if defined(__SSE2__)
    const __m128i owners = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&cell));
    const bool same_run = _mm_movemask_epi8(_mm_cmpeq_epi8(owners, run_owners)) == 0xFFFF;
#else
    const bool same_run = cell.style_ == run_style && cell.link_ == run_link;
#endif
    if (!same_run) {
      const auto c = static_cast<uint32_t>(at_cell - cells);
      out = PutRun(out, c - run_start, run_style, run_link, default_style,
                   link_owners);
      ++run_count;
      run_start = c;
      run_style = cell.style_;
      run_link = cell.link_;
#if defined(__SSE2__)
      // Loaded again rather than kept across the call.
      run_owners = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&cell));
#endif
    }
    at = PutCellData(at, room, cell);
  }
  if (used > 0) {
    out = PutRun(out, used - run_start, run_style, run_link, default_style,
                 link_owners);
    ++run_count;
  }
  if (total > used) {
    out = PutRun(out, total - used, fill, nullptr, default_style, link_owners);
    ++run_count;
    for (uint32_t c = used; c < total; ++c) {
      cells_scratch_[at++] = static_cast<char>(1 << 2);
      cells_scratch_[at++] = ' ';
    }
  }
  WriteRecord(total << 2 | kGeneral, run_count,
              std::string_view(runs_scratch_.data(), static_cast<size_t>(out - runs_scratch_.data())),
              std::string_view(cells_scratch_.data(), at));
}

void RowDraft::AddRun(uint32_t n, const CellStyle* style, const std::string* link) {
  runs_.push_back(Run{n, style, link});
}

void RowDraft::GrowText(size_t size) { text_.resize(std::max(size, 2 * text_.size())); }

void RowDraft::TruncateSlow(uint32_t column) {
  if (column == 0) {
    // A row scrolled off or cleared: the commonest cut of all.
    Clear();
    return;
  }
  uint32_t cells = cells_;
  while (!runs_.empty() && cells - runs_.back().length >= column) {
    cells -= runs_.back().length;
    runs_.pop_back();
  }
  if (!runs_.empty()) runs_.back().length -= cells - column;
  cells_ = column;
}

void Scrollback::Append(const ScreenCell* cells, uint32_t used, uint32_t width,
                        const CellStyle* fill, const CellStyle* default_style,
                        const RowDraft& draft, bool long_texts,
                        const std::vector<std::shared_ptr<const std::string>>& link_owners) {
  // The record the cells give (Append above), with the runs known.
  const std::vector<RowDraft::Run>& runs = draft.runs();
  uint32_t total = width;
  // Whether a cell was found to hold more than one byte.
  bool wider_cell = false;
  if (fill == default_style) {
    // Trailing blanks in the default style are not kept; runs are as long
    // as they can be, so only the last one can hold them.
    if (!runs.empty() && runs.back().style == default_style && runs.back().link == nullptr) {
      const uint32_t first = used - runs.back().length;
      while (used > first && cells[used - 1].IsPlainByte(' ')) --used;
    }
    if (used == 0) {
      AppendBlank(1);
      return;
    }
    total = used;
    if (runs.front().length >= used && runs.front().style == default_style &&
        runs.front().link == nullptr) {
      // One run in the default style: a plain record, when every cell
      // holds one byte. A first cell of more (most lines of text not in
      // ASCII) rules it out at once.
      wider_cell = !draft.one_byte() && (cells[0].HeadWord() & 0xFFFF) != 1;
      if (!wider_cell) {
        char* const out = Reserve(kMaxVarint + used);
        char* const text = out + VarintSize(used << 2 | kPlain);
        if (draft.one_byte()) std::memcpy(text, draft.text(), used);
        if (draft.one_byte() || GatherBytes(cells, used, text) == used) {
          NoteRowStart();
          PutVarint(out, used << 2 | kPlain);
          Commit(text + used);
          ++rows_;
          return;
        }
        wider_cell = true;
      }
    }
  }
  // The record is written straight into the chunk, its size bounded
  // first: header, body length, run count, each run's two or three
  // numbers, then what the record's kind keeps of the cells. One-byte
  // cells keep the count of those up to the last that is not a blank, and
  // their text; others each their size and flags, then their text (sixteen
  // bytes written for each, see PutCellData, and two for each blank of the
  // fill).
  // The runs cover the draft's cells: all but the last if its blanks were
  // all left out.
  size_t kept_runs = runs.size();
  if (used < draft.cells() && used == draft.cells() - runs.back().length) --kept_runs;
  const auto run_count = static_cast<uint32_t>(kept_runs + (total > used ? 1 : 0));
  const size_t kept_room =
      std::max(kMaxVarint + used, size_t{used} * (1 + ScreenCell::kInlineBytes) + 16 +
                                      size_t{total - used} * 2);
  char* const record =
      Reserve(kMaxVarint + 4 + kMaxVarint + size_t{run_count} * 3 * kMaxVarint + kept_room);
  // The same length with either kind: the kind is in the low bits.
  char* const body = PutVarint(record, total << 2 | kRuns) + 4;
  char* out = PutVarint(body, run_count);
  if (kept_runs != 0) {
    // Only the last can have lost blanks: it takes the cells the others
    // leave.
    const RowDraft::Run* run = runs.data();
    const RowDraft::Run* const last = run + kept_runs - 1;
    uint32_t start = 0;
    for (; run != last; ++run) {
      out = PutRun(out, run->length, run->style, run->link, default_style, link_owners);
      start += run->length;
    }
    out = PutRun(out, used - start, last->style, last->link, default_style, link_owners);
  }
  if (total > used) {
    out = PutRun(out, total - used, fill, nullptr, default_style, link_owners);
  }
  char* const kept = out;
  // Cells the draft does not know to be one byte each are looked at: a row
  // of them all the same takes the one-byte kind.
  char* const gathered = kept + kMaxVarint;
  const bool one_byte =
      draft.one_byte() || (!wider_cell && GatherBytes(cells, used, gathered) == used);
  if (one_byte) {
    // Blanks after the last text are not stored.
    uint32_t text_cells = used;
    while (text_cells > 0 && cells[text_cells - 1].text_[0] == ' ') --text_cells;
    out = PutVarint(kept, text_cells);
    // A draft of no cells may have no text at all to copy from.
    if (text_cells != 0) {
      if (draft.one_byte()) {
        std::memcpy(out, draft.text(), text_cells);
      } else {
        std::memmove(out, gathered, text_cells);
      }
      out += text_cells;
    }
  } else {
    PutVarint(record, total << 2 | kGeneral);
    if (long_texts) {
      for (const ScreenCell* cell = cells; cell != cells + used; ++cell) {
        if (cell->IsLong()) [[unlikely]] {
          // Nothing is committed: the row takes scratch space, with the same
          // runs and the styles they index already in the tables.
          AppendGeneral(cells, used, total, fill, default_style, link_owners);
          ++rows_;
          return;
        }
      }
    }
    // Every text in place: each cell's size and flags, then its text.
    const ScreenCell* cell = cells;
    const ScreenCell* const cells_end = cells + used;
    // All but the last cell have one after them.
    for (; cells_end - cell > 4; cell += 4) {
      out = PutInlineCellBeforeNext(out, cell[0]);
      out = PutInlineCellBeforeNext(out, cell[1]);
      out = PutInlineCellBeforeNext(out, cell[2]);
      out = PutInlineCellBeforeNext(out, cell[3]);
    }
    for (; cells_end - cell > 1; ++cell) out = PutInlineCellBeforeNext(out, *cell);
    if (cell != cells_end) out = PutInlineCell(out, *cell);
    for (uint32_t c = used; c < total; ++c) {
      *out++ = static_cast<char>(1 << 2);
      *out++ = ' ';
    }
  }
  PutLe32(body - 4, static_cast<uint32_t>(out - body));
  NoteRowStart();
  Commit(out);
  ++rows_;
}

uint32_t Scrollback::GatherBytes(const ScreenCell* cells, uint32_t n, char* out) {
  // Pointers, not indices: no index is widened and scaled per cell.
  const ScreenCell* cell = cells;
  const ScreenCell* const end = cells + n;
  for (; cell != end; ++cell, ++out) {
    const uint32_t head = cell->HeadWord();
    if ((head & 0xFFFF) != 1) break;
    *out = static_cast<char>(head >> 16);
  }
  return static_cast<uint32_t>(cell - cells);
}


Scrollback::Position Scrollback::Skip(Position p) const {
  const unsigned char* in = At(p);
  const unsigned char* const begin = in;
  const uint32_t header = GetVarint(in);
  if ((header & 3) == kPlain) {
    in += header >> 2;
  } else {
    in += 4 + GetLe32(in);
  }
  p.offset += static_cast<uint32_t>(in - begin);
  return p;
}

Scrollback::Position Scrollback::Locate(size_t row) const {
  SyncChunkUsed();
  Position p;
  size_t at;
  const size_t block = row / kIndexStride * kIndexStride;
  if (last_read_ != SIZE_MAX && last_read_ < row && last_read_ >= block) {
    p = next_after_last_;
    at = last_read_ + 1;
  } else {
    p = index_[row / kIndexStride];
    at = block;
  }
  // A record never spans chunks: the end of one is the start of the next.
  for (; at < row; ++at) {
    if (p.offset == chunk_used_[p.chunk]) p = Position{p.chunk + 1, 0};
    p = Skip(p);
  }
  if (p.offset == chunk_used_[p.chunk]) p = Position{p.chunk + 1, 0};
  return p;
}

uint32_t Scrollback::CellCount(size_t row) const {
  const unsigned char* in = At(Locate(row));
  return GetVarint(in) >> 2;
}

uint32_t Scrollback::Read(size_t row, ScreenCell* out, const CellStyle* default_style,
                          std::vector<std::shared_ptr<const CellStyle>>& owners) const {
  owners.clear();
  const Position p = Locate(row);
  const unsigned char* in = At(p);
  const unsigned char* const begin = in;
  const uint32_t header = GetVarint(in);
  const uint32_t cells = header >> 2;
  const unsigned kind = header & 3;
  if (kind == kPlain) {
    for (uint32_t c = 0; c < cells; ++c) {
      ScreenCell& cell = out[c];
      cell.SetPlainByte(static_cast<char>(in[c]));
      cell.style_ = default_style;
      cell.link_ = nullptr;
    }
    in += cells;
  } else {
    in += 4;
    const uint32_t run_count = GetVarint(in);
    // The runs are read twice: once here to find the cells behind them.
    const unsigned char* runs = in;
    for (uint32_t r = 0; r < run_count; ++r) {
      const uint32_t length_link = GetVarint(in);
      GetVarint(in);
      if ((length_link & 1) != 0) GetVarint(in);
    }
    // One-byte cells: text up to the last non-blank, blanks after it.
    uint32_t text_cells = 0;
    const unsigned char* text = in;
    if (kind == kRuns) {
      text_cells = GetVarint(in);
      text = in;
      in += text_cells;
    }
    uint32_t c = 0;
    for (uint32_t r = 0; r < run_count; ++r) {
      const uint32_t length_link = GetVarint(runs);
      const uint32_t length = length_link >> 1;
      const uint32_t style_index = GetVarint(runs);
      const uint32_t link_index = (length_link & 1) != 0 ? GetVarint(runs) : 0;
      const CellStyle* style = default_style;
      if (style_index != 0) {
        const std::shared_ptr<const CellStyle>& made = MadeStyle(style_index);
        style = made.get();
        if (owners.empty() || owners.back() != made) owners.push_back(made);
      }
      const std::string* link = links_[link_index].get();
      for (const uint32_t end = c + length; c < end; ++c) {
        ScreenCell& cell = out[c];
        if (kind == kRuns) {
          cell.SetPlainByte(c < text_cells ? static_cast<char>(text[c]) : ' ');
        } else {
          const uint32_t size_flags = GetVarint(in);
          const uint32_t size = size_flags >> 2;
          cell.SetText(std::string_view(reinterpret_cast<const char*>(in), size));
          cell.flags_ = static_cast<uint8_t>(size_flags & 3);
          in += size;
        }
        cell.style_ = style;
        cell.link_ = link;
      }
    }
  }
  last_read_ = row;
  next_after_last_ = Position{p.chunk, p.offset + static_cast<uint32_t>(in - begin)};
  return cells;
}

}  // namespace scrivette
