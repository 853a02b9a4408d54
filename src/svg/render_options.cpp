/*
 * Reads crop amounts written as text, and turns render options into JSON and back.
 * CropValue::Parse chooses between cells, pixels and a text pattern, and CropOptions::Parse
 * applies it to the four sides. The JSON writer and reader are separate lists of the same keys, so
 * a new option has to be added to both under one name. Reading starts from default options and
 * replaces them with what the document holds; a root that is not an object ends in a JsonError.
 */
#include "svg/render_options.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "common/json_fields.h"
#include "common/numbers.h"
#include "common/text.h"

namespace scrivette {

// --- Crop grammar -----------------------------------------------------------

double CropValue::ParseNumber(std::string_view text) {
  double value = 0;
  // The message quotes the text without its unit, as Parse has already cut that off.
  if (!numbers::TryParseDouble(text, value)) {
    throw ArgumentError("Invalid crop value: " + std::string(text));
  }
  return value;
}

// Splits `pattern:offset` at the last colon, but only if a whole number follows it. `error:2` is
// the pattern `error` with offset 2, while `a:b` stays one pattern. A pattern that itself ends in
// a colon and a number needs an offset of its own: `12:30:0` looks for `12:30`, whereas `12:30`
// looks for `12` with offset 30.
CropValue CropValue::ParseTextPattern(std::string_view text) {
  if (!text.empty()) {
    size_t colon = text.rfind(':');
    // A colon at either end belongs to the pattern, since there would be no pattern before it or
    // no offset after it.
    if (colon != std::string_view::npos && colon != 0 &&
        colon != text.size() - 1) {
      int offset = 0;
      if (numbers::TryParseInt(text.substr(colon + 1), offset)) {
        return CropValue(std::string(text.substr(0, colon)), offset);
      }
    }
  }
  return CropValue(std::string(text), 0);
}

// Takes the first form that fits: blank, `text:` prefix, `ch` or `px` suffix, bare number, and
// last a pattern without prefix. The order matters, because the later forms would accept much of
// what the earlier ones mean. Outer blanks are trimmed before any test, so they never become part
// of a pattern.
CropValue CropValue::Parse(std::string_view raw) {
  if (text::IsBlank(raw)) return CropValue();
  std::string_view t = text::Trim(raw);
  // Tested before the units, so `text:10px` looks for the text `10px` and does not crop by 10
  // pixels. The size check makes t[4] exist; the bare word `text` falls through and is a pattern
  // itself.
  if (t.size() > 4 && text::StartsWithIgnoreCase(t, "text") && t[4] == ':') {
    return ParseTextPattern(t.substr(5));
  }
  // The ending alone commits to a number: if the rest is not one, ParseNumber throws and the text
  // is not tried as a pattern. A word such as `search` therefore has to be given as `text:search`.
  if (t.size() >= 2 && text::EndsWithIgnoreCase(t, "ch")) {
    return CropValue(std::max(0.0, ParseNumber(t.substr(0, t.size() - 2))),
                     CropUnit::kCharacters);
  }
  if (t.size() >= 2 && text::EndsWithIgnoreCase(t, "px")) {
    return CropValue(std::max(0.0, ParseNumber(t.substr(0, t.size() - 2))),
                     CropUnit::kPixels);
  }
  double number = 0;
  if (numbers::TryParseDouble(t, number)) {
    // A number without a unit means pixels, and a negative one becomes 0, as with the units above.
    return CropValue(std::max(0.0, number), CropUnit::kPixels);
  }
  // Whatever is left is a pattern and may carry an offset too: `Done:1` works like `text:Done:1`.
  return ParseTextPattern(t);
}

CropOptions CropOptions::Parse(std::string_view top, std::string_view right,
                               std::string_view bottom, std::string_view left) {
  // Parsed one statement at a time, because the order in which constructor arguments are evaluated
  // is not fixed. With several invalid sides, the error is about the first of them in this order.
  CropValue t = CropValue::Parse(top);
  CropValue r = CropValue::Parse(right);
  CropValue b = CropValue::Parse(bottom);
  CropValue l = CropValue::Parse(left);
  return CropOptions(std::move(t), std::move(r), std::move(b), std::move(l));
}

// --- JSON writing -------------------------------------------------------------

namespace {

// The key is written even without a value, as null, so the set of keys does not depend on the
// options.
void WriteOptionalString(JsonWriter& w, std::string_view name,
                         const std::optional<std::string>& value) {
  if (value) {
    w.Member(name, *value);
  } else {
    w.NullMember(name);
  }
}

// Keeps a missing list apart from an empty one: the first is written as null, the second as [].
void WriteOptionalStrings(JsonWriter& w, std::string_view name,
                          const std::optional<std::vector<std::string>>& list) {
  w.Key(name);
  if (!list) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const std::string& s : *list) w.String(s);
  w.EndArray();
}

void WriteTheme(JsonWriter& w, const Theme& theme) {
  w.BeginObject();
  w.Member("name", theme.Name());
  w.Member("background", theme.Background());
  w.Member("foreground", theme.Foreground());
  w.Key("ansiPalette").BeginArray();
  for (const std::string& c : theme.AnsiPalette()) w.String(c);
  w.EndArray();
  w.EndObject();
}

// Writes all four fields whatever the unit is; ReadCropValue picks those that the unit uses.
void WriteCropValue(JsonWriter& w, const CropValue& v) {
  w.BeginObject();
  w.Member("value", v.Value());
  // The unit goes out as the enumerator's number, which makes the numbering of CropUnit part of
  // the format: renumbering it would change the meaning of JSON already written.
  w.Member("unit", static_cast<int>(v.Unit()));
  WriteOptionalString(w, "textPattern", v.TextPattern());
  w.Member("textOffset", v.TextOffset());
  w.EndObject();
}

void WriteCrop(JsonWriter& w, const CropOptions& crop) {
  w.BeginObject();
  w.Key("top");
  WriteCropValue(w, crop.Top());
  w.Key("right");
  WriteCropValue(w, crop.Right());
  w.Key("bottom");
  WriteCropValue(w, crop.Bottom());
  w.Key("left");
  WriteCropValue(w, crop.Left());
  w.EndObject();
}

}  // namespace

