// The document's outer skeleton: root element, style block, stripe pattern,
// desktop/canvas background, window chrome, client background, command
// header, opacity group and embedded metadata.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/base64.h"
#include "common/errors.h"
#include "common/text.h"
#include "svg/document_builder.h"

namespace scrivette::svg {
namespace {

// BeginSvg writes the document from the root tag through the command header, and the caller then
// appends the terminal content, calls AppendGroupClose and finishes with EndSvg. The order matters
// because BeginSvg may return with an opacity group still open. The helpers append to one
// SvgWriter, take their geometry from the shared SvgLayoutContext and are tied together by fixed
// ids: definitions such as kxbg, kxhclip and kx-redacted-stripe are written early and referenced
// by later rectangles and groups. Window chrome is rendered from its definition and passes through
// SanitizeChromeMarkup, a hand-written tag scanner, before it reaches the output.
constexpr std::string_view kBuiltInFontStack =
    "\"JetBrains Mono\",\"Cascadia Mono\",\"Segoe UI Mono\",\"Noto Sans "
    "Mono\",\"SFMono-Regular\",Menlo,Consolas,\"DejaVu Sans Mono\","
    "\"Liberation Mono\",monospace";

// A font list lands inside a CSS rule: only names, quotes, commas, spaces
// and the punctuation of font names may pass, so that an option (or a
// batch marker) cannot close the rule and add its own, such as an @import.
bool IsSafeFontList(std::string_view font) {
  // A single character outside the set rejects the whole list, and BeginSvg then falls back to
  // kBuiltInFontStack without reporting an error. Semicolons, braces, parentheses and backslashes
  // are among those refused.
  for (char c : font) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters, so font names in other scripts
    // pass. The unsigned copy is needed because plain char may be signed, which would make those
    // bytes negative and the comparison false.
    bool ok = u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              (c >= '0' && c <= '9') || c == ' ' || c == '"' || c == '\'' ||
              c == ',' || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Used for two decisions: IsImagePath accepts a web address even without an image extension, and
// AppendImagePatternDef leaves it as a link instead of looking for a file.
bool IsHttpUrl(std::string_view s) {
  return text::StartsWithIgnoreCase(s, "http://") ||
         text::StartsWithIgnoreCase(s, "https://");
}

// The vector from 0%,0% to 100%,100% runs the gradient from the top left corner to the bottom
// right one of whatever shape is filled. Both colours and the id land in attribute values, hence
// the escaping.
void AppendLinearGradientDef(SvgWriter& w, std::string_view id,
                             std::string_view from, std::string_view to) {
  w.Append("<linearGradient id=\"").AppendEscaped(id)
      .Append("\" x1=\"0%\" y1=\"0%\" x2=\"100%\" y2=\"100%\"><stop offset=\"0%\" "
              "stop-color=\"")
      .AppendEscaped(from).Append("\"/><stop offset=\"100%\" stop-color=\"")
      .AppendEscaped(to).Append("\"/></linearGradient>\n");
}

std::string ReadFileBytes(const std::filesystem::path& path) {
  // Binary mode matters on Windows, where text mode would translate line endings and corrupt image
  // data.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw IoError("Could not read file '" + path.string() + "'.");
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)),
                    std::istreambuf_iterator<char>());
  if (in.bad()) throw IoError("Could not read file '" + path.string() + "'.");
  return bytes;
}

