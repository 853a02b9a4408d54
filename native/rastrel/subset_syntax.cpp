/*
 * Turns the text of SVG attributes and small style sheets into numbers, colours, matrices, paths
 * and CSS rules. A cursor that reads one number at a time serves single values, transform
 * arguments, point lists and path data alike, while the style sheet reader cuts its text into
 * blocks and passes selectors and declarations to readers of their own. The calls share no state,
 * so their order is free. Malformed input gives nullopt or false, and a reader that fills an
 * output argument may have stored part of the result by then, so the caller has to drop it.
 */
#include "rastrel/subset_syntax.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>

namespace scrivette::rastrel::subset {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  // Comparing the lengths first keeps b[i] inside b and makes a mere prefix, "rgb" against "rgba",
  // count as different.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  }
  return true;
}

// Reads numbers the way SVG lists and path data write them: separated by
// white space and at most one comma, or by nothing when the next sign or
// point makes the boundary clear ("10-5", "0.5.5").
class NumberScanner {
 public:
  // Keeps a view, so the text has to outlive the scanner.
  explicit NumberScanner(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (at_ < text_.size() && IsSpace(text_[at_])) ++at_;
  }
  // Takes at most one comma: in "1,,2" the second one stays and makes the next Number() fail.
  void SkipSeparator() {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == ',') {
      ++at_;
      SkipSpace();
    }
  }
  bool AtEnd() {
    SkipSpace();
    return at_ >= text_.size();
  }
  // Answers NUL at the end, which is no digit, sign, letter or flag, so callers can test the
  // result without asking for the end first.
  char Peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  // Does not check for the end; ParsePathData calls it only after Peek() has returned a letter.
  void Advance() { ++at_; }
  bool AtNumber() {
    SkipSpace();
    const char c = Peek();
    return IsDigit(c) || c == '-' || c == '+' || c == '.';
  }

  // Finds the extent of one number by hand and lets from_chars convert just that stretch. The
  // cursor moves past the number only on success, and what follows stays for the next call:
  // "0.5.5" gives 0.5 and then .5, "10-5" gives 10 and then -5.
  std::optional<double> Number() {
    SkipSpace();
    const std::size_t start = at_;
    std::size_t i = at_;
    if (i < text_.size() && (text_[i] == '-' || text_[i] == '+')) ++i;
    const std::size_t digits_start = i;
    while (i < text_.size() && IsDigit(text_[i])) ++i;
    bool any_digit = i > digits_start;
    if (i < text_.size() && text_[i] == '.') {
      ++i;
      const std::size_t fraction_start = i;
      while (i < text_.size() && IsDigit(text_[i])) ++i;
      any_digit = any_digit || i > fraction_start;
    }
    // A digit is needed before or after the point, so ".5" passes while ".", "-" and an empty rest
    // fail. Leaving here also guarantees that text_[parse_from] below has a character to read.
    if (!any_digit) return std::nullopt;
    // An 'e' belongs to the number only with a digit behind it: "2e3" is taken whole, while in
    // "2em" the number ends after the 2.
    if (i < text_.size() && (text_[i] == 'e' || text_[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < text_.size() && (text_[j] == '-' || text_[j] == '+')) ++j;
      if (j < text_.size() && IsDigit(text_[j])) {
        while (j < text_.size() && IsDigit(text_[j])) ++j;
        i = j;
      }
    }
    std::size_t parse_from = start;
    // from_chars accepts a leading '-' but no '+'.
    if (text_[parse_from] == '+') ++parse_from;
    double value = 0.0;
    const auto result = std::from_chars(text_.data() + parse_from, text_.data() + i, value);
    // A value too large for a double, such as 1e999, comes back from from_chars as an error, so
    // only finite numbers leave here.
    if (result.ec != std::errc() || result.ptr != text_.data() + i || !std::isfinite(value)) {
      return std::nullopt;
    }
    at_ = i;
    return value;
  }

  // An arc flag: a single 0 or 1, which may run into the next number.
  std::optional<bool> Flag() {
    // Takes one character, not a whole number, so the "0110" of a packed arc gives the flags 0 and
    // 1 and leaves 10 for the x coordinate.
    SkipSpace();
    const char c = Peek();
    if (c != '0' && c != '1') return std::nullopt;
    ++at_;
    return c == '1';
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

struct NamedColor {
  std::string_view name;
  // Packed as 0xRRGGBB, red in the top byte; ParseColor shifts the channels out again.
  unsigned rgb;
};
// The names built-in and installed themes are seen to use; any other
// name sends the document to the general renderer.
constexpr NamedColor kNamedColors[] = {
    {"black", 0x000000},  {"white", 0xffffff},   {"red", 0xff0000},    {"green", 0x008000},
    {"blue", 0x0000ff},   {"yellow", 0xffff00},  {"cyan", 0x00ffff},   {"magenta", 0xff00ff},
    {"gray", 0x808080},   {"grey", 0x808080},    {"silver", 0xc0c0c0}, {"maroon", 0x800000},
    {"olive", 0x808000},  {"lime", 0x00ff00},    {"aqua", 0x00ffff},   {"teal", 0x008080},
    {"navy", 0x000080},   {"fuchsia", 0xff00ff}, {"purple", 0x800080}, {"orange", 0xffa500},
    {"darkgray", 0xa9a9a9}, {"darkgrey", 0xa9a9a9}, {"lightgray", 0xd3d3d3},
    {"lightgrey", 0xd3d3d3}, {"dimgray", 0x696969}, {"dimgrey", 0x696969},
};

// Returns -1 for a character that is no hex digit, which is how ParseHexColor notices bad input.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = LowerAscii(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

Rgba FromBytes(unsigned r, unsigned g, unsigned b, double a = 1.0) {
  return Rgba{r / 255.0, g / 255.0, b / 255.0, a};
}

std::optional<Rgba> ParseHexColor(std::string_view hex) {
  int digits[8];
  // Other sizes are refused before the loop, which also keeps its writes within digits[8].
  if (hex.size() != 3 && hex.size() != 4 && hex.size() != 6 && hex.size() != 8) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i < hex.size(); ++i) {
    digits[i] = HexValue(hex[i]);
    if (digits[i] < 0) return std::nullopt;
  }
  // A single digit stands for itself doubled, and 17 is 0x11: 'f' gives 15 * 17 = 255 and '8'
  // gives 136, which is 0x88.
  if (hex.size() <= 4) {
    const double alpha = hex.size() == 4 ? digits[3] * 17 / 255.0 : 1.0;
    return FromBytes(digits[0] * 17, digits[1] * 17, digits[2] * 17, alpha);
  }
  const double alpha = hex.size() == 8 ? (digits[6] * 16 + digits[7]) / 255.0 : 1.0;
  return FromBytes(digits[0] * 16 + digits[1], digits[2] * 16 + digits[3],
                   digits[4] * 16 + digits[5], alpha);
}

// rgb(r, g, b) and rgba(r, g, b, a) with numbers or percentages.
std::optional<Rgba> ParseFunctionalColor(std::string_view args, bool with_alpha) {
  double channels[4] = {0, 0, 0, 1};
  const int count = with_alpha ? 4 : 3;
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t comma = args.find(',', at);
    const bool last = i == count - 1;
    // Exactly the last item may lack a comma behind it, so too few and too many arguments both
    // fail: rgb(1, 2) has no comma after its second item, and rgb(1, 2, 3, 4) still has one after
    // its third.
    if (last != (comma == std::string_view::npos)) return std::nullopt;
    std::string_view item = Trim(args.substr(at, last ? std::string_view::npos : comma - at));
    const bool percent = item.ends_with('%');
    if (percent) item.remove_suffix(1);
    const std::optional<double> value = ParseNumber(item);
    if (!value) return std::nullopt;
    if (i < 3) {
      // A percentage goes to the byte scale first, 50% being 127.5, and then to 0.5. Values out of
      // range are clamped, not refused: 300 counts as 255.
      channels[i] = std::clamp(percent ? *value * 2.55 : *value, 0.0, 255.0) / 255.0;
    } else {
      channels[i] = std::clamp(percent ? *value / 100.0 : *value, 0.0, 1.0);
    }
    // After the last item `comma` is npos and this wraps round to 0, but the loop ends before `at`
    // is read again.
    at = comma + 1;
  }
  return Rgba{channels[0], channels[1], channels[2], channels[3]};
}

