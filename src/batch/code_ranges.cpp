/*
 * Finds the parts of a Markdown text that are code, as sorted, disjoint half-open ranges of byte
 * offsets. FindExcludedRanges runs three passes: fenced and indented blocks, then HTML pre and
 * code elements, then backtick spans. Each later pass skips what the earlier ones found, so the
 * order settles which kind of code wins. Merge must run between passes because RangeCursor relies
 * on sorted, disjoint input, and IsInside relies on it too.
 */
#include "batch/code_ranges.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "batch/text_util.h"
#include "common/text.h"

namespace scrivette::batch {
namespace {

// Offsets count from the start of the whole text, so ranges can be built from them directly. For
// "a\r\nb" the first line is 0, 1, 3 and the second 3, 4, 4.
struct Line {
  size_t start;      // first character
  size_t text_end;   // end of the text, a carriage return before the break excluded
  size_t next;       // first character of the next line (the text's end for the last)
};

std::vector<Line> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  size_t pos = 0;
  while (true) {
    size_t lf = text.find('\n', pos);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    size_t text_end = end > pos && text[end - 1] == '\r' ? end - 1 : end;
    // A text that ends in a line break gets one more, empty line, and an empty text gets one line,
    // so the result is never empty.
    lines.push_back({pos, text_end, lf == std::string_view::npos ? text.size() : lf + 1});
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  return lines;
}

// The fence now open: its character and run length decide what may close it, quote_depth is the
// number of '>' markers before it, and start is the offset of its line in the whole text.
struct FenceState {
  char character;
  size_t length;
  int quote_depth;
  size_t start;
};

// Block-quote markers in front of the line's content: (depth, content offset).
std::pair<int, size_t> GetContainerStart(std::string_view line) {
  int depth = 0;
  size_t pos = 0;
  while (true) {
    size_t p = pos;
    // Up to three spaces may precede each '>'. They are skipped on a copy of the position, so when
    // no marker follows, the returned offset still includes them and the callers can measure the
    // indentation.
    for (int i = 0; i < 3 && p < line.size() && line[p] == ' '; ++i) ++p;
    if (p < line.size() && line[p] == '>') {
      ++depth;
      ++p;
      // One space after '>' belongs to the marker and does not count as indentation of the
      // content.
      if (p < line.size() && line[p] == ' ') ++p;
      pos = p;
    } else {
      return {depth, pos};
    }
  }
}

// A fourth space is left in place, so the fence checks then see a space instead of a fence
// character.
size_t SkipUpToThreeSpaces(std::string_view line, size_t pos) {
  for (int i = 0; i < 3 && pos < line.size() && line[pos] == ' '; ++i) ++pos;
  return pos;
}

size_t RunLength(std::string_view line, size_t pos, char c) {
  size_t n = 0;
  while (pos + n < line.size() && line[pos + n] == c) ++n;
  return n;
}

std::optional<FenceState> TryGetFenceOpen(std::string_view line, size_t content) {
  size_t p = SkipUpToThreeSpaces(line, content);
  if (p >= line.size() || (line[p] != '`' && line[p] != '~')) return std::nullopt;
  char c = line[p];
  size_t run = RunLength(line, p, c);
  if (run < 3) return std::nullopt;
  // A backtick fence may not have another backtick later on its line: "```a```" is an inline span,
  // not a fence. Tilde fences have no such limit.
  if (c == '`' && line.find('`', p + run) != std::string_view::npos) return std::nullopt;
  // Depth and start are unknown here; AddBlockCodeRanges fills them in.
  return FenceState{c, run, 0, 0};
}

// The closing run may be longer than the opening one but not shorter, and only white space may
// follow it. Four backticks close a fence of three, while "```cpp" does not.
bool IsFenceClose(std::string_view line, size_t content, const FenceState& fence) {
  size_t p = SkipUpToThreeSpaces(line, content);
  size_t run = RunLength(line, p, fence.character);
  if (run < fence.length) return false;
  return IsWhiteSpaceOnly(line.substr(p + run));
}

// True once the indentation passes three columns, with a tab counted as four: four spaces or a
// single tab are enough, even on an otherwise blank line. Three spaces or an empty line are not.
bool IsIndentedCode(std::string_view line, size_t content) {
  int columns = 0;
  for (size_t p = content; p < line.size(); ++p) {
    if (line[p] == ' ') {
      columns += 1;
    } else if (line[p] == '\t') {
      columns += 4;
    } else {
      return false;
    }
    if (columns > 3) return true;
  }
  return false;
}

// Works line by line with at most one fence open. Ranges cover whole lines including their line
// breaks, and are added in ascending order.
void AddBlockCodeRanges(std::string_view text, std::vector<TextRange>& ranges) {
  std::vector<Line> lines = SplitLines(text);
  size_t first = 0;
  auto trimmed = [&](const Line& l) {
    return TrimWhiteSpace(text.substr(l.start, l.text_end - l.start));
  };
  // Front matter counts only when the very first line is "---". Its lines are skipped here, so
  // indented values in it are not taken for code blocks.
  if (!lines.empty() && trimmed(lines[0]) == "---") {
    size_t i = 1;
    while (i < lines.size() && trimmed(lines[i]) != "---") ++i;
    if (i >= lines.size()) return;  // front matter to the end
    first = i + 1;
  }
  std::optional<FenceState> open;
  for (size_t i = first; i < lines.size(); ++i) {
    const Line& l = lines[i];
    std::string_view line = text.substr(l.start, l.text_end - l.start);
    auto [depth, content] = GetContainerStart(line);
    if (open) {
      // The depth must match: inside a fence opened outside any quote, a line "> ```" has depth 1
      // and is content.
      if (depth == open->quote_depth && IsFenceClose(line, content, *open)) {
        ranges.push_back({open->start, l.next});
        open.reset();
      }
      // Nothing inside an open fence is looked at as a new fence or as indented code.
      continue;
    }
    if (std::optional<FenceState> fence = TryGetFenceOpen(line, content)) {
      fence->quote_depth = depth;
      fence->start = l.start;
      open = fence;
      continue;
    }
    if (IsIndentedCode(line, content)) ranges.push_back({l.start, l.next});
  }
  // A fence that is never closed runs to the end of the text.
  if (open) ranges.push_back({open->start, text.size()});
}

// Walks forward through sorted ranges; positions asked about never go back.
class RangeCursor {
 public:
  // Keeps a reference, so the vector must outlive the cursor and stay unchanged. That is why the
  // passes below write to a separate vector.
  explicit RangeCursor(const std::vector<TextRange>& ranges) : ranges_(ranges) {}
  // When `pos` lies in a range, the position to continue at; else none.
  std::optional<size_t> SkipFrom(size_t pos) {
    while (index_ < ranges_.size() && ranges_[index_].end <= pos) ++index_;
    // Ranges ending at or before pos are already dropped, so the result lies beyond pos and the
    // calling loops make progress.
    if (index_ < ranges_.size() && ranges_[index_].start <= pos)
      return std::max(ranges_[index_].end, pos + 1);
    return std::nullopt;
  }

