// Box-drawing lines, rounded corners and block elements drawn as geometry
// sized to the cell grid, merged so that a frame of box-drawing text costs
// a handful of paths instead of one element per cell.
#include <algorithm>
#include <cmath>

#include "common/text.h"
#include "svg/document_builder.h"

namespace scrivette::svg {
namespace {

// The single code point of `text`, or 0 when it has more or fewer.
char32_t SingleCodePoint(std::string_view text) {
  size_t pos = 0;
  char32_t cp = 0;
  if (!text::NextCodePoint(text, pos, cp) || pos != text.size()) return 0;
  return cp;
}

struct LineInfo {
  unsigned connections;
  int weight;
};

constexpr unsigned L = kConnectLeft, R = kConnectRight, U = kConnectUp,
                   D = kConnectDown;

bool LookupLine(char32_t cp, LineInfo& info) {
  switch (cp) {
    case 0x2500: info = {L | R, 1}; return true;
    case 0x2501: info = {L | R, 2}; return true;
    case 0x2502: info = {U | D, 1}; return true;
    case 0x2503: info = {U | D, 2}; return true;
    case 0x250C: info = {R | D, 1}; return true;
    case 0x250F: info = {R | D, 2}; return true;
    case 0x2510: info = {L | D, 1}; return true;
    case 0x2513: info = {L | D, 2}; return true;
    case 0x2514: info = {R | U, 1}; return true;
    case 0x2517: info = {R | U, 2}; return true;
    case 0x2518: info = {L | U, 1}; return true;
    case 0x251B: info = {L | U, 2}; return true;
    case 0x251C: info = {R | U | D, 1}; return true;
    case 0x2523: info = {R | U | D, 2}; return true;
    case 0x2524: info = {L | U | D, 1}; return true;
    case 0x252B: info = {L | U | D, 2}; return true;
    case 0x252C: info = {L | R | D, 1}; return true;
    case 0x2533: info = {L | R | D, 2}; return true;
    case 0x2534: info = {L | R | U, 1}; return true;
    case 0x253B: info = {L | R | U, 2}; return true;
    case 0x253C: info = {L | R | U | D, 1}; return true;
    case 0x254B: info = {L | R | U | D, 2}; return true;
    case 0x2574: info = {L, 1}; return true;
    case 0x2578: info = {L, 2}; return true;
    case 0x2575: info = {U, 1}; return true;
    case 0x2579: info = {U, 2}; return true;
    case 0x2576: info = {R, 1}; return true;
    case 0x257A: info = {R, 2}; return true;
    case 0x2577: info = {D, 1}; return true;
    case 0x257B: info = {D, 2}; return true;
    // The mixed light/heavy halves are drawn with one weight.
    case 0x257C: info = {L | R, 1}; return true;
    case 0x257D: info = {U | D, 1}; return true;
    case 0x257E: info = {L | R, 2}; return true;
    case 0x257F: info = {U | D, 2}; return true;
    default: return false;
  }
}

// Writes a complete element. The stroke has the fill's colour and is centred on the edge, so it
// paints a little beyond the rectangle on each side and covers hairline gaps between neighbours.
// The paint has to stay the same as in the registry call of RenderMergedBlockRects.
void AppendRectAttributes(SvgWriter& w, double x, double y, double width,
                          double height, std::string_view color) {
  w.Append("<rect class=\"q\"");
  AppendPositionAttributes(w, x, y);
  w.Append(" width=\"").Append(width).Append("\" height=\"").Append(height)
      .Append("\" fill=\"").AppendEscaped(color).Append("\" stroke=\"")
      .AppendEscaped(color)
      .Append("\" stroke-width=\"2\" vector-effect=\"non-scaling-stroke\"/>\n");
}

}  // namespace

bool TryGetBoxDrawingLine(std::string_view text, unsigned& connections,
                          int& weight) {
  // One UTF-16 unit: a BMP code point, three UTF-8 bytes for this block.
  if (text.size() != 3) return false;
  LineInfo info{};
  // Three bytes may also be three ASCII characters; SingleCodePoint then gives 0, which the table
  // doesn't list. Both outputs keep their old values whenever the answer is false.
  if (!LookupLine(SingleCodePoint(text), info)) return false;
  connections = info.connections;
  weight = info.weight;
  return true;
}

bool IsRoundedBoxDrawing(std::string_view text) {
  if (text.size() != 3) return false;
  char32_t cp = SingleCodePoint(text);
  return cp >= 0x256D && cp <= 0x2570;
}

bool IsBlockElement(std::string_view text) {
  // Only a text of one UTF-16 unit qualifies: a block followed by a mark is
  // drawn as text, and astral code points are outside the block anyway.
  if (text.size() != 3) return false;
  char32_t cp = SingleCodePoint(text);
  return cp >= 0x2580 && cp <= 0x259F && !(cp >= 0x2591 && cp <= 0x2593);
}

// Appends one or two rectangles covering the filled part of the cell, as fractions of its size.
// Only the first code point is read, so callers test with IsBlockElement first; a character
// without a case adds nothing.
void RenderBlockElement(std::string_view text, double x, double y, double w,
                        double h, std::string_view color,
                        std::vector<BlockRect>& rects) {
  size_t pos = 0;
  char32_t cp = 0;
  if (!text::NextCodePoint(text, pos, cp)) return;
  auto add = [&](double rx, double ry, double rw, double rh) {
    rects.push_back(BlockRect{rx, ry, rw, rh, std::string(color)});
  };
  switch (cp) {
    case 0x2580: add(x, y, w, h / 2); break;
    case 0x2581: add(x, y + 7 * h / 8, w, h / 8); break;
    case 0x2582: add(x, y + 3 * h / 4, w, h / 4); break;
    // y grows downwards, so a block resting on the cell's bottom starts below the empty part: with
    // y 0 and h 16 this one starts at 10 and is 6 high.
    case 0x2583: add(x, y + 5 * h / 8, w, 3 * h / 8); break;
    case 0x2584: add(x, y + h / 2, w, h / 2); break;
    case 0x2585: add(x, y + 3 * h / 8, w, 5 * h / 8); break;
    case 0x2586: add(x, y + h / 4, w, 3 * h / 4); break;
    case 0x2587: add(x, y + h / 8, w, 7 * h / 8); break;
    case 0x2588: add(x, y, w, h); break;
    case 0x2589: add(x, y, 7 * w / 8, h); break;
    case 0x258A: add(x, y, 3 * w / 4, h); break;
    case 0x258B: add(x, y, 5 * w / 8, h); break;
    case 0x258C: add(x, y, w / 2, h); break;
    case 0x258D: add(x, y, 3 * w / 8, h); break;
    case 0x258E: add(x, y, w / 4, h); break;
    case 0x258F: add(x, y, w / 8, h); break;
    case 0x2590: add(x + w / 2, y, w / 2, h); break;
    case 0x2594: add(x, y, w, h / 8); break;
    case 0x2595: add(x + 7 * w / 8, y, w / 8, h); break;
    case 0x2596: add(x, y + h / 2, w / 2, h / 2); break;
    case 0x2597: add(x + w / 2, y + h / 2, w / 2, h / 2); break;
    case 0x2598: add(x, y, w / 2, h / 2); break;
    // Three filled quadrants are split into a quarter and a full half that touch without
    // overlapping.
    case 0x2599: add(x, y, w / 2, h / 2); add(x, y + h / 2, w, h / 2); break;
    case 0x259A:
      add(x, y, w / 2, h / 2);
      add(x + w / 2, y + h / 2, w / 2, h / 2);
      break;
    case 0x259B: add(x, y, w, h / 2); add(x, y + h / 2, w / 2, h / 2); break;
    case 0x259C:
      add(x, y, w, h / 2);
      add(x + w / 2, y + h / 2, w / 2, h / 2);
      break;
    case 0x259D: add(x + w / 2, y, w / 2, h / 2); break;
    case 0x259E:
      add(x + w / 2, y, w / 2, h / 2);
      add(x, y + h / 2, w / 2, h / 2);
      break;
    case 0x259F:
      add(x + w / 2, y, w / 2, h / 2);
      add(x, y + h / 2, w, h / 2);
      break;
    default: break;
  }
}

// Joins rectangles that touch or overlap along a row into wider ones. Three full blocks of width 8
// at x 0, 8 and 16 become one of width 24. The vector is reordered but not emptied, so the caller
// clears it before collecting the next group.
void RenderMergedBlockRects(SvgWriter& w, std::vector<BlockRect>& rects,
                            SvgElementRegistry* registry) {
  if (rects.empty()) return;
  // x comes last so that rectangles of equal y, height and colour stand together from left to
  // right, as the single pass below needs. The comparisons are exact because a tolerance would not
  // give std::sort a consistent order.
  std::sort(rects.begin(), rects.end(), [](const BlockRect& a, const BlockRect& b) {
    if (a.y != b.y) return a.y < b.y;
    if (a.height != b.height) return a.height < b.height;
    if (int c = a.color.compare(b.color); c != 0) return c < 0;
    return a.x < b.x;
  });
  auto write = [&](const BlockRect& r) {
    if (registry != nullptr) {
      registry->AppendRect(w, "q", r.x, r.y, r.width, r.height, r.color,
                           std::string_view(r.color), 2.0, true);
    } else {
      AppendRectAttributes(w, r.x, r.y, r.width, r.height, r.color);
    }
  };
  BlockRect current = rects[0];
  for (size_t i = 1; i < rects.size(); ++i) {
    const BlockRect& next = rects[i];
    // The tolerance of 0.001 absorbs rounding in computed coordinates. A pair that just misses it
    // costs an extra element and nothing else.
    if (std::fabs(next.y - current.y) < 0.001 &&
        std::fabs(next.height - current.height) < 0.001 &&
        text::EqualsIgnoreCase(next.color, current.color) &&
        next.x <= current.x + current.width + 0.001) {
      // The maximum keeps the right edge when the next rectangle ends inside the current one: 0 to
      // 16 followed by 4 to 8 stays 16 wide.
      current.width =
          std::max(current.x + current.width, next.x + next.width) - current.x;
    } else {
      write(current);
      current = next;
    }
  }
  // The loop writes a run when the next one starts, so the last run is still pending here.
  write(current);
}

namespace {

// Sorts the segments of one direction, joins those that meet on the same line with the same colour
// and stroke width, and appends each run to `out` as a filled rectangle. With a tolerance of 0.08,
// the segments 0 to 4, 4 to 8 and 20 to 24 give two runs, 0 to 8 and 20 to 24.
void MergeAxis(std::vector<AxisSegment>& segments, double tolerance,
               bool horizontal, std::vector<BoxRect>& out) {
  if (segments.empty()) return;
  std::sort(segments.begin(), segments.end(),
            [](const AxisSegment& a, const AxisSegment& b) {
              if (a.position != b.position) return a.position < b.position;
              if (int c = a.color.compare(b.color); c != 0) return c < 0;
              if (a.stroke_width != b.stroke_width) {
                return a.stroke_width < b.stroke_width;
              }
              return a.start < b.start;
            });
  auto emit = [&](const AxisSegment& g, double start, double end) {
    // The line is centred on its position: a horizontal one at 10 with stroke width 2 from 0 to 24
    // becomes x 0, y 9, width 24, height 2.
    double half = g.stroke_width / 2;
    if (horizontal) {
      out.push_back(BoxRect{start, g.position - half, end - start,
                            g.stroke_width, g.color});
    } else {
      out.push_back(BoxRect{g.position - half, start, g.stroke_width,
                            end - start, g.color});
    }
  };
  size_t i = 0;
  while (i < segments.size()) {
    // The reference stays valid because the vector isn't changed after the sort. The run is
    // tracked in `start` and `end`, as one group can hold several runs.
    const AxisSegment& head = segments[i];
    double start = head.start;
    double end = head.end;
    size_t j = i + 1;
    for (; j < segments.size(); ++j) {
      const AxisSegment& s = segments[j];
      // Exact equality matches the exact sort, so each group is one contiguous range and ends at
      // the first mismatch.
      bool same_group = s.position == head.position &&
                        s.stroke_width == head.stroke_width &&
                        s.color == head.color;
      if (!same_group) break;
      if (s.start <= end + tolerance) {
        end = std::max(end, s.end);
      } else {
        // A gap closes the run but not the group, so the scan goes on with the same head.
        emit(head, start, end);
        start = s.start;
        end = s.end;
      }
    }
    emit(head, start, end);
    i = j;
  }
}

}  // namespace

// Turns all line segments of a group into one filled path per colour. `rects` and `path_builder`
// are scratch buffers that are overwritten, while the two segment vectors are sorted in place and
// left for the caller to clear.
void RenderMergedBoxSegments(SvgWriter& w, std::vector<AxisSegment>& horizontal,
                             std::vector<AxisSegment>& vertical,
                             double cell_width, double row_height,
                             SvgElementRegistry* registry,
                             std::vector<BoxRect>& rects,
                             std::string& path_builder) {
  if (horizontal.empty() && vertical.empty()) return;
  // One hundredth of the smaller cell side, so a cell of 8 by 16 gives 0.08: enough for rounding,
  // far too little to close a visible gap.
  double tolerance = std::min(cell_width, row_height) * 0.01;
  rects.clear();
  MergeAxis(horizontal, tolerance, true, rects);
  MergeAxis(vertical, tolerance, false, rects);
  // The stable sort keeps horizontal before vertical rectangles within a colour. Equal groups thus
  // give the same path text, which the registry needs to recognise a repeat.
  std::stable_sort(rects.begin(), rects.end(),
                   [](const BoxRect& a, const BoxRect& b) {
                     return a.color.compare(b.color) < 0;
                   });
  size_t i = 0;
  while (i < rects.size()) {
    path_builder.clear();
    SvgWriter pw(path_builder);
    size_t j = i;
    for (; j < rects.size() && rects[j].color == rects[i].color; ++j) {
      // Each rectangle is a closed subpath: x 0, y 9, width 24, height 2 runs M0 9, H24, V11, H0,
      // Z. All turn the same way, so under SVG's default nonzero fill rule the crossings of
      // horizontal and vertical lines stay filled.
      const BoxRect& r = rects[j];
      pw.Append('M').Append(r.x).Append(' ').Append(r.y).Append('H')
          .Append(r.x + r.width).Append('V').Append(r.y + r.height).Append('H')
          .Append(r.x).Append('Z');
    }
    if (registry != nullptr) {
      registry->AppendPath(w, path_builder, rects[i].color);
    } else {
      w.Append("<path d=\"").Append(path_builder).Append("\" fill=\"")
          .AppendEscaped(rects[i].color).Append("\"/>\n");
    }
    // The first comparison is of an element with itself, so j is past i and the loop moves on.
    i = j;
  }
}

// Draws each corner as a quadratic curve from the middle of a side edge to the middle of the top
// or bottom edge, with the cell's centre as control point. For 0x256D in a cell of 8 by 16 at the
// origin it runs from 8,8 to 4,16 with the control point at 4,8.
void RenderRoundedCorners(SvgWriter& w,
                          const std::vector<RoundedCorner>& corners) {
  for (const RoundedCorner& c : corners) {
    double cx = c.x + c.width / 2;
    double cy = c.y + c.height / 2;
    // sx picks the left or right edge and ey the top or bottom one; the starting values, left and
    // top, also serve a character without a case.
    double sx = c.x, ey = c.y;
    switch (c.character) {
      case 0x256D: sx = c.x + c.width; ey = c.y + c.height; break;
      case 0x256E: sx = c.x; ey = c.y + c.height; break;
      case 0x256F: sx = c.x; ey = c.y; break;
      case 0x2570: sx = c.x + c.width; ey = c.y; break;
      default: break;
    }
    w.Append("<path d=\"M").Append(sx).Append(' ').Append(cy).Append('Q')
        .Append(cx).Append(' ').Append(cy).Append(' ').Append(cx).Append(' ')
        .Append(ey).Append("\" fill=\"none\" stroke=\"").AppendEscaped(c.color)
        .Append("\" stroke-width=\"").Append(c.stroke_width).Append("\"/>\n");
  }
}

}  // namespace scrivette::svg