void Multiply(cairo_matrix_t* out, const cairo_matrix_t& next) {
  // The next transform applies to points first: out = out x next.
  cairo_matrix_t result;
  // cairo applies the first operand first. With translate(10) in `out` and scale(2) as `next`, x =
  // 1 becomes 2 and then 12, the order an SVG list asks for.
  cairo_matrix_multiply(&result, &next, out);
  *out = result;
}

// One elliptical arc as cubic curves, from the current point (x0, y0).
void AppendArc(PathData* path, double x0, double y0, double rx, double ry, double angle,
               bool large_arc, bool sweep, double x, double y) {
  // An arc that ends where it starts adds nothing; without a chord there is no centre to work out.
  if (x0 == x && y0 == y) return;
  rx = std::fabs(rx);
  ry = std::fabs(ry);
  if (rx == 0.0 || ry == 0.0) {
    path->LineTo(x, y);
    return;
  }
  const double phi = angle * std::numbers::pi / 180.0;
  const double cos_phi = std::cos(phi), sin_phi = std::sin(phi);
  const double dx2 = (x0 - x) / 2.0, dy2 = (y0 - y) / 2.0;
  const double x1p = cos_phi * dx2 + sin_phi * dy2;
  const double y1p = -sin_phi * dx2 + cos_phi * dy2;
  // x1p and y1p are half the chord, turned into the ellipse's own axes. A lambda above 1 means the
  // radii cannot span it, and both grow by the same factor until they just do: from (0, 0) to (10,
  // 0) with radii of 1, x1p is -5, lambda is 25 and the radii become 5.
  const double lambda = (x1p * x1p) / (rx * rx) + (y1p * y1p) / (ry * ry);
  if (lambda > 1.0) {
    rx *= std::sqrt(lambda);
    ry *= std::sqrt(lambda);
  }
  const double num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
  const double den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
  // After that scaling num is 0 in theory and may come out slightly negative; the clamp keeps sqrt
  // from returning NaN, and the test on den avoids a division by zero.
  double coef = den == 0.0 ? 0.0 : std::sqrt(std::max(0.0, num / den));
  // Two ellipses of this size pass through both end points, and the two flags together choose
  // which centre is meant.
  if (large_arc == sweep) coef = -coef;
  const double cxp = coef * rx * y1p / ry;
  const double cyp = -coef * ry * x1p / rx;
  const double cx = cos_phi * cxp - sin_phi * cyp + (x0 + x) / 2.0;
  const double cy = sin_phi * cxp + cos_phi * cyp + (y0 + y) / 2.0;
  auto vector_angle = [](double ux, double uy, double vx, double vy) {
    // Signed angle from u to v, between -pi and pi, from their cross and dot products.
    return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
  };
  const double theta1 = vector_angle(1, 0, (x1p - cxp) / rx, (y1p - cyp) / ry);
  double delta = vector_angle((x1p - cxp) / rx, (y1p - cyp) / ry, (-x1p - cxp) / rx,
                              (-y1p - cyp) / ry);
  // The angle found takes the shorter way round. A full turn is added or taken away when the sweep
  // flag asks for the other direction, so -90 degrees with sweep set becomes 270.
  if (!sweep && delta > 0) delta -= 2 * std::numbers::pi;
  if (sweep && delta < 0) delta += 2 * std::numbers::pi;
  // One curve for each quarter turn or part of one. The small allowance keeps a half circle whose
  // angle came out a rounding error too large at two curves, not three.
  const int segments = static_cast<int>(std::ceil(std::fabs(delta) / (std::numbers::pi / 2) - 1e-9));
  const double step = delta / std::max(segments, 1);
  // Length of the control arms on the unit circle, about 0.5523 for a quarter turn. It is negative
  // when the arc runs backwards, which turns the arms round as well.
  const double k = 4.0 / 3.0 * std::tan(step / 4.0);
  auto point = [&](double ex, double ey, double* px, double* py) {
    *px = cx + cos_phi * rx * ex - sin_phi * ry * ey;
    *py = cy + sin_phi * rx * ex + cos_phi * ry * ey;
  };
  double t = theta1;
  for (int i = 0; i < std::max(segments, 1); ++i) {
    const double t2 = t + step;
    const double c1 = std::cos(t), s1 = std::sin(t), c2 = std::cos(t2), s2 = std::sin(t2);
    double p1x, p1y, p2x, p2y, p3x, p3y;
    point(c1 - k * s1, s1 + k * c1, &p1x, &p1y);
    point(c2 + k * s2, s2 - k * c2, &p2x, &p2y);
    // The last curve ends on the end point as given, not on a computed one, so that it meets the
    // point ParsePathData goes on from.
    if (i == std::max(segments, 1) - 1) {
      p3x = x;
      p3y = y;
    } else {
      point(c2, s2, &p3x, &p3y);
    }
    path->CurveTo(p1x, p1y, p2x, p2y, p3x, p3y);
    t = t2;
  }
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' ||
         c == '_';
}

