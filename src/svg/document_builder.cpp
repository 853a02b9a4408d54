/*
 * Turns a rectangular window of terminal cells into an SVG group. AppendFrameGroup hands the work
 * to a GroupWriter, which writes backgrounds, then text, then mask overlays, then block, line and
 * corner shapes, and last the cursor. Masked cells are found before any text is written, because
 * the text pass replaces them with stars. That pass also collects the shapes in a shared
 * FrameRenderWorkspace, from which they are drawn afterwards. Cells are identified across these
 * steps by a 64-bit key with the row in the high half and the column in the low half; lists of
 * keys must be sorted.
 */
#include "svg/document_builder.h"

#include <algorithm>
#include <cmath>

#include "common/text.h"

namespace scrivette::svg {
namespace {

bool HasAttr(const CellStyle* s, TextStyleAttributes flag) {
  return s != nullptr && s->Has(flag);
}

// Text and background colours of a cell: reversed swaps them; a style
// without colours falls back to the theme's.
void CellColours(const ScreenCell& cell, const Theme& theme,
                 std::string_view& fg, std::string_view& bg) {
  const CellStyle* s = cell.Style();
  fg = s != nullptr && s->Foreground() ? std::string_view(*s->Foreground())
                                       : std::string_view(theme.Foreground());
  bg = s != nullptr && s->Background() ? std::string_view(*s->Background())
                                       : std::string_view(theme.Background());
  // The swap comes after the theme fallback, so a reversed cell that sets only a red foreground
  // gets the theme background as text colour and red as its background. Both results are views
  // into the style or the theme and must not outlive them.
  if (HasAttr(s, TextStyleAttributes::kReversed)) std::swap(fg, bg);
}

// The text colour after intensity, written into `out`.
void TextColour(const ScreenCell& cell, const Theme& theme, std::string& out) {
  std::string_view fg, bg;
  CellColours(cell, theme, fg, bg);
  const CellStyle* s = cell.Style();
  // Intensity acts on the colour left after the reverse swap, so for a reversed cell it changes
  // what was the background colour.
  ApplyIntensity(fg, HasAttr(s, TextStyleAttributes::kBold),
                 HasAttr(s, TextStyleAttributes::kFaint), out);
}

// kNone is static so that the reference stays valid after the return; RunState keeps its address
// until the run is flushed.
const std::optional<std::string>& UnderlineColourOf(const ScreenCell& cell) {
  static const std::optional<std::string> kNone;
  return cell.Style() != nullptr ? cell.Style()->UnderlineColor() : kNone;
}

bool IsBlank(const ScreenCell& cell) { return cell.Text() == " "; }

// Colours are compared ignoring case; most compare equal as written, so
// the exact test comes first.
bool SameColour(std::string_view a, std::string_view b) {
  // Only the spelling is compared: "#FFF" equals "#fff" but not "#ffffff", because the lengths
  // differ.
  return a == b || (a.size() == b.size() && text::EqualsIgnoreCase(a, b));
}

bool EqualsIgnoreCaseOpt(const std::optional<std::string>& a,
                         const std::optional<std::string>& b) {
  if (a.has_value() != b.has_value()) return false;
  // Two missing colours are equal; the check above has already ruled out one missing and one set.
  return !a || text::EqualsIgnoreCase(*a, *b);
}

// The set must be in ascending order, as SortUnique leaves it, or the binary search can miss a
// key.
bool ContainsSorted(const std::vector<uint64_t>& set, uint64_t key) {
  return !set.empty() && std::binary_search(set.begin(), set.end(), key);
}

void SortUnique(std::vector<uint64_t>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

// --- Attribute helpers ---------------------------------------------------------

void AppendPositionAttributes(SvgWriter& w, double x, double y) {
  // NaN is "not 0" and is written.
  if (!(x == 0)) w.Append(" x=\"").Append(x).Append('"');
  if (!(y == 0)) w.Append(" y=\"").Append(y).Append('"');
}

// Writes nothing for a zero offset. SVG reads a translate with one value as a horizontal move, so
// dy is left out when it is 0.
void AppendTranslateAttribute(SvgWriter& w, double dx, double dy) {
  if (dx == 0 && dy == 0) return;
  w.Append(" transform=\"translate(").Append(dx);
  if (dy != 0) w.Append(' ').Append(dy);
  w.Append(")\"");
}

// Returns true when a group was opened; the caller then has to write the closing tag, and must not
// write one after false. With clip set, the group is opened even for a zero offset, since it
// carries the clip attribute.
bool AppendContentTransformGroupOpen(SvgWriter& w, const SvgLayoutContext& c, bool clip) {
  double dx = c.content_x - c.left_pixel_crop;
  double dy = c.terminal_y - c.top_pixel_crop;
  if (dx == 0 && dy == 0 && !clip) return false;
  w.Append("<g");
  AppendTranslateAttribute(w, dx, dy);
  if (clip) w.Append(kContentClipAttribute);
  w.Append(">\n");
  return true;
}

bool HasPixelCrop(const SvgLayoutContext& c) {
  return c.left_pixel_crop > 0 || c.right_pixel_crop > 0 || c.top_pixel_crop > 0 ||
         c.bottom_pixel_crop > 0;
}

std::optional<std::string_view> GetSafeHyperlink(const std::string* link) {
  if (link == nullptr) return std::nullopt;
  if (text::StartsWithIgnoreCase(*link, "http://") ||
      text::StartsWithIgnoreCase(*link, "https://")) {
    return std::string_view(*link);
  }
  return std::nullopt;
}

// --- Masks ------------------------------------------------------------------------

namespace {

// The normalized text of rows [first_row, end_row): each row's bytes depend
// only on the row and the one below it, so a range of rows is exactly its
// part of the whole text.
void AppendNormalizedRows(const ScreenBuffer& screen, const SvgLayoutContext& c,
                          bool use_scrollback, int first_row, int end_row, std::string& text,
                          std::vector<int64_t>* map) {
  // When a map is given it must be as long as the text on entry: it gets one entry for each byte
  // appended, and trimming resizes both to the same absolute length.
  for (int row = first_row; row < end_row; ++row) {
    size_t row_start = text.size();
    size_t content_end = row_start;  // byte end of the last non-space cell
    int last_content_col = -1;
    // The blanks past the row's content would be trimmed below.
    const RowCells cells(screen, row, use_scrollback);
    const int end = std::min(c.end_column, cells.ContentEnd());
    for (int col = c.start_column; col < end; ++col) {
      const ScreenCell& cell = cells[col];
      int64_t key = static_cast<int64_t>(MaskCellKey(row, col));
      if (cell.IsWideContinuation()) {
        // The second half of a wide glyph becomes a space. It does not move content_end, so at the
        // end of a row it is trimmed, but it does move last_content_col, so a wide glyph in the
        // last two columns still counts as reaching the right edge.
        text.push_back(' ');
        if (map) map->push_back(key);
        last_content_col = col;
        continue;
      }
      const std::string_view t = cell.Text();
      text.append(t);
      // The key is repeated for each byte, so a byte offset in the text indexes the map directly:
      // a two-byte character yields two entries for the same cell.
      if (map) map->insert(map->end(), t.size(), key);
      if (t != " ") {
        content_end = text.size();
        last_content_col = col;
      }
    }
    // Trailing spaces of the row are not part of the scanned text.
    size_t trimmed = text.size();
    while (trimmed > row_start && trimmed > content_end &&
           text[trimmed - 1] == ' ') {
      --trimmed;
    }
    text.resize(trimmed);
    if (map) map->resize(trimmed);
    // The test is against the end of the whole window, not of the requested range, so the last row
    // of a piece gets the same line feed it has in the full text.
    if (row + 1 < c.end_row) {
      const ScreenCell& next = CellAt(screen, row + 1, c.start_column, use_scrollback);
      // A row filled to its last column and followed by a row starting with a non-blank cell is
      // taken as one wrapped line. With 80 columns, content in column 79 and text at the start of
      // the next row, no line feed is added, so a token split by the edge is scanned in one piece.
      bool wraps = last_content_col == c.end_column - 1 &&
                   !next.IsWideContinuation() && next.Text() != " ";
      if (!wraps) {
        text.push_back('\n');
        if (map) map->push_back(-1);
      }
    }
  }
}

}  // namespace

void AppendNormalizedText(const ScreenBuffer& screen, const SvgLayoutContext& c,
                          bool use_scrollback, std::string& text,
                          std::vector<int64_t>* map) {
  AppendNormalizedRows(screen, c, use_scrollback, c.start_row, c.end_row, text, map);
}

bool FindAutoMaskedCells(const ScreenBuffer& screen, const SvgLayoutContext& c,
                         bool use_scrollback, const SecretScanner& scanner,
                         VadorAvazaScanMode mode, FrameRenderWorkspace& ws,
                         const secrets::PieceScanLimits& limits) {
  // Clearing comes before the early return, so a reused workspace does not carry the cells of an
  // earlier frame into this one.
  ws.auto_cells.clear();
  if (c.end_row <= c.start_row) return false;
  // A long history is scanned in pieces of rows, never as one text.
  const size_t rows = static_cast<size_t>(c.end_row - c.start_row);
  // Produces one row at a time for the scanner, without a map; the index counts from the start of
  // the window, not of the screen.
  auto append = [&](size_t index, std::string& text) {
    const int row = c.start_row + static_cast<int>(index);
    AppendNormalizedRows(screen, c, use_scrollback, row, row + 1, text, nullptr);
  };
  auto take = [&](size_t first, size_t end, const std::string&,
                  const std::vector<VadorAvazaFinding>& findings) {
    // The map is built only for a piece where something was found.
    ws.scan_text.clear();
    ws.position_map.clear();
    // Rebuilds the text of exactly the rows in this piece. Its bytes have to match those that were
    // scanned, because the findings' offsets are looked up in the new map.
    AppendNormalizedRows(screen, c, use_scrollback, c.start_row + static_cast<int>(first),
                         c.start_row + static_cast<int>(end), ws.scan_text, &ws.position_map);
    for (const VadorAvazaFinding& f : findings) {
      size_t stop = std::min(f.end, ws.position_map.size());
      for (size_t i = f.start; i < stop; ++i) {
        // Entries of -1 are line feeds between rows and belong to no cell.
        if (ws.position_map[i] >= 0) {
          ws.auto_cells.push_back(static_cast<uint64_t>(ws.position_map[i]));
        }
      }
    }
  };
  secrets::ScanInPieces(scanner, mode, rows, append, take, limits);
  // Characters of several bytes and overlapping findings give the same key more than once. The
  // lookup needs ascending keys, and the overlay writer needs them without duplicates to join
  // neighbours.
  SortUnique(ws.auto_cells);
  return !ws.auto_cells.empty();
}

// Adds the cells covered by the literal patterns to those already in `cells`, which lets
// GroupWriter merge them with the scanner's cells. It overwrites the workspace's scan text and
// position map.
void FindMaskedCells(const ScreenBuffer& screen, const SvgLayoutContext& c,
                     bool use_scrollback,
                     const std::vector<std::string>& patterns,
                     FrameRenderWorkspace& ws, std::vector<uint64_t>& cells,
                     size_t piece_bytes) {
  size_t longest = 0;
  for (const std::string& p : patterns) longest = std::max(longest, p.size());
  // Nothing to search for when there are no patterns or only empty ones. The return also keeps
  // longest - 1 below from wrapping around, as size_t is unsigned.
  if (longest == 0) return;
  ws.scan_text.clear();
  ws.position_map.clear();
  const size_t before = cells.size();
  // The rows' text (padded to the full width, joined by line feeds) is
  // searched a window at a time, never held whole: a long history would
  // take gigabytes with its map. A window keeps its last longest - 1 bytes
  // for the next one, so every start of an occurrence is tried exactly once
  // with the whole occurrence in view.
  auto search = [&](bool last) {
    const size_t size = ws.scan_text.size();
    // With a longest pattern of 5 bytes and a window of 100, starts 0 to 95 are tried now and
    // bytes 96 to 99 are kept. A shorter pattern starting at 96 is left to the next window too, so
    // it is not reported twice.
    const size_t limit = last ? size : size - (longest - 1);
    for (const std::string& p : patterns) {
      if (p.empty()) continue;
      // The search moves on by one byte, so overlapping occurrences count: "aa" in "aaa" is found
      // at 0 and at 1, and all three cells are masked.
      for (size_t at = ws.scan_text.find(p); at != std::string::npos && at < limit;
           at = ws.scan_text.find(p, at + 1)) {
        for (size_t i = at; i < at + p.size(); ++i) {
          if (ws.position_map[i] >= 0) cells.push_back(static_cast<uint64_t>(ws.position_map[i]));
        }
      }
    }
    // Text and map lose the same number of entries, which keeps byte i of the one matched to entry
    // i of the other.
    ws.scan_text.erase(0, limit);
    ws.position_map.erase(ws.position_map.begin(), ws.position_map.begin() + static_cast<std::ptrdiff_t>(limit));
  };
  for (int row = c.start_row; row < c.end_row; ++row) {
    if (row > c.start_row) {
      ws.scan_text.push_back('\n');
      ws.position_map.push_back(-1);
    }
    const RowCells row_cells(screen, row, use_scrollback);
    // The lower bound matters when the content ends left of the window: the padding loop starts at
    // this value and would otherwise add columns outside the window.
    const int end = std::clamp(row_cells.ContentEnd(), c.start_column, c.end_column);
    for (int col = c.start_column; col < end; ++col) {
      const ScreenCell& cell = row_cells[col];
      int64_t key = static_cast<int64_t>(MaskCellKey(row, col));
      std::string_view t = cell.IsWideContinuation() ? std::string_view(" ")
                                                     : std::string_view(cell.Text());
      ws.scan_text.append(t);
      ws.position_map.insert(ws.position_map.end(), t.size(), key);
    }
    // Blank cells: a pattern may end in spaces.
    for (int col = end; col < c.end_column; ++col) {
      ws.scan_text.push_back(' ');
      ws.position_map.push_back(static_cast<int64_t>(MaskCellKey(row, col)));
    }
    // The threshold is checked after whole rows, so a window can exceed it by part of a row. It is
    // at least longest + 1, so the limit in the search is positive and each call shortens the
    // window, even with piece_bytes 0.
    if (ws.scan_text.size() >= std::max<size_t>(piece_bytes, 1) + longest) search(false);
  }
  // Handles the remaining bytes, including the kept tail, whose starts have not been tried yet.
  search(true);
  // The list is sorted again only when something was added; otherwise it is left in the order the
  // caller gave.
  if (cells.size() != before) SortUnique(cells);
}

// Draws one striped rectangle for each stretch of adjacent masked columns in a row. The keys must
// be sorted and free of duplicates: columns 4, 5, 6 and 9 of a row give two rectangles, three
// cells and one cell wide.
void AppendAutoMaskOverlays(SvgWriter& w, const SvgLayoutContext& c,
                            const std::vector<uint64_t>& cells) {
  if (cells.empty()) return;
  w.Append("<g class=\"kx-redacted\">\n");
  size_t i = 0;
  while (i < cells.size()) {
    uint32_t row = static_cast<uint32_t>(cells[i] >> 32);
    uint32_t start = static_cast<uint32_t>(cells[i]);
    size_t j = i + 1;
    // The j-th key continues the stretch only in the same row and exactly j - i columns after its
    // start; a gap or a new row ends it.
    while (j < cells.size() && (cells[j] >> 32) == row &&
           static_cast<uint32_t>(cells[j]) == start + (j - i)) {
      ++j;
    }
    double x = (static_cast<double>(start) - c.start_column) * c.cell_width;
    double y = (static_cast<double>(row) - c.start_row) * c.row_height;
    w.Append("<rect class=\"kx-auto-mask\" x=\"").Append(x).Append("\" y=\"")
        .Append(y).Append("\" width=\"")
        .Append(static_cast<double>(j - i) * c.cell_width).Append("\" height=\"")
        .Append(c.row_height)
        .Append("\" fill=\"url(#kx-redacted-stripe)\"/>\n");
    i = j;
  }
  w.Append("</g>\n");
}

// Replaces the patterns one after the other, so a later pattern is searched in text that already
// holds the stars of earlier ones. Null or empty lists and empty patterns leave the text as it is.
void ApplyMaskInPlace(std::string& text,
                      const std::vector<std::string>* patterns) {
  if (patterns == nullptr || patterns->empty() || text.empty()) return;
  for (const std::string& p : *patterns) {
    if (p.empty()) continue;
    size_t at = text.find(p);
    if (at == std::string::npos) continue;
    // One star for each UTF-16 unit, not for each byte: "é" gives one star, while a character
    // outside the basic plane, such as an emoji, gives two.
    size_t stars = text::Utf16Length(p);
    std::string replaced;
    replaced.reserve(text.size());
    size_t from = 0;
    while (at != std::string::npos) {
      replaced.append(text, from, at - from);
      replaced.append(stars, '*');
      from = at + p.size();
      at = text.find(p, from);
    }
    replaced.append(text, from, std::string::npos);
    text.swap(replaced);
  }
}

std::string ApplyMask(std::string_view text,
                      const std::vector<std::string>* patterns) {
  std::string out(text);
  ApplyMaskInPlace(out, patterns);
  return out;
}

// --- Terminal groups -----------------------------------------------------------

void CollectRowTextStyles(const ScreenBuffer& screen, int row,
                          const SvgLayoutContext& c, SvgStyleRegistry& styles,
                          bool use_scrollback) {
  // Registers the text classes of a row without writing output. The skipped cells follow
  // WriteTextRows: hidden and blank cells have no glyph, and block and line characters are drawn
  // as shapes. The arguments must match those FlushRun passes, or the two ask for different
  // classes.
  std::string colour;
  unsigned connections = 0;
  int weight = 0;
  // Blank cells have no text style.
  const RowCells cells(screen, row, use_scrollback);
  const int end = std::min(c.end_column, cells.ContentEnd());
  for (int col = c.start_column; col < end; ++col) {
    const ScreenCell& cell = cells[col];
    const CellStyle* s = cell.Style();
    if (cell.IsWideContinuation() || HasAttr(s, TextStyleAttributes::kHidden) ||
        IsBlank(cell)) {
      continue;
    }
    const std::string_view t = cell.Text();
    if (IsBlockElement(t) || TryGetBoxDrawingLine(t, connections, weight) ||
        IsRoundedBoxDrawing(t)) {
      continue;
    }
    TextColour(cell, screen.GetTheme(), colour);
    styles.GetTextClass(colour, HasAttr(s, TextStyleAttributes::kBold),
                        HasAttr(s, TextStyleAttributes::kItalic),
                        HasAttr(s, TextStyleAttributes::kUnderline),
                        HasAttr(s, TextStyleAttributes::kStrikethrough),
                        HasAttr(s, TextStyleAttributes::kOverline),
                        UnderlineColourOf(cell));
  }
}

namespace {

// One stretch of text in a single style and link, later written as one text element. The length
// counts columns, not characters, so a wide glyph adds 2. The link and underline colour point into
// data of the cell that started the run, so the screen must not change while a run is open.
struct RunState {
  bool open = false;
  std::string colour;
  const std::optional<std::string>* underline_colour = nullptr;
  std::optional<std::string_view> link;
  double row_y = 0;
  int length = 0;
  int start_column = 0;
  bool bold = false, italic = false, underline = false, strikethrough = false,
       overline = false, blink = false;
};

// Writes one group and is used for a single Write call. It holds only references to its inputs,
// which therefore have to outlive it.
class GroupWriter {
 public:
  GroupWriter(SvgWriter& w, const ScreenBuffer& screen, const SvgLayoutContext& c,
              const Theme& theme, SvgStyleRegistry& styles,
              const FrameGroupOptions& o, FrameRenderWorkspace& ws)
      : w_(w), screen_(screen), c_(c), theme_(theme), styles_(styles), o_(o),
        ws_(ws) {}

  void Write();

 private:
  void WriteBaseRect();
  void WriteBackgroundRuns();
  void WriteTextRows();
  void FlushRun();
  bool MatchesRun(std::string_view colour, const ScreenCell& cell) const;
  void StartRun(const ScreenCell& cell, int col);

  SvgWriter& w_;
  const ScreenBuffer& screen_;
  const SvgLayoutContext& c_;
  const Theme& theme_;
  SvgStyleRegistry& styles_;
  const FrameGroupOptions& o_;
  FrameRenderWorkspace& ws_;
  RunState run_;
};

void GroupWriter::Write() {
  w_.Append("<g");
  if (!o_.id.empty()) w_.Append(" id=\"").AppendEscaped(o_.id).Append('"');
  if (o_.add_terminal_class && !o_.extra_class.empty()) {
    w_.Append(" class=\"kx c ").AppendEscaped(o_.extra_class).Append('"');
  } else if (o_.add_terminal_class) {
    w_.Append(" class=\"kx c\"");
  } else if (!o_.extra_class.empty()) {
    w_.Append(" class=\"").AppendEscaped(o_.extra_class).Append('"');
  }
  // Without this attribute, SVG would collapse the repeated spaces inside a run.
  if (o_.draw_text) w_.Append(" xml:space=\"preserve\"");
  if (o_.apply_translate) {
    AppendTranslateAttribute(w_, c_.content_x - c_.left_pixel_crop,
                             c_.terminal_y - c_.top_pixel_crop);
  }
  if (o_.clip_content) w_.Append(kContentClipAttribute);
  w_.Append(">\n");

  if (o_.draw_backgrounds) {
    if (o_.draw_base_rect) WriteBaseRect();
    WriteBackgroundRuns();
  }
  if (o_.draw_text) {
    // The workspace may come from an earlier frame, so the lists are emptied here; shapes left
    // over would otherwise be drawn again.
    ws_.horizontal.clear();
    ws_.vertical.clear();
    ws_.corners.clear();
    ws_.blocks.clear();
    ws_.auto_cells.clear();
    ws_.overlay_cells.clear();
    // A ready list of cells takes precedence over scanning. It allows a single row to be masked by
    // findings made on the whole screen, which a scan of that row alone could miss.
    if (o_.mask_auto && o_.auto_masked_cells != nullptr) {
      ws_.auto_cells = *o_.auto_masked_cells;
    } else if (o_.mask_auto && o_.scanner != nullptr) {
      FindAutoMaskedCells(screen_, c_, o_.use_scrollback, *o_.scanner,
                          o_.auto_mask_mode, ws_);
    }
    // The overlay list is the union of scanner and pattern cells, and it decides both which
    // characters become stars and where stripes are drawn.
    ws_.overlay_cells = ws_.auto_cells;
    if (o_.mask_patterns != nullptr && !o_.mask_patterns->empty()) {
      FindMaskedCells(screen_, c_, o_.use_scrollback, *o_.mask_patterns, ws_,
                      ws_.overlay_cells);
    }
    // Has to run before the calls below, since it fills the block, segment and corner lists they
    // draw. The stripes come after the text in order to lie over it.
    WriteTextRows();
    AppendAutoMaskOverlays(w_, c_, ws_.overlay_cells);
    RenderMergedBlockRects(w_, ws_.blocks, o_.element_registry);
    RenderMergedBoxSegments(w_, ws_.horizontal, ws_.vertical, c_.cell_width,
                            c_.row_height, o_.element_registry, ws_.box_rects,
                            ws_.path_builder);
    RenderRoundedCorners(w_, ws_.corners);
    if (o_.render_cursor) {
      RenderCursor(w_, screen_, c_, theme_, o_.use_scrollback);
    }
  }
  w_.Append("</g>\n");
}

// Fills the whole content area with the theme background, so background runs are needed only where
// a cell differs from it. An element registry, when present, takes over the output.
void GroupWriter::WriteBaseRect() {
  const std::string& bg = theme_.Background();
  if (o_.element_registry != nullptr) {
    if (o_.crisp_base_rect) {
      o_.element_registry->AppendRect(w_, "", 0, 0, c_.content_width,
                                      c_.content_height, bg,
                                      std::string_view(bg), 2.0, true);
    } else {
      o_.element_registry->AppendRect(w_, "", 0, 0, c_.content_width,
                                      c_.content_height, bg, std::nullopt,
                                      std::nullopt, false);
    }
    return;
  }
  if (o_.crisp_base_rect) {
    w_.Append("<rect class=\"q\" width=\"").Append(c_.content_width)
        .Append("\" height=\"").Append(c_.content_height).Append("\" fill=\"")
        .AppendEscaped(bg).Append("\" stroke=\"").AppendEscaped(bg)
        .Append("\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>\n");
  } else {
    w_.Append("<rect width=\"").Append(c_.content_width).Append("\" height=\"")
        .Append(c_.content_height).Append("\" fill=\"").AppendEscaped(bg)
        .Append("\"/>\n");
  }
}

void GroupWriter::WriteBackgroundRuns() {
  const std::string& theme_bg = theme_.Background();
  // A screen whose default background is not this theme's paints its blank
  // cells too; otherwise a row's runs end with its content.
  std::string_view blank_fg, blank_bg;
  CellColours(screen_.BlankCell(), theme_, blank_fg, blank_bg);
  const bool blanks_paint = !SameColour(blank_bg, theme_bg);
  for (int row = c_.start_row; row < c_.end_row; ++row) {
    double y = (row - c_.start_row) * c_.row_height;
    int run_start = -1;
    std::string_view run_colour;
    const RowCells cells(screen_, row, o_.use_scrollback);
    const int end = blanks_paint ? c_.end_column
                                 : std::clamp(cells.ContentEnd(), c_.start_column, c_.end_column);
    // The loop takes one step past the last column, without reading a cell there, to close a run
    // that reaches the end. A run over columns 3 to 5 is closed at column 6 with a width of three
    // cells.
    for (int col = c_.start_column; col <= end; ++col) {
      std::string_view colour;
      bool counts = false;
      if (col < end) {
        std::string_view fg;
        CellColours(cells[col], theme_, fg, colour);
        counts = !SameColour(colour, theme_bg);
      }
      // Closing comes before opening, so where one colour meets another, the same column ends the
      // old run and starts the next.
      if (run_start >= 0 &&
          (!counts || !SameColour(colour, run_colour))) {
        double x = (run_start - c_.start_column) * c_.cell_width;
        double width = (col - run_start) * c_.cell_width;
        if (o_.element_registry != nullptr) {
          o_.element_registry->AppendRect(w_, "q", x, y, width, c_.row_height,
                                          run_colour, run_colour, 2.0, true);
        } else {
          // The stroke in the fill colour is centred on the edge, so it reaches one unit past each
          // side and neighbouring rectangles overlap instead of leaving a hairline gap. The vector
          // effect keeps its width constant under scaling.
          w_.Append("<rect class=\"q\"");
          AppendPositionAttributes(w_, x, y);
          w_.Append(" width=\"").Append(width).Append("\" height=\"")
              .Append(c_.row_height).Append("\" fill=\"").AppendEscaped(run_colour)
              .Append("\" stroke=\"").AppendEscaped(run_colour)
              .Append("\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>\n");
        }
        run_start = -1;
      }
      if (counts && run_start < 0) {
        run_start = col;
        run_colour = colour;
      }
    }
  }
}

// Call only while a run is open: the underline colour pointer is dereferenced and is null before
// StartRun.
bool GroupWriter::MatchesRun(std::string_view colour,
                             const ScreenCell& cell) const {
  if (!SameColour(colour, run_.colour)) return false;
  if (GetSafeHyperlink(cell.Link()) != run_.link) return false;
  const CellStyle* s = cell.Style();
  if (HasAttr(s, TextStyleAttributes::kBold) != run_.bold ||
      HasAttr(s, TextStyleAttributes::kItalic) != run_.italic ||
      HasAttr(s, TextStyleAttributes::kUnderline) != run_.underline ||
      HasAttr(s, TextStyleAttributes::kStrikethrough) != run_.strikethrough ||
      HasAttr(s, TextStyleAttributes::kOverline) != run_.overline ||
      HasAttr(s, TextStyleAttributes::kBlink) != run_.blink) {
    return false;
  }
  return EqualsIgnoreCaseOpt(UnderlineColourOf(cell), *run_.underline_colour);
}

// Expects the text colour of this cell in the workspace, so TextColour must have been called for
// it just before.
void GroupWriter::StartRun(const ScreenCell& cell, int col) {
  const CellStyle* s = cell.Style();
  run_.open = true;
  run_.colour = ws_.colour;
  run_.underline_colour = &UnderlineColourOf(cell);
  run_.link = GetSafeHyperlink(cell.Link());
  run_.start_column = col;
  run_.length = 0;
  run_.bold = HasAttr(s, TextStyleAttributes::kBold);
  run_.italic = HasAttr(s, TextStyleAttributes::kItalic);
  run_.underline = HasAttr(s, TextStyleAttributes::kUnderline);
  run_.strikethrough = HasAttr(s, TextStyleAttributes::kStrikethrough);
  run_.overline = HasAttr(s, TextStyleAttributes::kOverline);
  run_.blink = HasAttr(s, TextStyleAttributes::kBlink);
  ws_.run_text.clear();
}

// Writes the open run, if any, and closes it. Spaces still pending are not part of it; callers
// drop them by setting their count to 0.
void GroupWriter::FlushRun() {
  if (!run_.open) return;
  run_.open = false;
  if (ws_.run_text.empty()) return;
  if (run_.link) {
    w_.Append("<a href=\"").AppendEscaped(*run_.link)
        .Append("\" target=\"_blank\" rel=\"noopener noreferrer\">");
  }
  std::string_view cls = styles_.GetTextClass(
      run_.colour, run_.bold, run_.italic, run_.underline, run_.strikethrough,
      run_.overline, *run_.underline_colour);
  w_.Append("<text class=\"").Append(cls);
  if (run_.blink) w_.Append(" kxb");
  w_.Append('"');
  double x = (run_.start_column - c_.start_column) * c_.cell_width;
  if (x != 0) w_.Append(" x=\"").Append(x).Append('"');
  // textLength forces the run to its exact column width whatever font is used: six columns of 8
  // units give 48, so text stays aligned with backgrounds and shapes.
  w_.Append(" y=\"").Append(run_.row_y + c_.baseline_offset)
      .Append("\" textLength=\"").Append(c_.cell_width * run_.length).Append('"');
  // "spacing" is the SVG default and is left out.
  if (!text::IsBlank(o_.length_adjust) && o_.length_adjust != "spacing") {
    w_.Append(" lengthAdjust=\"").AppendEscaped(o_.length_adjust).Append('"');
  }
  w_.Append('>');
  // Handles patterns still readable inside the run's text. The length was already written in
  // columns, so a different number of stars does not change the width.
  ApplyMaskInPlace(ws_.run_text, o_.mask_patterns);
  w_.AppendEscaped(ws_.run_text).Append("</text>");
  if (run_.link) w_.Append("</a>");
  w_.Append('\n');
  ws_.run_text.clear();
  run_.length = 0;
}

void GroupWriter::WriteTextRows() {
  const double stroke_unit = c_.font_size / 14;
  const bool has_masks = !ws_.overlay_cells.empty();
  unsigned connections = 0;
  int weight = 0;
  for (int row = c_.start_row; row < c_.end_row; ++row) {
    // Runs do not cross rows, so each row starts with a fresh state and its own y.
    run_ = RunState();
    run_.row_y = (row - c_.start_row) * c_.row_height;
    ws_.run_text.clear();
    int pending_spaces = 0;
    // Blank cells after the content only ever extend a run's pending spaces,
    // which the end of the row drops.
    const RowCells cells(screen_, row, o_.use_scrollback);
    const int end = std::min(c_.end_column, cells.ContentEnd());
    for (int col = c_.start_column; col < end; ++col) {
      const ScreenCell& cell = cells[col];
      const CellStyle* s = cell.Style();
      if (cell.IsWideContinuation()) continue;  // pending spaces stay
      // A hidden cell ends the run and leaves a gap, and text after it starts at its own x. This
      // test precedes the mask test, so no star is drawn here either.
      if (HasAttr(s, TextStyleAttributes::kHidden)) {
        FlushRun();
        pending_spaces = 0;
        continue;
      }
      const std::string_view t = cell.Text();
      const double x = (col - c_.start_column) * c_.cell_width;
      const double y = run_.row_y;
      const double box_w = cell.IsWide() ? 2 * c_.cell_width : c_.cell_width;
      // Blanks matching the open run are only counted. In "ab  cd" in one style, the two spaces
      // are added when "c" arrives, giving one run of 6 columns; if "c" has another colour they
      // are dropped and a new run starts at column 4.
      if (IsBlank(cell)) {
        bool counted = false;
        if (!HasAttr(s, TextStyleAttributes::kReversed) && run_.open) {
          TextColour(cell, theme_, ws_.colour);
          if (MatchesRun(ws_.colour, cell)) {
            ++pending_spaces;
            counted = true;
          }
        }
        if (!counted) {
          FlushRun();
          pending_spaces = 0;
        }
        continue;
      }
      const bool masked = has_masks && ContainsSorted(ws_.overlay_cells,
                                                      MaskCellKey(row, col));
      // Masked cells skip the shape branches, because a block or line drawn as a shape would still
      // show the character.
      if (!masked) {
        if (IsBlockElement(t)) {
          FlushRun();
          pending_spaces = 0;
          TextColour(cell, theme_, ws_.colour);
          RenderBlockElement(t, x, y, box_w, c_.row_height, ws_.colour, ws_.blocks);
          continue;
        }
        if (TryGetBoxDrawingLine(t, connections, weight)) {
          FlushRun();
          pending_spaces = 0;
          TextColour(cell, theme_, ws_.colour);
          // Lines are stored as halves from the cell's centre to its edges. A horizontal line in a
          // cell 8 wide at x 16 gives the segments 16 to 20 and 20 to 24; a corner gives one
          // horizontal and one vertical half.
          double mx = x + box_w / 2;
          double my = y + c_.row_height / 2;
          double stroke = stroke_unit * weight;
          if (connections & kConnectLeft) {
            ws_.horizontal.push_back({my, x, mx, ws_.colour, stroke});
          }
          if (connections & kConnectRight) {
            ws_.horizontal.push_back({my, mx, x + box_w, ws_.colour, stroke});
          }
          if (connections & kConnectUp) {
            ws_.vertical.push_back({mx, y, my, ws_.colour, stroke});
          }
          if (connections & kConnectDown) {
            ws_.vertical.push_back({mx, my, y + c_.row_height, ws_.colour, stroke});
          }
          continue;
        }
        if (IsRoundedBoxDrawing(t)) {
          FlushRun();
          pending_spaces = 0;
          TextColour(cell, theme_, ws_.colour);
          size_t pos = 0;
          char32_t cp = 0;
          text::NextCodePoint(t, pos, cp);
          ws_.corners.push_back(
              {cp, x, y, box_w, c_.row_height, ws_.colour, stroke_unit});
          continue;
        }
      }
      // Text (a masked cell is drawn as '*' in its own style).
      TextColour(cell, theme_, ws_.colour);
      // A wide glyph always gets a run of its own, closed again right after it, so its two columns
      // are fixed by textLength and the following text starts at an exact position.
      if (!run_.open || !MatchesRun(ws_.colour, cell) || cell.IsWide()) {
        FlushRun();
        pending_spaces = 0;
        StartRun(cell, col);
      }
      if (pending_spaces > 0) {
        ws_.run_text.append(static_cast<size_t>(pending_spaces), ' ');
        run_.length += pending_spaces;
        pending_spaces = 0;
      }
      // A masked wide cell becomes a single star, while the length below still grows by 2, so the
      // columns stay aligned.
      if (masked) {
        ws_.run_text.push_back('*');
      } else {
        ws_.run_text.append(t);
      }
      run_.length += cell.IsWide() ? 2 : 1;
      if (cell.IsWide()) FlushRun();
    }
    FlushRun();
  }
}

}  // namespace

void AppendFrameGroup(SvgWriter& writer, const ScreenBuffer& screen,
                      const SvgLayoutContext& context, const Theme& theme,
                      SvgStyleRegistry& styles,
                      const FrameGroupOptions& options) {
  FrameRenderWorkspace local;
  // A caller drawing many frames can pass a workspace so that its buffers are reused. Without one,
  // the local workspace reserves a character per column; end_column must not be below
  // start_column, as a negative difference would turn into a huge size.
  FrameRenderWorkspace& ws = options.workspace ? *options.workspace : local;
  if (options.workspace == nullptr) {
    ws.run_text.reserve(static_cast<size_t>(context.end_column - context.start_column));
  }
  GroupWriter(writer, screen, context, theme, styles, options, ws).Write();
}

void RenderCursor(SvgWriter& w, const ScreenBuffer& screen,
                  const SvgLayoutContext& c, const Theme& theme,
                  bool use_scrollback) {
  if (!screen.CursorVisible()) return;
  // With scrollback, rows are counted from the oldest history line, so the cursor's screen row is
  // shifted: row 5 after 100 history lines is row 105.
  int row = screen.CursorRow() + (use_scrollback ? screen.ScrollbackCount() : 0);
  int col = screen.CursorColumn();
  // A cursor outside the drawn window is left out, which also covers groups that show only part of
  // the screen.
  if (row < c.start_row || row >= c.end_row || col < c.start_column ||
      col >= c.end_column) {
    return;
  }
  // The rectangle is partly transparent, so the character beneath it stays visible.
  w.Append("<rect class=\"u\"");
  AppendPositionAttributes(w, (col - c.start_column) * c.cell_width,
                           (row - c.start_row) * c.row_height);
  w.Append(" width=\"").Append(c.cell_width).Append("\" height=\"")
      .Append(c.row_height).Append("\" fill=\"").AppendEscaped(theme.Foreground())
      .Append("\" opacity=\"0.65\"/>\n");
}

}  // namespace scrivette::svg