// Writes the options in a fixed order, with null for an absent theme or chrome. Each name has to
// be spelled as in RenderOptionsFromJson.
void WriteRenderOptionsJson(JsonWriter& w, const SvgRenderOptions& o) {
  w.BeginObject();
  WriteOptionalString(w, "theme", o.theme);
  w.Key("terminalTheme");
  if (o.terminal_theme) {
    WriteTheme(w, *o.terminal_theme);
  } else {
    w.Null();
  }
  w.Key("crop");
  WriteCrop(w, o.crop);
  w.Member("frame", o.frame);
  w.Member("time", o.time);
  w.Member("timeStart", o.time_start);
  w.Member("timeEnd", o.time_end);
  WriteOptionalString(w, "font", o.font);
  w.Member("fontSize", o.font_size);
  w.Key("chrome");
  if (o.chrome) {
    WriteChromeDefinition(w, *o.chrome);
  } else {
    w.Null();
  }
  w.Member("margin", o.margin);
  w.Member("padding", o.padding);
  w.Member("loop", o.loop);
  w.Member("videoFps", o.video_fps);
  w.Member("videoSleep", o.video_sleep);
  w.Member("videoFadeOut", o.video_fade_out);
  // Written as a number, like autoMaskMode below; ReadEnum accepts 0 to 1 for both, so a further
  // enumerator needs a higher limit there.
  w.Member("videoTiming", static_cast<int>(o.video_timing));
  w.Member("renderCursor", o.render_cursor);
  w.Member("includeStaticLayers", o.include_static_layers);
  w.Member("includeBackground", o.include_background);
  w.Member("includeChrome", o.include_chrome);
  w.Member("includeTerminalFrame", o.include_terminal_frame);
  w.Member("includeTerminalBackground", o.include_terminal_background);
  w.Member("includeTerminalBaseBackground",
           o.include_terminal_base_background);
  w.Member("includeTerminalForeground", o.include_terminal_foreground);
  w.Member("includeClientBackground", o.include_client_background);
  w.Member("opacity", o.opacity);
  w.Member("heightRows", o.height_rows);
  WriteOptionalString(w, "commandHeader", o.command_header);
  WriteOptionalString(w, "foreColor", o.fore_color);
  WriteOptionalString(w, "lengthAdjust", o.length_adjust);
  WriteOptionalStrings(w, "background", o.background);
  WriteOptionalString(w, "backColor", o.back_color);
  w.Member("sizeWidth", o.size_width);
  w.Member("sizeHeight", o.size_height);
  WriteOptionalStrings(w, "maskPatterns", o.mask_patterns);
  w.Member("maskAuto", o.mask_auto);
  w.Member("autoMaskMode", static_cast<int>(o.auto_mask_mode));
  WriteOptionalString(w, "embeddedAsciicast", o.embedded_asciicast);
  WriteOptionalString(w, "embeddedLogs", o.embedded_logs);
  WriteOptionalString(w, "embeddedReplay", o.embedded_replay);
  w.EndObject();
}