// Splits one selector part such as "rect.a.b" into its type and classes. A '#', ':', '[' or '>' is
// no class dot, so id, pseudo-class, attribute and child selectors all fail here.
bool ParseCompound(std::string_view text, CompoundSelector* out) {
  std::size_t at = 0;
  if (at < text.size() && text[at] == '*') {
    ++at;
  } else {
    while (at < text.size() && IsIdentChar(text[at])) ++at;
    out->type = std::string(text.substr(0, at));
  }
  while (at < text.size()) {
    if (text[at] != '.') return false;
    const std::size_t start = ++at;
    while (at < text.size() && IsIdentChar(text[at])) ++at;
    if (at == start) return false;
    out->classes.emplace_back(text.substr(start, at - start));
  }
  return !out->type.empty() || !out->classes.empty() || text == "*";
}

// Fills the parts and the specificity; order and declarations are left to ParseStyleSheet. An
// empty selector, as between the commas of "a,,b", is refused.
bool ParseSelector(std::string_view text, CssRule* rule) {
  text = Trim(text);
  if (text.empty()) return false;
  int classes = 0, types = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    std::size_t end = at;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    if (end == at) break;
    CompoundSelector compound;
    if (!ParseCompound(text.substr(at, end - at), &compound)) return false;
    classes += static_cast<int>(compound.classes.size());
    types += compound.type.empty() ? 0 : 1;
    rule->parts.push_back(std::move(compound));
    at = end;
  }
  // A class outweighs up to 255 types: ".a rect" scores 256 + 1 = 257 and beats "g g rect" with 3.
  rule->specificity = classes * 256 + types;
  return !rule->parts.empty();
}

}  // namespace

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