void AppendImagePatternDef(SvgWriter& w, std::string_view reference,
                           const SvgLayoutContext& c) {
  std::string href(reference);
  // A reference that is not a web address is tried as a local file, which is embedded as a base64
  // data URI so that the SVG does not depend on it. If no such file exists, the reference is
  // written unchanged; that is also how a ready-made data:image/ value gets through. A file that
  // exists but cannot be opened ends the render with IoError.
  if (!IsHttpUrl(reference)) {
    // With an error_code these checks report failure as false instead of throwing, which matters
    // because the string may be a long data URI and no path at all.
    std::error_code ec;
    std::filesystem::path path(href);
    if (std::filesystem::exists(path, ec) &&
        !std::filesystem::is_directory(path, ec)) {
      std::string data = "data:";
      data += GetImageMimeType(href);
      data += ";base64,";
      base64::AppendEncoded(data, ReadFileBytes(path));
      href = std::move(data);
    }
  }
  // One tile spans the whole view box, so the image does not repeat. Pattern content is placed
  // relative to the tile's corner, which is why the image sits at 0,0 even when the view box is
  // offset. The slice setting scales it to cover the tile and crops the excess.
  w.Append("<pattern id=\"kxbg\" patternUnits=\"userSpaceOnUse\" "
           "patternContentUnits=\"userSpaceOnUse\" x=\"")
      .Append(c.view_box_x).Append("\" y=\"").Append(c.view_box_y)
      .Append("\" width=\"").Append(c.view_box_width).Append("\" height=\"")
      .Append(c.view_box_height).Append("\"><image href=\"").AppendEscaped(href)
      .Append("\" x=\"0\" y=\"0\" width=\"").Append(c.view_box_width)
      .Append("\" height=\"").Append(c.view_box_height)
      .Append("\" preserveAspectRatio=\"xMidYMid slice\"/></pattern>\n");
}

void AppendDefs(SvgWriter& w, const SvgLayoutContext& c,
                const ChromeDefinition* chrome,
                const std::vector<std::string>* background) {
  // An explicit background takes precedence over the desktop gradient. These branches must stay in
  // step with AppendBackground, which fills with url(#kxbg) in exactly the cases where a
  // definition is written here.
  if (background != nullptr && !background->empty()) {
    if (background->size() == 1) {
      // A single plain colour is used directly as the fill and needs no definition, even with
      // desktop chrome.
      if (!IsImagePath((*background)[0])) return;
      w.Append("<defs>\n");
      AppendImagePatternDef(w, (*background)[0], c);
      w.Append("</defs>\n");
      return;
    }
    w.Append("<defs>\n");
    // Entries beyond the second are ignored: three colours give a gradient of the first two.
    AppendLinearGradientDef(w, "kxbg", (*background)[0], (*background)[1]);
    w.Append("</defs>\n");
    return;
  }
  if (chrome != nullptr && chrome->is_desktop) {
    w.Append("<defs>\n");
    AppendLinearGradientDef(w, "kxbg",
                            chrome->desktop_gradient_from.value_or("#1a1d2e"),
                            chrome->desktop_gradient_to.value_or("#252840"));
    w.Append("</defs>\n");
  }
}

void AppendBackgroundRect(SvgWriter& w, const SvgLayoutContext& c,
                          std::string_view fill) {
  w.Append("<rect");
  // The position is left out when the view box starts at the origin, since x and y default to 0 in
  // SVG.
  if (c.has_view_box_offset) AppendPositionAttributes(w, c.view_box_x, c.view_box_y);
  w.Append(" width=\"").Append(c.view_box_width).Append("\" height=\"")
      .Append(c.view_box_height).Append("\" fill=\"").AppendEscaped(fill)
      .Append("\"/>\n");
}

void AppendBackground(SvgWriter& w, const SvgLayoutContext& c,
                      const ChromeDefinition* chrome,
                      const std::vector<std::string>* background) {
  // Uses the same IsImagePath test as AppendDefs, so "#202020" becomes the fill itself while
  // "wall.png" refers to the pattern.
  bool single_colour = background != nullptr && background->size() == 1 &&
                       !IsImagePath((*background)[0]);
  // Desktop chrome gets a backdrop even without a background option, because AppendDefs supplies a
  // gradient for it.
  if (chrome != nullptr && chrome->is_desktop) {
    AppendBackgroundRect(w, c, single_colour ? std::string_view((*background)[0])
                                             : std::string_view("url(#kxbg)"));
    return;
  }
  if (background == nullptr || background->empty()) return;
  AppendBackgroundRect(w, c, single_colour ? std::string_view((*background)[0])
                                           : std::string_view("url(#kxbg)"));
}