std::string RenderOptionsToJson(const SvgRenderOptions& options) {
  std::string out;
  // The writer is given `out` to write into, so the string has to exist before it and is returned
  // once the object is closed.
  JsonWriter writer(out);
  WriteRenderOptionsJson(writer, options);
  return out;
}

// --- JSON reading -------------------------------------------------------------

namespace {

using Json = nlohmann::json;

using namespace json_fields;

// Collects the fields first, because Theme takes them all in its constructor. A field left without
// a value is passed as an empty string or an empty palette, not replaced by that of another theme.
Theme ReadTheme(const Json& v) {
  RequireObject(v, "terminalTheme");
  std::optional<std::string> name, background, foreground;
  std::optional<std::vector<std::string>> palette;
  ReadOptionalString(v, "name", name);
  ReadOptionalString(v, "background", background);
  ReadOptionalString(v, "foreground", foreground);
  ReadOptionalStrings(v, "ansiPalette", palette);
  return Theme(name.value_or(""), background.value_or(""),
               foreground.value_or(""),
               palette.value_or(std::vector<std::string>{}));
}

// A side that is missing or null becomes a default CropValue. Amounts are passed on as they are,
// without the raising to 0 that Parse does; CreateContext bounds them when it applies the crop.
CropValue ReadCropValue(const Json& obj, std::string_view name) {
  const Json* v = Find(obj, name);
  if (!v || v->is_null()) return CropValue();
  RequireObject(*v, name);
  double value = 0;
  int unit = 0;
  int offset = 0;
  std::optional<std::string> pattern;
  ReadDouble(*v, "value", value);
  ReadInt(*v, "unit", unit);
  ReadOptionalString(*v, "textPattern", pattern);
  ReadInt(*v, "textOffset", offset);
  // The unit decides which fields count: text uses the pattern and offset and ignores the value,
  // the other two use only the value. An object without a unit is read as unit 0.
  switch (unit) {
    case static_cast<int>(CropUnit::kText):
      return CropValue(pattern.value_or(""), offset);
    case static_cast<int>(CropUnit::kPixels):
    case static_cast<int>(CropUnit::kCharacters):
      return CropValue(value, static_cast<CropUnit>(unit));
    default:
      // No value is returned after this call, so Fail has to leave by an exception.
      Fail("unit", "0, 1 or 2");
  }
}

// Fills a fresh ChromeDefinition, so a chrome object replaces an earlier chrome as a whole and is
// not merged into it.
ChromeDefinition ReadChrome(const Json& v) {
  RequireObject(v, "chrome");
  ChromeDefinition c;
  ReadDouble(v, "paddingTop", c.padding_top);
  ReadDouble(v, "paddingRight", c.padding_right);
  ReadDouble(v, "paddingBottom", c.padding_bottom);
  ReadDouble(v, "paddingLeft", c.padding_left);
  ReadBool(v, "isDesktop", c.is_desktop);
  ReadDouble(v, "desktopPadding", c.desktop_padding);
  ReadDouble(v, "shadowOffset", c.shadow_offset);
  ReadOptionalString(v, "desktopGradientFrom", c.desktop_gradient_from);
  ReadOptionalString(v, "desktopGradientTo", c.desktop_gradient_to);
  ReadOptionalString(v, "themeBackgroundOverride",
                     c.theme_background_override);
  ReadDouble(v, "clientCornerRadius", c.client_corner_radius);
  ReadString(v, "svgTemplate", c.svg_template);
  ReadOptionalString(v, "desktopSvgTemplate", c.desktop_svg_template);
  return c;
}

// Leaves `out` as it is when the key is missing. Otherwise the number has to lie in 0 to `max`, so
// the enumerators must run from 0 without gaps and `max` must be the last of them.
template <typename Enum>
void ReadEnum(const Json& obj, std::string_view name, int max, Enum& out) {
  const Json* v = Find(obj, name);
  if (!v) return;
  // ToInteger is given the 32-bit limits, so the cast to int loses nothing; the range of the
  // enumeration is checked after it.
  int i = static_cast<int>(ToInteger(*v, name, INT32_MIN, INT32_MAX, "a 32-bit integer"));
  if (i < 0 || i > max) Fail(name, "a known enumeration value");
  out = static_cast<Enum>(i);
}

}  // namespace