// AtEnd() insists on nothing but white space after the number, so "12px" and "1 2" fail.
std::optional<double> ParseNumber(std::string_view text) {
  NumberScanner scanner(Trim(text));
  const std::optional<double> value = scanner.Number();
  if (!value || !scanner.AtEnd()) return std::nullopt;
  return value;
}

// The suffix is cut off before the number is read: "50%" gives 50 with percent set, "12px" gives
// plain 12, and "2em" fails in ParseNumber. What a percentage is taken of is up to the caller.
std::optional<Length> ParseLength(std::string_view text) {
  text = Trim(text);
  Length length;
  if (text.ends_with('%')) {
    length.percent = true;
    text.remove_suffix(1);
  } else if (text.ends_with("px")) {
    text.remove_suffix(2);
  }
  const std::optional<double> value = ParseNumber(text);
  if (!value) return std::nullopt;
  length.value = *value;
  return length;
}

std::optional<Rgba> ParseColor(std::string_view text) {
  text = Trim(text);
  if (text.starts_with('#')) return ParseHexColor(text.substr(1));
  const std::size_t open = text.find('(');
  if (open != std::string_view::npos) {
    if (!text.ends_with(')')) return std::nullopt;
    const std::string_view name = Trim(text.substr(0, open));
    // There is a '(' at `open` and a ')' at the end, so the size is at least open + 2 and this
    // length cannot underflow.
    const std::string_view args = text.substr(open + 1, text.size() - open - 2);
    if (EqualsIgnoringAsciiCase(name, "rgb")) return ParseFunctionalColor(args, false);
    if (EqualsIgnoringAsciiCase(name, "rgba")) return ParseFunctionalColor(args, true);
    return std::nullopt;
  }
  if (EqualsIgnoringAsciiCase(text, "transparent")) return Rgba{0, 0, 0, 0};
  for (const NamedColor& named : kNamedColors) {
    if (EqualsIgnoringAsciiCase(text, named.name)) {
      return FromBytes(named.rgb >> 16, (named.rgb >> 8) & 0xff, named.rgb & 0xff);
    }
  }
  return std::nullopt;
}

