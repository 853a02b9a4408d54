// Text styles become generated CSS classes ("aa", "ab", ...), registered
// before the style block is written so that every class is defined once and
// shared by all runs of that style.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "svg/svg_writer.h"

namespace scrivette::svg {

struct TextStyleKey {
  std::string foreground;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool strikethrough = false;
  bool overline = false;
  std::optional<std::string> underline_color;

  friend bool operator==(const TextStyleKey&, const TextStyleKey&) = default;
};

struct TextStyleKeyHash {
  size_t operator()(const TextStyleKey& k) const;
};

class SvgStyleRegistry {
 public:
  // Bijective base 26 after adding 26: "aa".."zz", then "aaa".
  static std::string GetClassName(size_t index);
  static void AppendClassName(std::string& out, size_t index);

  // The class of the key, registering it when new. The returned view stays
  // valid for the registry's life.
  std::string_view GetTextClass(std::string_view foreground, bool bold,
                                bool italic, bool underline,
                                bool strikethrough, bool overline,
                                const std::optional<std::string>& underline_color);

  // One rule per class in registration order, after a line feed. Colours
  // that are not plain CSS colour tokens are replaced (see SafeCssColor).
  void AppendCss(SvgWriter& writer) const;

  size_t size() const { return keys_.size(); }
  const TextStyleKey& Key(size_t index) const { return keys_[index]; }

 private:
  std::unordered_map<TextStyleKey, size_t, TextStyleKeyHash> index_;
  std::vector<TextStyleKey> keys_;
  std::vector<std::string> names_;
  TextStyleKey probe_;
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
