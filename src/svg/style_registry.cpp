/*
 * Turns distinct text styles into short CSS class names and later writes one rule for each.
 * GetTextClass packs colours and decorations into a key, and the key's index in keys_ alone
 * determines its name, so AppendCss can rebuild the same names without storing them. Colours pass
 * through SafeCssColor when the rules are written, not when a style is registered. The hex and
 * intensity functions at the end work without the registry.
 */
#include "svg/style_registry.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"

namespace scrivette::svg {

namespace {

constexpr uint32_t kBold = 1, kItalic = 2, kUnderline = 4, kStrikethrough = 8, kOverline = 16;

}  // namespace

// The two 32-bit colours fill one 64-bit word, so the flags are mixed as a word of their own.
uint64_t TextStyleKeyHash::operator()(const TextStyleKey& k) const {
  return MixSignature(uint64_t{k.foreground} | uint64_t{k.underline_color} << 32) ^
         MixSignature(k.flags + 0x9E3779B97F4A7C15ull);
}

void SvgStyleRegistry::AppendClassName(std::string& out, size_t index) {
  char letters[16];
  int n = 0;
  // Starting at 26 skips the one-letter names: index 0 gives "aa", 675 gives "zz" and 676 gives
  // "aaa".
  size_t a = index + 26;
  while (true) {
    letters[n++] = static_cast<char>('a' + a % 26);
    if (a / 26 == 0) break;
    // The minus one makes 'a' count as a digit in the higher places instead of a leading zero.
    // Letters are found last first, hence the reversed copy below.
    a = a / 26 - 1;
  }
  while (n > 0) out.push_back(letters[--n]);
}

std::string SvgStyleRegistry::GetClassName(size_t index) {
  std::string out;
  AppendClassName(out, index);
  return out;
}

std::string_view SvgStyleRegistry::GetTextClass(
    std::string_view foreground, bool bold, bool italic, bool underline,
    bool strikethrough, bool overline,
    const std::optional<std::string>& underline_color) {
  TextStyleKey key;
  key.foreground = colours_.Pack(foreground);
  key.underline_color = colours_.PackOptional(underline_color);
  key.flags = (bold ? kBold : 0) | (italic ? kItalic : 0) | (underline ? kUnderline : 0) |
              (strikethrough ? kStrikethrough : 0) | (overline ? kOverline : 0);
  name_.clear();
  // A key seen before yields its old index and so its old name.
  AppendClassName(name_, keys_.Insert(key));
  return name_;
}

void SvgStyleRegistry::AppendCss(SvgWriter& w) const {
  w.Append('\n');
  std::string name, colour;
  for (uint32_t i = 0; i < keys_.size(); ++i) {
    const TextStyleKey& k = keys_[i];
    name.clear();
    AppendClassName(name, i);
    colours_.Unpack(k.foreground, colour);
    w.Append(".kx .").Append(name).Append("{fill:").Append(SafeCssColor(colour));
    if (k.flags & kBold) w.Append(";font-weight:bold");
    if (k.flags & kItalic) w.Append(";font-style:italic");
    const bool underline = (k.flags & kUnderline) != 0;
    const bool strikethrough = (k.flags & kStrikethrough) != 0;
    const bool overline = (k.flags & kOverline) != 0;
    if (underline || strikethrough || overline) {
      w.Append(";text-decoration:");
      bool first = true;
      auto word = [&](bool on, const char* text) {
        if (!on) return;
        if (!first) w.Append(' ');
        w.Append(text);
        first = false;
      };
      word(underline, "underline");
      word(strikethrough, "line-through");
      word(overline, "overline");
    }
    // Must follow text-decoration, because that shorthand resets the decoration colour.
    if (k.underline_color != ColourTable::kNone) {
      colours_.Unpack(k.underline_color, colour);
      w.Append(";text-decoration-color:").Append(SafeCssColor(colour));
    }
    w.Append("}\n");
  }
}

// The result views the argument or a literal, so it may not outlive the caller's string. One
// character outside the list, such as ';', '}' or '<', rejects the whole colour, as does a length
// over 128 bytes.
std::string_view SafeCssColor(std::string_view colour) {
  if (colour.empty() || colour.size() > 128) return "currentColor";
  for (char c : colour) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == '#' || c == '(' || c == ')' ||
              c == ',' || c == '.' || c == '%' || c == '+' || c == '-' ||
              c == '/' || c == ' ';
    if (!ok) return "currentColor";
  }
  return colour;
}

namespace {

int HexNibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The outputs are written only on success: "#1E90FF" gives 30, 144 and 255, while a short form
// such as "#FFF" fails on its length.
bool TryParseHexColor(std::string_view colour, int& r, int& g, int& b) {
  if (colour.size() != 7 || colour[0] != '#') return false;
  int v[6];
  for (int i = 0; i < 6; ++i) {
    v[i] = HexNibble(colour[static_cast<size_t>(i) + 1]);
    if (v[i] < 0) return false;
  }
  r = v[0] * 16 + v[1];
  g = v[2] * 16 + v[3];
  b = v[4] * 16 + v[5];
  return true;
}

void ApplyIntensity(std::string_view colour, bool bold, bool faint,
                    std::string& out) {
  // Bold and faint together multiply to 0.9, so they darken slightly and do not cancel out.
  double factor = bold ? 1.2 : 1.0;
  if (faint) factor *= 0.75;
  int rgb[3];
  // Without a change of intensity, or for a colour that is not "#RRGGBB", the text is copied as it
  // stands, letter case included.
  if (std::fabs(factor - 1.0) < 0.0001 ||
      !TryParseHexColor(colour, rgb[0], rgb[1], rgb[2])) {
    out.assign(colour);
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.assign("#");
  for (int channel : rgb) {
    // Ties to even, as the colour arithmetic is specified.
    double scaled = numbers::RoundHalfToEven(channel * factor);
    // Bold takes 128 to 153.6, rounded to 154 and written "9A"; 255 would become 306 and is held
    // at 255.
    int v = static_cast<int>(std::clamp(scaled, 0.0, 255.0));
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 15]);
  }
}

std::string ApplyIntensity(std::string_view colour, bool bold, bool faint) {
  std::string out;
  ApplyIntensity(colour, bold, faint, out);
  return out;
}

}  // namespace scrivette::svg