// Multiplies the listed functions into `out`, starting from the identity, which is also the result
// for an empty list. Function names match with their exact case, and a wrong number of arguments
// fails.
bool ParseTransform(std::string_view text, cairo_matrix_t* out) {
  cairo_matrix_init_identity(out);
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && (IsSpace(text[at]) || text[at] == ',')) ++at;
    if (at >= text.size()) return true;
    const std::size_t open = text.find('(', at);
    if (open == std::string_view::npos) return false;
    const std::size_t close = text.find(')', open);
    if (close == std::string_view::npos) return false;
    const std::string_view name = Trim(text.substr(at, open - at));
    NumberScanner args(text.substr(open + 1, close - open - 1));
    double values[6];
    int count = 0;
    while (!args.AtEnd()) {
      // Checked before a seventh number is stored, as `values` has room for six.
      if (count == 6) return false;
      const std::optional<double> value = args.Number();
      if (!value) return false;
      values[count++] = *value;
      args.SkipSeparator();
    }
    cairo_matrix_t step;
    if (name == "matrix" && count == 6) {
      cairo_matrix_init(&step, values[0], values[1], values[2], values[3], values[4], values[5]);
    } else if (name == "translate" && (count == 1 || count == 2)) {
      // A missing y means no vertical shift here, while scale below takes its one factor for both
      // axes.
      cairo_matrix_init_translate(&step, values[0], count == 2 ? values[1] : 0.0);
    } else if (name == "scale" && (count == 1 || count == 2)) {
      cairo_matrix_init_scale(&step, values[0], count == 2 ? values[1] : values[0]);
    } else if (name == "rotate" && (count == 1 || count == 3)) {
      const double radians = values[0] * std::numbers::pi / 180.0;
      if (count == 3) {
        // cairo applies the last of these calls first: the centre moves to the origin, the turn
        // follows, and the centre moves back. Under rotate(90, 10, 10) the point (10, 10) stays
        // where it is.
        cairo_matrix_init_translate(&step, values[1], values[2]);
        cairo_matrix_rotate(&step, radians);
        cairo_matrix_translate(&step, -values[1], -values[2]);
      } else {
        cairo_matrix_init_rotate(&step, radians);
      }
    } else if ((name == "skewX" || name == "skewY") && count == 1) {
      const double t = std::tan(values[0] * std::numbers::pi / 180.0);
      if (name == "skewX") {
        // x grows by t for each unit of y: at 45 degrees t is 1 and (0, 1) goes to (1, 1).
        cairo_matrix_init(&step, 1, 0, t, 1, 0, 0);
      } else {
        cairo_matrix_init(&step, 1, t, 0, 1, 0, 0);
      }
    } else {
      return false;
    }
    Multiply(out, step);
    at = close + 1;
  }
}