SvgRenderOptions RenderOptionsFromJson(const nlohmann::json& json) {
  if (!json.is_object()) throw JsonError("Render options must be a JSON object.");
  SvgRenderOptions o;
  ReadOptionalString(json, "theme", o.theme);
  // Three cases: without the key the default stays, null clears the theme, and an object replaces
  // it. The chrome below is read in the same way.
  if (const Json* v = Find(json, "terminalTheme")) {
    if (v->is_null()) {
      o.terminal_theme.reset();
    } else {
      o.terminal_theme = ReadTheme(*v);
    }
  }
  if (const Json* v = Find(json, "crop")) {
    // Unlike the theme, a null crop counts as a missing one and leaves the default. An object sets
    // all four sides at once, so a side it does not name gets the default CropValue.
    if (!v->is_null()) {
      RequireObject(*v, "crop");
      o.crop = CropOptions(ReadCropValue(*v, "top"), ReadCropValue(*v, "right"),
                           ReadCropValue(*v, "bottom"),
                           ReadCropValue(*v, "left"));
    }
  }
  ReadOptionalInt(json, "frame", o.frame);
  ReadOptionalDouble(json, "time", o.time);
  ReadOptionalDouble(json, "timeStart", o.time_start);
  ReadOptionalDouble(json, "timeEnd", o.time_end);
  ReadOptionalString(json, "font", o.font);
  ReadDouble(json, "fontSize", o.font_size);
  if (const Json* v = Find(json, "chrome")) {
    if (v->is_null()) {
      o.chrome.reset();
    } else {
      o.chrome = ReadChrome(*v);
    }
  }
  ReadDouble(json, "margin", o.margin);
  ReadDouble(json, "padding", o.padding);
  ReadBool(json, "loop", o.loop);
  ReadDouble(json, "videoFps", o.video_fps);
  ReadDouble(json, "videoSleep", o.video_sleep);
  ReadDouble(json, "videoFadeOut", o.video_fade_out);
  // The 1 is the highest number accepted, not a default.
  ReadEnum(json, "videoTiming", 1, o.video_timing);
  ReadBool(json, "renderCursor", o.render_cursor);
  ReadBool(json, "includeStaticLayers", o.include_static_layers);
  ReadBool(json, "includeBackground", o.include_background);
  ReadBool(json, "includeChrome", o.include_chrome);
  ReadBool(json, "includeTerminalFrame", o.include_terminal_frame);
  ReadBool(json, "includeTerminalBackground", o.include_terminal_background);
  ReadBool(json, "includeTerminalBaseBackground",
           o.include_terminal_base_background);
  ReadBool(json, "includeTerminalForeground", o.include_terminal_foreground);
  ReadBool(json, "includeClientBackground", o.include_client_background);
  ReadDouble(json, "opacity", o.opacity);
  ReadOptionalInt(json, "heightRows", o.height_rows);
  ReadOptionalString(json, "commandHeader", o.command_header);
  ReadOptionalString(json, "foreColor", o.fore_color);
  ReadOptionalString(json, "lengthAdjust", o.length_adjust);
  ReadOptionalStrings(json, "background", o.background);
  ReadOptionalString(json, "backColor", o.back_color);
  ReadOptionalDouble(json, "sizeWidth", o.size_width);
  ReadOptionalDouble(json, "sizeHeight", o.size_height);
  ReadOptionalStrings(json, "maskPatterns", o.mask_patterns);
  ReadBool(json, "maskAuto", o.mask_auto);
  ReadEnum(json, "autoMaskMode", 1, o.auto_mask_mode);
  ReadOptionalString(json, "embeddedAsciicast", o.embedded_asciicast);
  ReadOptionalString(json, "embeddedLogs", o.embedded_logs);
  ReadOptionalString(json, "embeddedReplay", o.embedded_replay);
  return o;
}

// Text that does not parse, an empty one included, is reported as JsonError, the type that
// RenderOptionsFromJson throws for a root that is no object. Callers thus need not know the
// exceptions of the JSON library.
SvgRenderOptions ParseRenderOptionsJson(std::string_view text) {
  Json json;
  try {
    json = Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(std::string("Invalid render options JSON: ") + e.what());
  }
  // Outside the try block, so errors about the options themselves do not get the message about
  // invalid JSON.
  return RenderOptionsFromJson(json);
}

}  // namespace scrivette