void AppendChrome(SvgWriter& w, const SvgLayoutContext& c, const Theme& theme,
                  const ChromeDefinition& chrome) {
  double x = 0, y = 0, width = c.total_width, height = c.total_height;
  if (chrome.is_desktop) {
    // The window is inset by the padding on both sides and gives up room for the shadow on the
    // right and bottom. With a total width of 500, padding 20 and shadow 8, the window starts at x
    // 20 and is 500 - 40 - 8 = 452 wide.
    double d = chrome.desktop_padding, s = chrome.shadow_offset;
    x = d;
    y = d;
    width = c.total_width - 2 * d - s;
    height = c.total_height - 2 * d - s;
  }
  // The background lands in attribute values of the template.
  std::string markup = chrome.Render(x, y, width, height, c.total_width,
                                     c.total_height, EscapeText(theme.Background()));
  // Sanitising runs on the rendered markup rather than the template, so substituted values are
  // covered as well.
  w.Append(SanitizeChromeMarkup(markup)).Append('\n');
}

void AppendClientBackground(SvgWriter& w, const SvgLayoutContext& c,
                            const Theme& theme, const ChromeDefinition* chrome) {
  double left = 0, top = 0, right = 0, bottom = 0;
  // Without chrome the insets stay zero and the rectangle covers the total size, margin included.
  if (chrome != nullptr) {
    left = c.margin + chrome->padding_left;
    top = c.margin + chrome->padding_top;
    right = c.margin + chrome->padding_right;
    bottom = c.margin + chrome->padding_bottom;
    // These insets must match the window placement in AppendChrome. Continuing with a total of
    // 500, padding 20 and shadow 8, and with margin 0 and side paddings of 10, left is 30 and
    // right is 38, so the client area is 432 wide: the 452 of the window less its two paddings.
    if (chrome->is_desktop) {
      left += chrome->desktop_padding;
      top += chrome->desktop_padding;
      right += chrome->desktop_padding + chrome->shadow_offset;
      bottom += chrome->desktop_padding + chrome->shadow_offset;
    }
  }
  // Large insets can exceed a small drawing. Clamping to exactly zero keeps negative sizes out of
  // the SVG and lets the next test skip the rectangle.
  double width = std::max(0.0, c.total_width - left - right);
  double height = std::max(0.0, c.total_height - top - bottom);
  if (width == 0 || height == 0) return;
  w.Append("<rect");
  AppendPositionAttributes(w, left, top);
  w.Append(" width=\"").Append(width).Append("\" height=\"").Append(height)
      .Append('"');
  if (chrome != nullptr && chrome->client_corner_radius > 0) {
    w.Append(" rx=\"").Append(chrome->client_corner_radius).Append("\" ry=\"")
        .Append(chrome->client_corner_radius).Append('"');
  }
  w.Append(" fill=\"").AppendEscaped(theme.Background()).Append("\"/>\n");
}

// Byte ranges of literal occurrences, searched like the screen's literal
// masks (overlapping occurrences count).
void CollectLiteralRanges(std::string_view text,
                          const std::vector<std::string>* patterns,
                          std::vector<std::pair<size_t, size_t>>& out) {
  if (patterns == nullptr) return;
  for (const std::string& p : *patterns) {
    // An empty pattern matches at every position and would yield a run of empty ranges.
    if (p.empty()) continue;
    size_t at = text.find(p);
    while (at != std::string_view::npos) {
      out.emplace_back(at, at + p.size());
      // The search resumes one byte on, not after the match. For "aa" in "aaa" this gives 0-2 and
      // 1-3, so the third letter is covered too.
      at = text.find(p, at + 1);
    }
  }
}