// Tracks the current point in absolute coordinates, so that relative, shorthand and smooth forms
// all come out as plain moves, lines, curves and closes. A letter sets the command, and numbers
// without a new letter repeat it: "L1 1 2 2" draws two lines.
bool ParsePathData(std::string_view text, PathData* out) {
  NumberScanner scanner(text);
  double cx = 0, cy = 0;          // current point
  double sx = 0, sy = 0;          // start of the sub-path
  double qx = 0, qy = 0;          // last control point, for the smooth commands
  char previous = '\0';
  char command = '\0';
  bool has_current = false;
  while (!scanner.AtEnd()) {
    const char c = scanner.Peek();
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      command = c;
      scanner.Advance();
      if (command == 'Z' || command == 'z') {
        if (!has_current) return false;
        out->Close();
        // Closing goes back to the start of the sub-path; a command after it goes on from there
        // without a new move.
        cx = sx;
        cy = sy;
        previous = command;
        continue;
      }
    } else if (command == '\0' || command == 'Z' || command == 'z') {
      return false;
    }
    // ASCII letters differ by 0x20 between the cases, so clearing that bit gives upper case: 'm'
    // (0x6d) becomes 'M' (0x4d).
    const char upper = static_cast<char>(command & ~0x20);
    const bool relative = command != upper;
    // Data has to begin with a move. A relative one then counts from (0, 0), where cx and cy
    // start.
    if (upper != 'M' && !has_current) return false;
    auto num = [&]() -> std::optional<double> {
      const std::optional<double> value = scanner.Number();
      scanner.SkipSeparator();
      return value;
    };
    // Taken before cx and cy change, as all coordinates of a segment, control points included,
    // count from its start.
    const double ox = relative ? cx : 0.0, oy = relative ? cy : 0.0;
    // A curve's first control point: read, or for the smooth form the
    // previous control point mirrored, when the previous segment was a curve
    // of the same kind.
    auto first_control = [&](char curve, char smooth, double* x1, double* y1) {
      if (upper == smooth) {
        // With the current point (10, 0) and the last control point (8, 5) the mirrored one is
        // (12, -5). After a segment of another kind the current point itself is used.
        const bool mirrored = previous == curve || previous == smooth;
        *x1 = mirrored ? 2 * cx - qx : cx;
        *y1 = mirrored ? 2 * cy - qy : cy;
        return true;
      }
      // Each declarator is complete before the next begins, so a is read before b; as arguments of
      // one call their order would be open.
      const auto a = num(), b = num();
      if (!a || !b) return false;
      *x1 = *a + ox;
      *y1 = *b + oy;
      return true;
    };
    switch (upper) {
      case 'M': {
        const auto x = num(), y = num();
        if (!x || !y) return false;
        cx = sx = *x + ox;
        cy = sy = *y + oy;
        out->MoveTo(cx, cy);
        has_current = true;
        // Further pairs after a move are lines.
        command = relative ? 'l' : 'L';
        previous = 'M';
        continue;
      }
      case 'L': {
        const auto x = num(), y = num();
        if (!x || !y) return false;
        cx = *x + ox;
        cy = *y + oy;
        out->LineTo(cx, cy);
        break;
      }
      case 'H': {
        const auto x = num();
        if (!x) return false;
        cx = *x + ox;
        out->LineTo(cx, cy);
        break;
      }
      case 'V': {
        const auto y = num();
        if (!y) return false;
        cy = *y + oy;
        out->LineTo(cx, cy);
        break;
      }
      case 'C': case 'S': {
        double x1, y1;
        if (!first_control('C', 'S', &x1, &y1)) return false;
        const auto x2 = num(), y2 = num(), x = num(), y = num();
        if (!x2 || !y2 || !x || !y) return false;
        qx = *x2 + ox;
        qy = *y2 + oy;
        cx = *x + ox;
        cy = *y + oy;
        out->CurveTo(x1, y1, qx, qy, cx, cy);
        break;
      }
      case 'Q': case 'T': {
        double x1, y1;
        if (!first_control('Q', 'T', &x1, &y1)) return false;
        const auto x = num(), y = num();
        if (!x || !y) return false;
        // Each control point of the cubic lies two thirds of the way from an end to the quadratic
        // one: with x at 0, 3 and 6 they come to 2 and 4.
        const double ex = *x + ox, ey = *y + oy;
        // The quadratic curve as the cubic with the same shape.
        out->CurveTo(cx + 2.0 / 3.0 * (x1 - cx), cy + 2.0 / 3.0 * (y1 - cy),
                     ex + 2.0 / 3.0 * (x1 - ex), ey + 2.0 / 3.0 * (y1 - ey), ex, ey);
        // Keeps the quadratic's own control point, not one of the cubic's, because a following T
        // mirrors that one.
        qx = x1;
        qy = y1;
        cx = ex;
        cy = ey;
        break;
      }
      case 'A': {
        const auto rx = num(), ry = num(), angle = num();
        if (!rx || !ry || !angle) return false;
        // Read with Flag() and not num(), since flags run together as "01" would pass for one
        // number.
        const auto large = scanner.Flag();
        scanner.SkipSeparator();
        const auto sweep = scanner.Flag();
        scanner.SkipSeparator();
        const auto x = num(), y = num();
        if (!large || !sweep || !x || !y) return false;
        const double ex = *x + ox, ey = *y + oy;
        // Needs the old current point, so cx and cy change only afterwards.
        AppendArc(out, cx, cy, *rx, *ry, *angle, *large, *sweep, ex, ey);
        cx = ex;
        cy = ey;
        break;
      }
      default:
        return false;
    }
    previous = upper;
  }
  return true;
}

