/*
 * Reads a window frame's JSON definition, writes one back, and fills the placeholders of its SVG
 * template. Load leaves the templates as the strings found in the JSON; by the time Render is
 * called they must hold the SVG text itself, because Render opens no files. Render picks one of
 * the two templates and passes it to ExpandChromeTemplate, which copies text through and hands
 * what stands between braces to Evaluate.
 */
#include "theme/chrome.h"

#include "common/errors.h"
#include "common/json_writer.h"
#include "common/numbers.h"
#include "common/text.h"
#include "theme/json_read.h"

namespace scrivette {
namespace {

struct Window {
  double x, y, w, h, total_w, total_h;
};

// Names are case-sensitive. On an unknown name value is left untouched and false is returned.
bool LookUp(std::string_view name, const Window& win, double& value) {
  if (name == "winX") value = win.x;
  else if (name == "winY") value = win.y;
  else if (name == "winW") value = win.w;
  else if (name == "winH") value = win.h;
  else if (name == "winRight") value = win.x + win.w;
  else if (name == "winBottom") value = win.y + win.h;
  else if (name == "totalW") value = win.total_w;
  else if (name == "totalH") value = win.total_h;
  else return false;
  return true;
}

// Accepts bg, a name, or a name with an offset. With x 10 and width 200, "winRight-12" splits into
// winRight, 210, and -12, giving 198; the offset keeps its sign, so adding is enough.
void Evaluate(std::string_view expr, const Window& win, std::string_view bg,
              std::string& out) {
  if (expr.size() == 2 && text::EqualsIgnoreCase(expr, "bg")) {
    out += bg;
    return;
  }
  // A sign in the first position belongs to the name, so "-5" is a name.
  size_t op = expr.size() > 1 ? expr.find_first_of("+-", 1) : std::string_view::npos;
  std::string_view name = expr.substr(0, op);
  double offset = 0;
  double value = 0;
  bool ok = LookUp(name, win, value);
  if (ok && op != std::string_view::npos)
    ok = numbers::TryParseDouble(expr.substr(op), offset);
  // Anything not understood goes out again with its braces, so a style rule such as "{fill:red}"
  // in the SVG survives.
  if (!ok) {
    out += '{';
    out += expr;
    out += '}';
    return;
  }
  numbers::AppendMaxDecimals(out, value + offset, 3);
}

}  // namespace

// Makes a single pass and does not scan inserted values again, so braces inside bg are not
// expanded.
std::string ExpandChromeTemplate(std::string_view tmpl, double win_x,
                                 double win_y, double win_w, double win_h,
                                 double total_w, double total_h,
                                 std::string_view bg) {
  const Window win{win_x, win_y, win_w, win_h, total_w, total_h};
  std::string out;
  out.reserve(tmpl.size() + 256);
  size_t pos = 0;
  while (pos < tmpl.size()) {
    size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out += tmpl.substr(pos);
      break;
    }
    out += tmpl.substr(pos, open - pos);
    // Takes the nearest closing brace, with no nesting. In "{x:{winX}}" the expression is
    // "x:{winX", which is unknown, so the whole text is copied and winX is not replaced.
    size_t close = tmpl.find('}', open + 1);
    // Without a closing brace the rest of the template is copied as it stands.
    if (close == std::string_view::npos) {
      out += tmpl.substr(open);
      break;
    }
    Evaluate(tmpl.substr(open + 1, close - open - 1), win, bg, out);
    pos = close + 1;
  }
  return out;
}

// The desktop template is used only for a desktop chrome that has a non-empty one; otherwise
// svg_template serves. If the chosen template is empty, so is the result.
std::string ChromeDefinition::Render(double win_x, double win_y, double win_w,
                                     double win_h, double total_w,
                                     double total_h, std::string_view bg) const {
  const std::string& tmpl =
      is_desktop && desktop_svg_template && !desktop_svg_template->empty()
          ? *desktop_svg_template
          : svg_template;
  if (tmpl.empty()) return std::string();
  return ExpandChromeTemplate(tmpl, win_x, win_y, win_w, win_h, total_w,
                              total_h, bg);
}

ChromeDefinition ChromeLoader::Load(std::string_view json_text) {
  using theme_json::OptionalBool;
  using theme_json::OptionalNumber;
  using theme_json::OptionalString;
  theme_json::Json doc = theme_json::Parse(json_text);
  // A document that is just null parses without error, so it is caught here and reported as a
  // different kind of failure.
  if (doc.is_null())
    throw InvalidOperationError("Failed to parse chrome definition.");
  theme_json::RequireObject(doc, "");
  // Numbers and booleans cannot be null in this file: a null there is a
  // type error, as for any other non-number.
  auto number = [&](const char* key, double& field) {
    const theme_json::Json* v = theme_json::Member(doc, key);
    if (!v) return;
    if (!v->is_number())
      throw JsonError(std::string("The JSON value at '") + key +
                      "' must be a number.");
    field = v->get<double>();
  };
  ChromeDefinition c;
  number("paddingTop", c.padding_top);
  number("paddingRight", c.padding_right);
  number("paddingBottom", c.padding_bottom);
  number("paddingLeft", c.padding_left);
  if (const theme_json::Json* v = theme_json::Member(doc, "isDesktop")) {
    if (!v->is_boolean())
      throw JsonError("The JSON value at 'isDesktop' must be true or false.");
    c.is_desktop = v->get<bool>();
  }
  number("desktopPadding", c.desktop_padding);
  number("shadowOffset", c.shadow_offset);
  c.desktop_gradient_from = OptionalString(doc, "desktopGradientFrom", "");
  c.desktop_gradient_to = OptionalString(doc, "desktopGradientTo", "");
  c.theme_background_override =
      OptionalString(doc, "themeBackgroundOverride", "");
  number("clientCornerRadius", c.client_corner_radius);
  // Assigned only when the key is present, so that a missing one keeps the default.
  if (theme_json::Member(doc, "svgTemplate"))
    c.svg_template = OptionalString(doc, "svgTemplate", "").value_or("");
  c.desktop_svg_template = OptionalString(doc, "desktopSvgTemplate", "");
  return c;
}

// Writes the same keys that Load reads, so a new field belongs in both. Templates are written as
// they are held: after ThemeCatalog::ResolveChrome that is the SVG text, not the asset path.
void WriteChromeDefinition(JsonWriter& w, const ChromeDefinition& c) {
  w.BeginObject();
  w.Member("paddingTop", c.padding_top);
  w.Member("paddingRight", c.padding_right);
  w.Member("paddingBottom", c.padding_bottom);
  w.Member("paddingLeft", c.padding_left);
  w.Member("isDesktop", c.is_desktop);
  w.Member("desktopPadding", c.desktop_padding);
  w.Member("shadowOffset", c.shadow_offset);
  w.Member("desktopGradientFrom", c.desktop_gradient_from);
  w.Member("desktopGradientTo", c.desktop_gradient_to);
  w.Member("themeBackgroundOverride", c.theme_background_override);
  w.Member("clientCornerRadius", c.client_corner_radius);
  w.Member("svgTemplate", c.svg_template);
  w.Member("desktopSvgTemplate", c.desktop_svg_template);
  w.EndObject();
}

}  // namespace scrivette
