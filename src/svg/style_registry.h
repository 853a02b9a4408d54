// Text styles become generated CSS classes ("aa", "ab", ...), registered
// before the style block is written so that every class is defined once and
// shared by all runs of that style.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "svg/svg_writer.h"
#include "terminal/packed_style.h"

namespace scrivette::svg {

// A class's colours packed (see ColourTable) and its flags: a picture of a
// log in a million distinct colours keeps a million of these.
struct TextStyleKey {
  uint32_t foreground = ColourTable::kNone;
  uint32_t underline_color = ColourTable::kNone;
  uint32_t flags = 0;

  friend bool operator==(const TextStyleKey&, const TextStyleKey&) = default;
};

struct TextStyleKeyHash {
  uint64_t operator()(const TextStyleKey& k) const;
};

class SvgStyleRegistry {
 public:
  // Bijective base 26 after adding 26: "aa".."zz", then "aaa".
  static std::string GetClassName(size_t index);
  static void AppendClassName(std::string& out, size_t index);

  // The class of the key, registering it when new. The returned view stays
  // valid until the next call.
  std::string_view GetTextClass(std::string_view foreground, bool bold,
                                bool italic, bool underline,
                                bool strikethrough, bool overline,
                                const std::optional<std::string>& underline_color);

  // One rule per class in registration order, after a line feed. Colours
  // that are not plain CSS colour tokens are replaced (see SafeCssColor).
  void AppendCss(SvgWriter& writer) const;

  size_t size() const { return keys_.size(); }

 private:
  KeyIndex<TextStyleKey, TextStyleKeyHash> keys_;
  ColourTable colours_;
  // The name GetTextClass answered last.
  std::string name_;
};

// A colour fit to stand inside a CSS rule: hex colours, colour names and
// functional notations made of letters, digits, '#', '(', ')', ',', '.',
// '%', '+', '-', '/' and spaces. Anything else (which could close the rule
// or the style element) is replaced by "currentColor".
std::string_view SafeCssColor(std::string_view colour);

// Text colour after the bold/faint intensity factor: bold x1.2, faint x0.75.
// Only "#RRGGBB" colours change; the result is upper-case hex.
std::string ApplyIntensity(std::string_view colour, bool bold, bool faint);
// Writes the adjusted colour into `out` (no allocation when it fits).
void ApplyIntensity(std::string_view colour, bool bold, bool faint,
                    std::string& out);
bool TryParseHexColor(std::string_view colour, int& r, int& g, int& b);

}  // namespace scrivette::svg
