// Window chrome: the frame drawn around the terminal picture, read from a
// `chrome.json` and expanded from an SVG template for a window rectangle.
//
// Template language: "{name}" or "{name+offset}" / "{name-offset}" where name
// is one of winX winY winW winH winRight winBottom totalW totalH (case-
// sensitive) and offset is a decimal number; "{bg}" (any letter case) is the
// background colour. Values are written "0.###". Anything else between braces
// is copied through unchanged, braces included; there are no escapes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace scrivette {

class JsonWriter;

struct ChromeDefinition {
  double padding_top = 0;
  double padding_right = 0;
  double padding_bottom = 0;
  double padding_left = 0;
  bool is_desktop = false;
  double desktop_padding = 20;
  // Drop-shadow offset; in desktop mode also taken off the window size.
  double shadow_offset = 6;
  std::optional<std::string> desktop_gradient_from;
  std::optional<std::string> desktop_gradient_to;
  // Replaces the theme's background colour for the render ("transparent").
  std::optional<std::string> theme_background_override;
  double client_corner_radius = 0;
  // In chrome.json: an asset path relative to the file's folder. After
  // ThemeCatalog::ResolveChrome: the template text itself. JSON null reads
  // as empty.
  std::string svg_template;
  std::optional<std::string> desktop_svg_template;

  // The desktop template in desktop mode when it is set, else svg_template;
  // an empty template renders as "". Never fails.
  std::string Render(double win_x, double win_y, double win_w, double win_h,
                     double total_w, double total_h, std::string_view bg) const;

  bool operator==(const ChromeDefinition&) const = default;
};

// Expands one template text (exposed for callers that hold a template of
// their own and for tests).
std::string ExpandChromeTemplate(std::string_view tmpl, double win_x,
                                 double win_y, double win_w, double win_h,
                                 double total_w, double total_h,
                                 std::string_view bg);

class ChromeLoader {
 public:
  // Reads chrome.json text: exact member names, strict JSON, numbers and
  // booleans of their JSON types, absent members keep their defaults. The
  // literal null fails with InvalidOperationError "Failed to parse chrome
  // definition."; syntax and type errors are JsonError. Templates are not
  // loaded here.
  static ChromeDefinition Load(std::string_view json_text);
};

// Writes the definition as compact JSON with the chrome.json member names.
void WriteChromeDefinition(JsonWriter& writer, const ChromeDefinition& chrome);

}  // namespace scrivette