void AppendCommandHeader(SvgWriter& w, const SvgLayoutContext& c,
                         const Theme& theme, SvgStyleRegistry& styles,
                         std::string_view header, const BeginSvgOptions& o) {
  double x = c.header_x, y = c.header_y;
  double h = c.header_rows * c.row_height;
  // A header longer than the window is cut at the window's edge.
  w.Append("<g class=\"kx c\" xml:space=\"preserve\" clip-path=\"url(#kxhclip)\"><rect");
  AppendPositionAttributes(w, x, y);
  w.Append(" width=\"").Append(c.visible_width).Append("\" height=\"").Append(h)
      .Append("\" fill=\"").AppendEscaped(theme.Background()).Append("\"/>\n");

  // Secrets found by the scanner become blanks; literal matches become
  // asterisks by position, so that no part of either reaches the text.
  std::vector<std::pair<size_t, size_t>> secret_ranges;
  if (o.mask_auto && o.scanner != nullptr) {
    std::vector<VadorAvazaFinding> findings;
    o.scanner->Scan(header, findings, o.auto_mask_mode);
    for (const VadorAvazaFinding& f : findings) {
      // Findings are clamped to the header and empty ones dropped, so the byte offsets used below
      // stay within the text.
      size_t start = std::min(f.start, header.size());
      size_t end = std::min(f.end, header.size());
      if (start < end) secret_ranges.emplace_back(start, end);
    }
  }
  std::vector<std::pair<size_t, size_t>> literal_ranges;
  CollectLiteralRanges(header, o.mask_patterns, literal_ranges);
  auto in_ranges = [](const std::vector<std::pair<size_t, size_t>>& ranges,
                      size_t pos) {
    for (const auto& [s, e] : ranges) {
      if (pos >= s && pos < e) return true;
    }
    return false;
  };
  std::string shown;
  shown.reserve(header.size());
  size_t pos = 0;
  char32_t cp = 0;
  while (pos < header.size()) {
    // The walk goes by code point, while the ranges are in bytes; a character is masked when its
    // first byte lies in a range. Where both kinds of range overlap, the blank wins because
    // secrets are tested first.
    size_t start = pos;
    text::NextCodePoint(header, pos, cp);
    // The replacement has as many characters as the original has UTF-16 units, so an emoji outside
    // the basic plane becomes two blanks. That keeps the text after it in step with the
    // rectangles, which are also placed by UTF-16 units.
    size_t units = text::Utf16Units(cp);
    if (in_ranges(secret_ranges, start)) {
      shown.append(units, ' ');
    } else if (in_ranges(literal_ranges, start)) {
      shown.append(units, '*');
    } else {
      shown.append(header.substr(start, pos - start));
    }
  }
  ApplyMaskInPlace(shown, o.mask_patterns);

  std::string_view cls = styles.GetTextClass(theme.Foreground(), false, false,
                                             false, false, false, std::nullopt);
  w.Append("<text class=\"").Append(cls).Append('"');
  // The y of SVG text is its baseline, not its top edge, so the row's offset is added.
  AppendPositionAttributes(w, x, y + c.baseline_offset);
  w.Append('>').AppendEscaped(shown).Append("</text>");
  auto mask_rect = [&](size_t start_byte, size_t end_byte) {
    // Byte offsets become UTF-16 columns before scaling by the cell width. In "é=x" the x is byte
    // 3 but column 2, so its rectangle starts two cells in and is one cell wide.
    double s = static_cast<double>(text::Utf16OffsetOfByte(header, start_byte));
    double e = static_cast<double>(end_byte >= header.size()
                                       ? text::Utf16Length(header)
                                       : text::Utf16OffsetOfByte(header, end_byte));
    if (e <= s) return;
    w.Append("<rect class=\"kx-auto-mask\" x=\"").Append(x + s * c.cell_width)
        .Append("\" y=\"").Append(y).Append("\" width=\"")
        .Append((e - s) * c.cell_width).Append("\" height=\"").Append(h)
        .Append("\" fill=\"url(#kx-redacted-stripe)\"/>");
  };
  // Drawn after the text so that the stripes paint over it.
  for (const auto& [s, e] : secret_ranges) mask_rect(s, e);
  for (const auto& [s, e] : literal_ranges) mask_rect(s, e);
  w.Append("</g>\n");
}

// Shared by AppendClipDefs and BeginSvg, so that the header's clip path is defined whenever the
// header that refers to it is drawn.
bool HasCommandHeader(const SvgLayoutContext& c, const BeginSvgOptions& o) {
  return c.header_rows > 0 && o.command_header != nullptr && *o.command_header &&
         !(*o.command_header)->empty();
}

// The content clip is in the coordinates of the translated terminal
// groups, where the visible area starts at the pixel crops; the header
// clip is in document coordinates.
void AppendClipDefs(SvgWriter& w, const SvgLayoutContext& c, const BeginSvgOptions& o) {
  const bool content = HasPixelCrop(c);
  const bool header = o.include_static_layers && HasCommandHeader(c, o);
  // Returning early avoids an empty defs element.
  if (!content && !header) return;
  w.Append("<defs>");
  if (content) {
    w.Append("<clipPath id=\"kxclip\"><rect");
    AppendPositionAttributes(w, c.left_pixel_crop, c.top_pixel_crop);
    w.Append(" width=\"").Append(c.visible_width).Append("\" height=\"")
        .Append(c.visible_height).Append("\"/></clipPath>");
  }
  if (header) {
    w.Append("<clipPath id=\"kxhclip\"><rect");
    AppendPositionAttributes(w, c.header_x, c.header_y);
    w.Append(" width=\"").Append(c.visible_width).Append("\" height=\"")
        .Append(c.header_rows * c.row_height).Append("\"/></clipPath>");
  }
  w.Append("</defs>");
}

}  // namespace

