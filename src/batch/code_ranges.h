// The stretches of a Markdown or MDX document that are code: fenced blocks
// (also inside block quotes), indented lines, HTML `pre` and `code` elements
// and inline code spans. A capture marker whose first character lies in one
// of them is an example in the documentation, not a marker.
//
// This is not a Markdown parser. It knows exactly these constructs, with two
// simplifications: any line indented by four columns is code (there is no
// rule about a preceding paragraph), and a closing HTML tag is recognised by
// its name's start only.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace scrivette::batch {

// Byte offsets into the document: [start, end).
struct TextRange {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const TextRange&) const = default;
};

class MarkdownCodeContext {
 public:
  // Sorted, disjoint and never touching. Never fails.
  static std::vector<TextRange> FindExcludedRanges(std::string_view text);
  // Whether `offset` lies inside one of the sorted `ranges`.
  static bool IsInside(const std::vector<TextRange>& ranges, size_t offset);
  // Sorts and joins ranges that overlap or touch.
  static std::vector<TextRange> Merge(std::vector<TextRange> ranges);
};

}  // namespace scrivette::batch
