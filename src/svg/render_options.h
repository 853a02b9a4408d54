// The options of every SVG render, static or animated, and the crop model.
// Callers fill a SvgRenderOptions; the renderers only read it. The options
// also travel as camelCase JSON (managed-session capture requests), in
// declaration order.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_writer.h"
#include "secrets/secret_scanner.h"
#include "theme/chrome.h"
#include "theme/theme.h"

namespace scrivette {

enum class VideoTimingMode : int {
  kDeterministic = 0,  // frame times of outside frames snap to 1/fps
  kRealtime = 1,
};

enum class CropUnit : int {
  kPixels = 0,
  kCharacters = 1,
  kText = 2,
};

// One side of a crop: an amount of pixels or characters, or a text pattern
// whose row (plus an offset) bounds the drawing. Compared by value.
class CropValue {
 public:
  CropValue() = default;
  CropValue(double value, CropUnit unit) : value_(value), unit_(unit) {}
  CropValue(std::string pattern, int offset)
      : unit_(CropUnit::kText), text_pattern_(std::move(pattern)),
        text_offset_(offset) {}

  double Value() const { return value_; }
  CropUnit Unit() const { return unit_; }
  const std::optional<std::string>& TextPattern() const { return text_pattern_; }
  int TextOffset() const { return text_offset_; }

  // "3ch", "10px", "10", "text:$ ls", "text:PROMPT>:-1", "Done". Fails with
  // ArgumentError("Invalid crop value: ...") for a unit whose amount is not
  // a number.
  static CropValue Parse(std::string_view text);

  friend bool operator==(const CropValue&, const CropValue&) = default;

 private:
  static CropValue ParseTextPattern(std::string_view text);
  static double ParseNumber(std::string_view text);

  double value_ = 0;
  CropUnit unit_ = CropUnit::kPixels;
  std::optional<std::string> text_pattern_;
  int text_offset_ = 0;
};

class CropOptions {
 public:
  CropOptions() = default;
  CropOptions(CropValue top, CropValue right, CropValue bottom, CropValue left)
      : top_(std::move(top)), right_(std::move(right)),
        bottom_(std::move(bottom)), left_(std::move(left)) {}

  const CropValue& Top() const { return top_; }
  const CropValue& Right() const { return right_; }
  const CropValue& Bottom() const { return bottom_; }
  const CropValue& Left() const { return left_; }

  // Each side through CropValue::Parse, in this order; the first failure
  // propagates.
  static CropOptions Parse(std::string_view top, std::string_view right,
                           std::string_view bottom, std::string_view left);

  friend bool operator==(const CropOptions&, const CropOptions&) = default;

 private:
  CropValue top_, right_, bottom_, left_;
};

struct SvgRenderOptions {
  std::optional<std::string> theme = std::string("dark");
  std::optional<Theme> terminal_theme;
  CropOptions crop;
  std::optional<int> frame;
  std::optional<double> time;
  std::optional<double> time_start;
  std::optional<double> time_end;
  std::optional<std::string> font;
  double font_size = 14;
  std::optional<ChromeDefinition> chrome;
  double margin = 0;
  double padding = 0;
  bool loop = false;
  double video_fps = 12;
  double video_sleep = 1;
  double video_fade_out = 0;
  VideoTimingMode video_timing = VideoTimingMode::kDeterministic;
  bool render_cursor = false;
  bool include_static_layers = true;
  bool include_background = true;
  bool include_chrome = true;
  bool include_terminal_frame = true;
  bool include_terminal_background = true;
  bool include_terminal_base_background = true;
  bool include_terminal_foreground = true;
  bool include_client_background = true;
  double opacity = 1;
  std::optional<int> height_rows;
  std::optional<std::string> command_header;
  std::optional<std::string> fore_color;
  std::optional<std::string> length_adjust = std::string("spacing");
  std::optional<std::vector<std::string>> background;
  std::optional<std::string> back_color;
  std::optional<double> size_width;
  std::optional<double> size_height;
  std::optional<std::vector<std::string>> mask_patterns;
  bool mask_auto = true;
  VadorAvazaScanMode auto_mask_mode = VadorAvazaScanMode::kNormal;
  std::optional<std::string> embedded_asciicast;
  std::optional<std::string> embedded_logs;
  std::optional<std::string> embedded_replay;
};

// JSON form: every member in declaration order, lower-camel-case names,
// nulls written, enumerations as integers.
void WriteRenderOptionsJson(JsonWriter& writer, const SvgRenderOptions& options);
std::string RenderOptionsToJson(const SvgRenderOptions& options);

// Reads the JSON form back. Missing members keep the defaults; members of
// the wrong type fail with JsonError; unknown members are skipped.
SvgRenderOptions RenderOptionsFromJson(const nlohmann::json& json);
SvgRenderOptions ParseRenderOptionsJson(std::string_view text);

}  // namespace scrivette
