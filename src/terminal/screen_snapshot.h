// The serialisable state of the visible screen, stored by the session
// worker after every change and embedded in the capture JSON result. The
// records carry no JSON logic of their own beyond the writer and reader
// below, which use the camelCase member names in declaration order.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json_writer.h"

namespace scrivette {

struct ScreenCellSnapshot {
  std::string text = " ";
  std::optional<std::string> foreground = std::string();
  std::optional<std::string> background = std::string();
  std::optional<std::string> underline_color;
  std::optional<std::string> hyperlink;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  bool reversed = false;
  bool faint = false;
  bool hidden = false;
  bool strikethrough = false;
  bool overline = false;
  bool blink = false;
  bool is_wide = false;
  bool is_wide_continuation = false;

  bool operator==(const ScreenCellSnapshot&) const = default;
};

struct ScreenBufferSnapshot {
  static constexpr int kSchemaVersion = 1;
  // Sizes a snapshot may have to be read back.
  static constexpr int kMaxDimension = 500;

  int schema_version = kSchemaVersion;
  int width = 0;
  int height = 0;
  int cursor_row = 0;
  int cursor_column = 0;
  bool cursor_visible = false;
  bool is_alternate_screen = false;
  std::vector<ScreenCellSnapshot> cells;  // row-major

  bool operator==(const ScreenBufferSnapshot&) const = default;
};

// The message of every failed snapshot validation.
inline constexpr std::string_view kInvalidSnapshotMessage =
    "The terminal screen snapshot is invalid.";

// Writes the members in declaration order with camelCase names; absent
// strings are written as null.
void WriteSnapshotJson(JsonWriter& writer, const ScreenCellSnapshot& cell);
// after_cell runs once each cell is written (a long write can yield there).
void WriteSnapshotJson(JsonWriter& writer, const ScreenBufferSnapshot& snapshot,
                       const std::function<void()>& after_cell = {});
std::string SnapshotToJson(
    const ScreenBufferSnapshot& snapshot,
    JsonWriter::Escaping escaping = JsonWriter::Escaping::kAsciiSafe);

// Reads a snapshot. Absent members keep their defaults, unknown members are
// ignored. A member of the wrong type, a null cell or a null cell text
// throws ArgumentError kInvalidSnapshotMessage (parameter "snapshot"); text
// that is not JSON throws JsonError. Size and cursor are validated by
// ScreenBuffer::FromSnapshot, not here.
ScreenBufferSnapshot SnapshotFromJson(const nlohmann::json& json);
ScreenBufferSnapshot SnapshotFromJsonText(std::string_view json_text);

}  // namespace scrivette