// Appends to `out` and evens out its whole length, so callers pass an empty vector.
bool ParsePoints(std::string_view text, std::vector<double>* out) {
  NumberScanner scanner(text);
  while (!scanner.AtEnd()) {
    const std::optional<double> value = scanner.Number();
    if (!value) return false;
    out->push_back(*value);
    scanner.SkipSeparator();
  }
  // An odd count drops the last number, as SVG says.
  if (out->size() % 2 != 0) out->pop_back();
  return true;
}

// The list "'My Font', monospace" becomes "My Font,monospace". An empty list, an empty name and a
// trailing comma all give nullopt.
std::optional<std::string> ParseFontFamilies(std::string_view text) {
  std::string joined;
  std::size_t at = 0;
  while (true) {
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at >= text.size()) return std::nullopt;
    std::string family;
    if (text[at] == '"' || text[at] == '\'') {
      const char quote = text[at];
      const std::size_t close = text.find(quote, at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      family = std::string(text.substr(at + 1, close - at - 1));
      // A comma inside a name would look like the joint between two names in the result, and
      // escapes are not decoded.
      if (family.find_first_of("\\,") != std::string::npos) return std::nullopt;
      at = close + 1;
    } else {
      // Unquoted: identifiers separated by single spaces.
      const std::size_t end = std::min(text.find(',', at), text.size());
      const std::string_view words = Trim(text.substr(at, end - at));
      bool space = false;
      for (const char c : words) {
        if (IsSpace(c)) {
          if (!space) family += ' ';
          space = true;
        } else if (IsIdentChar(c)) {
          family += c;
          space = false;
        } else {
          return std::nullopt;
        }
      }
      at = end;
    }
    if (family.empty()) return std::nullopt;
    if (!joined.empty()) joined += ',';
    joined += family;
    while (at < text.size() && IsSpace(text[at])) ++at;
    if (at >= text.size()) return joined;
    if (text[at] != ',') return std::nullopt;
    ++at;
  }
}