bool IsImagePath(std::string_view t) {
  if (text::IsBlank(t)) return false;
  std::string lower = text::AsciiLower(t);
  if (lower.starts_with("data:image/")) return true;
  for (std::string_view ext :
       {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".bmp"}) {
    if (lower.ends_with(ext)) return true;
  }
  return IsHttpUrl(t);
}

std::string_view GetImageMimeType(std::string_view path) {
  std::string ext = text::AsciiLower(std::filesystem::path(path).extension().string());
  if (ext == ".bmp") return "image/bmp";
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".webp") return "image/webp";
  // Covers .png and also any extension not listed above.
  return "image/png";
}

// Output size and view box are separate: an output width of 800 over a view box width of 400 shows
// the drawing at twice its size, if the heights agree. Layer order is paint order, with each later
// layer covering the earlier ones.
void BeginSvg(SvgWriter& w, const SvgLayoutContext& c, const Theme& theme,
              SvgStyleRegistry& styles, const BeginSvgOptions& o) {
  w.Append("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"")
      .Append(c.output_width).Append("\" height=\"").Append(c.output_height)
      .Append("\" viewBox=\"").Append(c.view_box_x).Append(' ')
      .Append(c.view_box_y).Append(' ').Append(c.view_box_width).Append(' ')
      .Append(c.view_box_height)
      .Append("\" role=\"img\" aria-label=\"scrivette output\">\n");

  w.Append("<style>\n.kx.c { font-family: ");
  // The option is a pointer to an optional, so both levels are checked before the text is read.
  if (o.font != nullptr && *o.font && !text::IsBlank(**o.font) &&
      IsSafeFontList(**o.font)) {
    w.AppendEscaped(**o.font);
  } else {
    w.Append(kBuiltInFontStack);
  }
  w.Append("; font-size: ").Append(c.font_size)
      .Append("px; }\n.kx text { white-space: pre; dominant-baseline: "
              "alphabetic; }\n.kx .q { shape-rendering: crispEdges; }");
  // The step timing makes blinking text switch between shown and hidden instead of fading. The
  // matching keyframes follow the registry's rules below.
  if (o.include_blink_css) {
    w.Append("\n.kx .kxb { animation: kxb 1s step-start infinite; }\n");
  }
  if (!text::IsBlank(o.extra_css)) {
    // Extra CSS is written verbatim, without escaping, so the caller must supply complete rules.
    w.Append('\n').Append(o.extra_css);
    if (o.extra_css.back() != '\n') w.Append('\n');
  }
  styles.AppendCss(w);
  if (o.include_blink_css) w.Append("@keyframes kxb { 50% { visibility: hidden; } }\n");
  w.Append("</style>");
  // The two short corner strokes continue the main diagonal into neighbouring tiles; without them
  // the stripes would show gaps at the tile edges. The first path fills the tile with the terminal
  // background, so that masked cells are covered between the stripes too.
  w.Append("<defs><pattern id=\"kx-redacted-stripe\" patternUnits=\"userSpaceOnUse\" "
           "width=\"8\" height=\"8\"><path d=\"M0 0h8v8H0z\" fill=\"")
      .AppendEscaped(theme.Background())
      .Append("\"/><path d=\"M-2,2 L2,-2 M0,8 L8,0 M6,10 L10,6\" stroke=\"")
      .AppendEscaped(theme.Foreground())
      .Append("\" stroke-width=\"2\" opacity=\"0.3\"/></pattern></defs>");
  AppendClipDefs(w, c, o);

  // Folds a null pointer and an empty optional into one null, the form the helpers test for.
  const ChromeDefinition* chrome =
      o.chrome != nullptr && *o.chrome ? &**o.chrome : nullptr;
  const std::vector<std::string>* background =
      o.background != nullptr && *o.background ? &**o.background : nullptr;
  if (o.include_static_layers && o.include_background) {
    AppendDefs(w, c, chrome, background);
    AppendBackground(w, c, chrome, background);
  }
  if (o.include_static_layers) {
    // The background is already written, so opacity does not affect it. The group stays open on
    // return and also takes in what the caller appends next.
    if (o.opacity < 1) w.Append("<g opacity=\"").Append(o.opacity).Append("\">\n");
    if (o.include_chrome && chrome != nullptr) AppendChrome(w, c, theme, *chrome);
    if (o.include_client_background) AppendClientBackground(w, c, theme, chrome);
    if (HasCommandHeader(c, o)) {
      AppendCommandHeader(w, c, theme, styles, **o.command_header, o);
    }
  }
}

// Must receive the same opacity and layer flag as BeginSvg; with different values the document
// would gain a stray closing tag or lack one.
void AppendGroupClose(SvgWriter& w, double opacity, bool include_static_layers) {
  if (include_static_layers && opacity < 1) w.Append("</g>\n");
}

// The payloads must already be base64, because they are labelled as such but not encoded here.
// Absent or empty ones are left out.
void EndSvg(SvgWriter& w, const std::optional<std::string>& asciicast,
            const std::optional<std::string>& logs,
            const std::optional<std::string>& replay) {
  auto block = [&](const std::optional<std::string>& text, std::string_view id,
                   std::string_view format) {
    if (!text || text->empty()) return;
    w.Append("<metadata id=\"").Append(id).Append("\" data-format=\"")
        .Append(format).Append("\" data-encoding=\"base64\">")
        .AppendEscaped(*text).Append("</metadata>\n");
  };
  block(asciicast, "scrivette-asciicast", "asciicast-v2");
  block(logs, "scrivette-logs", "text/plain");
  block(replay, "scrivette-replay", "scrivette-replay-v1");
  w.Append("</svg>");
}

// --- Chrome markup sanitising -------------------------------------------------

namespace {

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.';
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool IsDroppedElement(std::string_view name) {
  return text::EqualsIgnoreCase(name, "script") ||
         text::EqualsIgnoreCase(name, "foreignObject");
}

// Whether a link value runs script once whitespace and controls that
// browsers ignore are taken out.
bool IsScriptUrl(std::string_view value) {
  std::string compact;
  for (char c : value) {
    // Dropping bytes up to 0x20 and lowering case reduces "Java", a line break and "Script:" to
    // "javascript:" before the prefix test.
    if (static_cast<unsigned char>(c) > 0x20) compact.push_back(text::AsciiToLower(c));
  }
  return compact.starts_with("javascript:") || compact.starts_with("vbscript:") ||
         compact.starts_with("data:text/html");
}

// Finds the end (one past '>') of the element named `name` whose start tag
// ended at `pos`, counting nested elements of the same name. Any other
// markup inside is skipped unparsed, so "<b</script>" still ends a script.
size_t SkipElement(std::string_view s, size_t pos, std::string_view name) {
  // The depth starts at 1 for the tag already read. A nested start tag raises it unless it closes
  // itself, and the element ends when a closing tag brings it back to 0. If that tag is absent,
  // the rest of the input counts as part of the element.
  int depth = 1;
  while (pos < s.size()) {
    size_t lt = s.find('<', pos);
    if (lt == std::string_view::npos) return s.size();
    bool closing = lt + 1 < s.size() && s[lt + 1] == '/';
    size_t name_start = lt + (closing ? 2 : 1);
    size_t name_end = name_start;
    while (name_end < s.size() && IsNameChar(s[name_end])) ++name_end;
    pos = lt + 1;
    // The whole name must match, so "scripts" does not end a "script". The search moves on by just
    // one character past the '<'.
    if (!text::EqualsIgnoreCase(s.substr(name_start, name_end - name_start), name)) {
      continue;
    }
    size_t gt = s.find('>', name_end);
    if (gt == std::string_view::npos) return s.size();
    if (closing) {
      if (--depth == 0) return gt + 1;
    } else if (s[gt - 1] != '/') {
      ++depth;
    }
    pos = gt + 1;
  }
  return s.size();
}

}  // namespace

std::string SanitizeChromeMarkup(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t lt = s.find('<', i);
    if (lt == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, lt - i));
    std::string_view rest = s.substr(lt);
    auto copy_through = [&](std::string_view terminator) {
      // Copies the construct unchanged and moves the outer index past it; without a terminator the
      // rest of the input is copied.
      size_t end = s.find(terminator, lt);
      size_t stop = end == std::string_view::npos ? s.size() : end + terminator.size();
      out.append(s.substr(lt, stop - lt));
      i = stop;
    };
    // Comments and CDATA must be tested before the general "<!" case, which would stop at the
    // first '>' inside them and treat the remainder as markup.
    if (rest.starts_with("<!--")) {
      copy_through("-->");
      continue;
    }
    if (rest.starts_with("<![CDATA[")) {
      copy_through("]]>");
      continue;
    }
    if (rest.starts_with("<!") || rest.starts_with("<?") || rest.starts_with("</")) {
      copy_through(">");
      continue;
    }
    size_t name_end = lt + 1;
    while (name_end < s.size() && IsNameChar(s[name_end])) ++name_end;
    std::string_view name = s.substr(lt + 1, name_end - lt - 1);
    // A '<' with no name after it, as in "a < b", is kept as text.
    if (name.empty()) {
      out.push_back('<');
      i = lt + 1;
      continue;
    }
    // Walk the attributes of the start tag.
    std::string tag = "<";
    tag.append(name);
    size_t p = name_end;
    bool self_closing = false;
    bool closed = false;
    while (p < s.size()) {
      // Remembering where the whitespace starts lets a kept attribute be copied with its original
      // spacing and quotes, while a dropped one takes its spacing along. A rect with onclick="x"
      // width="5" is left with width="5".
      size_t ws_start = p;
      while (p < s.size() && IsSpace(s[p])) ++p;
      if (p >= s.size()) break;
      if (s[p] == '>') {
        closed = true;
        ++p;
        break;
      }
      if (s[p] == '/' && p + 1 < s.size() && s[p + 1] == '>') {
        self_closing = closed = true;
        p += 2;
        break;
      }
      size_t attr_start = p;
      while (p < s.size() && !IsSpace(s[p]) && s[p] != '=' && s[p] != '>' &&
             !(s[p] == '/' && p + 1 < s.size() && s[p + 1] == '>')) {
        ++p;
      }
      std::string_view attr_name = s.substr(attr_start, p - attr_start);
      // The lookahead uses a second index so that spaces around '=' are accepted. For an attribute
      // without a value p stays put, and the spaces go to the next round.
      size_t q = p;
      while (q < s.size() && IsSpace(s[q])) ++q;
      std::string_view value;
      if (q < s.size() && s[q] == '=') {
        ++q;
        while (q < s.size() && IsSpace(s[q])) ++q;
        if (q < s.size() && (s[q] == '"' || s[q] == '\'')) {
          char quote = s[q];
          size_t close = s.find(quote, q + 1);
          if (close == std::string_view::npos) close = s.size() - 1;
          value = s.substr(q + 1, close - q - 1);
          p = close + 1;
        } else {
          size_t v = q;
          while (q < s.size() && !IsSpace(s[q]) && s[q] != '>') ++q;
          value = s.substr(v, q - v);
          p = q;
        }
      }
      if (attr_name.empty()) {
        ++p;  // a stray character; drop it
        continue;
      }
      // Event handlers are recognised by prefix, so any attribute starting with "on" goes,
      // whatever its case or value.
      bool drop = text::StartsWithIgnoreCase(attr_name, "on");
      std::string lower_name = text::AsciiLower(attr_name);
      // The ":href" ending covers prefixed forms such as xlink:href.
      if ((lower_name == "href" || lower_name.ends_with(":href") ||
           lower_name == "src") &&
          IsScriptUrl(value)) {
        drop = true;
      }
      if (!drop) tag.append(s.substr(ws_start, p - ws_start));
    }
    if (IsDroppedElement(name)) {
      // A self-closing element has no content to skip, and an unclosed tag has already used up the
      // input. Otherwise everything through the matching end tag is dropped.
      i = self_closing || !closed ? p : SkipElement(s, p, name);
      continue;
    }
    if (closed) tag.append(self_closing ? "/>" : ">");
    out.append(tag);
    i = p;
  }
  return out;
}

}  // namespace scrivette::svg