 private:
  const std::vector<TextRange>& ranges_;
  size_t index_ = 0;
};

bool IsAsciiSpaceOrUnicode(std::string_view text, size_t pos) { return WhiteSpaceAt(text, pos) > 0; }

// The tag name ("pre" or "code") that opens an element at `pos`, if any.
std::string_view TryGetHtmlCodeTag(std::string_view text, size_t pos) {
  for (std::string_view name : {std::string_view("pre"), std::string_view("code")}) {
    size_t after = pos + 1 + name.size();
    if (after > text.size()) continue;
    if (!text::EqualsIgnoreCase(text.substr(pos + 1, name.size()), name)) continue;
    // The name must end here, so "<prefix>" is not taken for "<pre". A tag name cut off by the end
    // of the text still counts.
    if (after == text.size() || text[after] == '>' || IsAsciiSpaceOrUnicode(text, after)) return name;
  }
  return {};
}

size_t FindIgnoreCase(std::string_view text, std::string_view needle, size_t from) {
  if (needle.empty()) return from;
  for (size_t i = from; i + needle.size() <= text.size(); ++i) {
    if (text::EqualsIgnoreCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

// Each range runs from the '<' of the opening tag past the '>' of the closing one. A nested
// element is not tracked: the first closing tag of the same name ends the range.
void AddHtmlCodeRanges(std::string_view text, const std::vector<TextRange>& excluded,
                       std::vector<TextRange>& ranges) {
  RangeCursor cursor(excluded);
  size_t pos = 0;
  while (pos < text.size()) {
    if (std::optional<size_t> next = cursor.SkipFrom(pos)) {
      pos = *next;
      continue;
    }
    if (text[pos] != '<') {
      ++pos;
      continue;
    }
    std::string_view name = TryGetHtmlCodeTag(text, pos);
    if (name.empty()) {
      ++pos;
      continue;
    }
    size_t open_end = text.find('>', pos + 1);
    // An opening tag without '>' makes the rest of the text code, and so does an element without a
    // closing tag below.
    if (open_end == std::string_view::npos) {
      ranges.push_back({pos, text.size()});
      return;
    }
    // The '>' is left out of the needle so that "</pre >" is found too; it is looked up separately
    // afterwards.
    std::string closing = "</" + std::string(name);
    size_t close = FindIgnoreCase(text, closing, open_end + 1);
    if (close == std::string_view::npos) {
      ranges.push_back({pos, text.size()});
      return;
    }
    size_t close_end = text.find('>', close + closing.size());
    size_t end = close_end == std::string_view::npos ? text.size() : close_end + 1;
    ranges.push_back({pos, end});
    pos = end;
  }
}

// Pairs a run of backticks with the next run of exactly the same length outside the excluded
// ranges. In "``a`b``" the opening run has length 2, the single backtick at 3 is passed over, and
// the run at 5 closes the span as 0 to 7.
void AddInlineCodeRanges(std::string_view text, const std::vector<TextRange>& excluded,
                         std::vector<TextRange>& ranges) {
  RangeCursor cursor(excluded);
  // A run length that found no partner after some position finds none after
  // any later position either: remembering it keeps the pass linear.
  std::set<size_t> unmatched;
  size_t pos = 0;
  while (pos < text.size()) {
    if (std::optional<size_t> next = cursor.SkipFrom(pos)) {
      pos = *next;
      continue;
    }
    if (text[pos] != '`') {
      ++pos;
      continue;
    }
    size_t run = RunLength(text, pos, '`');
    size_t open_end = pos + run;
    std::optional<size_t> close;
    if (!unmatched.contains(run)) {
      // The search needs its own cursor: the outer one cannot go back, and its position must stay
      // at pos in case no partner turns up.
      RangeCursor search(excluded);
      size_t p = open_end;
      while (p < text.size()) {
        if (std::optional<size_t> next = search.SkipFrom(p)) {
          p = *next;
          continue;
        }
        if (text[p] != '`') {
          ++p;
          continue;
        }
        size_t n = RunLength(text, p, '`');
        if (n == run) {
          close = p + n;
          break;
        }
        // Steps over the whole run; advancing by one would let the tail of a longer run pass for a
        // shorter one.
        p += n;
      }
      if (!close) unmatched.insert(run);
    }
    if (close) {
      ranges.push_back({pos, *close});
      pos = *close;
    } else {
      // Without a partner the backticks are plain text, and scanning resumes after the whole run.
      pos = open_end;
    }
  }
}

}  // namespace

std::vector<TextRange> MarkdownCodeContext::Merge(std::vector<TextRange> ranges) {
  std::sort(ranges.begin(), ranges.end(), [](const TextRange& a, const TextRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<TextRange> out;
  for (const TextRange& r : ranges) {
    // Touching ranges are joined as well: 0 to 5 and 5 to 8 become 0 to 8. The maximum below
    // matters for nested ranges, where 0 to 10 followed by 2 to 4 must keep its end at 10.
    if (!out.empty() && out.back().end >= r.start) {
      out.back().end = std::max(out.back().end, r.end);
    } else {
      out.push_back(r);
    }
  }
  return out;
}

std::vector<TextRange> MarkdownCodeContext::FindExcludedRanges(std::string_view text) {
  std::vector<TextRange> ranges;
  if (text.empty()) return ranges;
  AddBlockCodeRanges(text, ranges);
  // The cursor in the next pass needs sorted, disjoint ranges, so the blocks are merged before
  // they are used as exclusions.
  ranges = Merge(std::move(ranges));
  std::vector<TextRange> html;
  AddHtmlCodeRanges(text, ranges, html);
  ranges.insert(ranges.end(), html.begin(), html.end());
  ranges = Merge(std::move(ranges));
  std::vector<TextRange> inline_spans;
  AddInlineCodeRanges(text, ranges, inline_spans);
  ranges.insert(ranges.end(), inline_spans.begin(), inline_spans.end());
  return Merge(std::move(ranges));
}

// Needs the output of Merge. The search finds the first range starting after the offset, so the
// one before it is the only candidate. Ends are exclusive: with a range from 3 to 7, offset 3 is
// inside and 7 is not.
bool MarkdownCodeContext::IsInside(const std::vector<TextRange>& ranges, size_t offset) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), offset,
                             [](size_t value, const TextRange& r) { return value < r.start; });
  if (it == ranges.begin()) return false;
  --it;
  return offset < it->end;
}

}  // namespace scrivette::batch