bool ParseDeclarations(std::string_view text, std::vector<Declaration>* out) {
  std::size_t at = 0;
  while (at < text.size()) {
    // The value ends at a ';' outside quotes.
    std::size_t end = at;
    char quote = '\0';
    for (; end < text.size(); ++end) {
      const char c = text[end];
      if (quote != '\0') {
        if (c == quote) quote = '\0';
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == ';') {
        break;
      }
    }
    if (quote != '\0') return false;
    const std::string_view item = Trim(text.substr(at, end - at));
    // Steps over the ';'. After a last item without one this goes past the end, which stops the
    // loop.
    at = end + 1;
    if (item.empty()) continue;
    // Only the first ':' divides, so the value may hold more of them.
    const std::size_t colon = item.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = Trim(item.substr(0, colon));
    const std::string_view value = Trim(item.substr(colon + 1));
    if (name.empty() || value.empty() || value.find('!') != std::string_view::npos) return false;
    for (const char c : name) {
      if (!IsIdentChar(c)) return false;
    }
    out->push_back(Declaration{std::string(name), std::string(value)});
  }
  return true;
}

bool ParseStyleSheet(std::string_view text, std::vector<CssRule>* rules) {
  // Comments go first; the subset has no strings holding "/*".
  std::string clean;
  clean.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    if (text.compare(at, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", at + 2);
      if (end == std::string_view::npos) return false;
      at = end + 2;
      clean += ' ';
    } else {
      clean += text[at++];
    }
  }
  // `rest` and the views cut from it point into `clean`; the rules hold copies, so nothing points
  // there after the return.
  std::string_view rest = clean;
  while (true) {
    rest = Trim(rest);
    if (rest.empty()) return true;
    if (rest.front() == '@') return false;  // keyframes, media and the like
    const std::size_t open = rest.find('{');
    if (open == std::string_view::npos) return false;
    // The first '}' ends the block, even within quotes; the quote is then left open and
    // ParseDeclarations refuses it.
    const std::size_t close = rest.find('}', open);
    if (close == std::string_view::npos) return false;
    const std::string_view block = rest.substr(open + 1, close - open - 1);
    if (block.find('{') != std::string_view::npos) return false;
    std::vector<Declaration> declarations;
    if (!ParseDeclarations(block, &declarations)) return false;
    std::string_view selectors = rest.substr(0, open);
    while (true) {
      const std::size_t comma = selectors.find(',');
      CssRule rule;
      if (!ParseSelector(selectors.substr(0, comma), &rule)) return false;
      // Each selector of a list becomes a rule of its own with a copy of the declarations. Its
      // order is its index in the whole vector, counted on over several style sheets; Reader looks
      // up rule_props_ by it.
      rule.order = rules->size();
      rule.declarations = declarations;
      rules->push_back(std::move(rule));
      if (comma == std::string_view::npos) break;
      selectors.remove_prefix(comma + 1);
    }
    rest.remove_prefix(close + 1);
  }
}

// Operations and coordinates are kept apart: a move and a line own two numbers, a curve six and a
// close none. Whoever walks `ops` has to step through `points` by the same amounts.
void PathData::MoveTo(double x, double y) {
  ops.push_back(PathOp::kMove);
  points.insert(points.end(), {x, y});
}
void PathData::LineTo(double x, double y) {
  ops.push_back(PathOp::kLine);
  points.insert(points.end(), {x, y});
}
void PathData::CurveTo(double x1, double y1, double x2, double y2, double x, double y) {
  ops.push_back(PathOp::kCurve);
  points.insert(points.end(), {x1, y1, x2, y2, x, y});
}
void PathData::Close() { ops.push_back(PathOp::kClose); }

}  // namespace scrivette::rastrel::subset
