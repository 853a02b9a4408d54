/*
 * Carries the state of a terminal screen between a live ScreenBuffer, plain snapshot records and
 * JSON text. On the way out, CreateSnapshot copies the buffer into records and SnapshotToJson
 * writes them; on the way back, SnapshotFromJsonText parses, SnapshotFromJson fills records and
 * FromSnapshot builds a new buffer. Checks are split along that path: the reader looks at the JSON
 * types, while FromSnapshot checks the version, the sizes, the cursor and the cell count. A
 * snapshot that was read without error can therefore still be refused when the buffer is built.
 */
#include "terminal/screen_snapshot.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/errors.h"
#include "terminal/screen_buffer.h"

namespace scrivette {
namespace {

// The one exit for a failed check, so a wrong JSON type and a bad size give the same message.
// Being noreturn, it lets callers go on as if the check had passed.
[[noreturn]] void Invalid() {
  throw ArgumentError(std::string(kInvalidSnapshotMessage), "snapshot");
}

// Absent and empty are kept apart: no value becomes null and an empty string stays "". Leaving the
// member out instead would change the result, as the reader would then keep the field's default.
void WriteOptional(JsonWriter& w, std::string_view name,
                   const std::optional<std::string>& v) {
  if (v) {
    w.Member(name, *v);
  } else {
    w.NullMember(name);
  }
}

// Picks the check from the type of the field, so a field of any type but these four fails to
// compile. No conversion is made: 1 is not taken for a bool, nor 80.0 or true for an int.
template <typename T>
void ReadValue(const nlohmann::json& obj, const char* name, T& out) {
  auto it = obj.find(name);
  // The caller's default stays in out, which is how older or shorter JSON is filled up.
  if (it == obj.end()) return;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) Invalid();
    out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, int>) {
    if (!it->is_number_integer()) Invalid();
    // Read as 64 bits first, so that 3000000000 is refused here and not narrowed to a negative
    // int.
    const auto v = it->template get<int64_t>();
    if (v < INT32_MIN || v > INT32_MAX) Invalid();
    out = static_cast<int>(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) Invalid();
    out = it->template get<std::string>();
  } else {
    static_assert(std::is_same_v<T, std::optional<std::string>>);
    if (it->is_null()) {
      // Null has to clear the field: foreground and background start as an empty string, not as
      // absent.
      out.reset();
    } else if (it->is_string()) {
      out = it->template get<std::string>();
    } else {
      Invalid();
    }
  }
}

}  // namespace

void WriteSnapshotJson(JsonWriter& w, const ScreenCellSnapshot& c) {
  w.BeginObject();
  w.Member("text", c.text);
  WriteOptional(w, "foreground", c.foreground);
  WriteOptional(w, "background", c.background);
  WriteOptional(w, "underlineColor", c.underline_color);
  WriteOptional(w, "hyperlink", c.hyperlink);
  w.Member("bold", c.bold);
  w.Member("italic", c.italic);
  w.Member("underline", c.underline);
  w.Member("reversed", c.reversed);
  w.Member("faint", c.faint);
  w.Member("hidden", c.hidden);
  w.Member("strikethrough", c.strikethrough);
  w.Member("overline", c.overline);
  w.Member("blink", c.blink);
  w.Member("isWide", c.is_wide);
  w.Member("isWideContinuation", c.is_wide_continuation);
  w.EndObject();
}

// Cells go out in the order of the vector, row by row; the reader relies on that order, since no
// cell carries its position.
void WriteSnapshotJson(JsonWriter& w, const ScreenBufferSnapshot& s,
                       const std::function<void()>& after_cell) {
  w.BeginObject();
  w.Member("schemaVersion", s.schema_version);
  w.Member("width", s.width);
  w.Member("height", s.height);
  w.Member("cursorRow", s.cursor_row);
  w.Member("cursorColumn", s.cursor_column);
  w.Member("cursorVisible", s.cursor_visible);
  w.Member("isAlternateScreen", s.is_alternate_screen);
  w.Key("cells").BeginArray();
  for (const auto& c : s.cells) {
    WriteSnapshotJson(w, c);
    // Runs while the array is still open, so the JSON is incomplete at this point. The test is
    // needed because calling an empty std::function throws.
    if (after_cell) after_cell();
  }
  w.EndArray();
  w.EndObject();
}

std::string SnapshotToJson(const ScreenBufferSnapshot& snapshot,
                           JsonWriter::Escaping escaping) {
  std::string out;
  JsonWriter w(out, escaping);
  WriteSnapshotJson(w, snapshot);
  return out;
}

ScreenBufferSnapshot SnapshotFromJson(const nlohmann::json& json) {
  // Valid JSON that is no object, such as null or [], ends here with ArgumentError and not
  // JsonError.
  if (!json.is_object()) Invalid();
  ScreenBufferSnapshot s;
  ReadValue(json, "schemaVersion", s.schema_version);
  ReadValue(json, "width", s.width);
  ReadValue(json, "height", s.height);
  ReadValue(json, "cursorRow", s.cursor_row);
  ReadValue(json, "cursorColumn", s.cursor_column);
  ReadValue(json, "cursorVisible", s.cursor_visible);
  ReadValue(json, "isAlternateScreen", s.is_alternate_screen);
  auto cells = json.find("cells");
  // Without the member the list stays empty, which FromSnapshot refuses: even a 1 x 1 screen needs
  // one cell.
  if (cells != json.end()) {
    // A missing cell list or a missing cell cannot be rebuilt.
    if (!cells->is_array()) Invalid();
    s.cells.reserve(cells->size());
    for (const auto& item : *cells) {
      if (!item.is_object()) Invalid();
      ScreenCellSnapshot c;
      // Every stored cell needs a text for its signature; a null text is a
      // damaged snapshot.
      ReadValue(item, "text", c.text);
      // If left out, this and the background become an empty string, while the underline colour
      // and the hyperlink become absent.
      ReadValue(item, "foreground", c.foreground);
      ReadValue(item, "background", c.background);
      ReadValue(item, "underlineColor", c.underline_color);
      ReadValue(item, "hyperlink", c.hyperlink);
      ReadValue(item, "bold", c.bold);
      ReadValue(item, "italic", c.italic);
      ReadValue(item, "underline", c.underline);
      ReadValue(item, "reversed", c.reversed);
      ReadValue(item, "faint", c.faint);
      ReadValue(item, "hidden", c.hidden);
      ReadValue(item, "strikethrough", c.strikethrough);
      ReadValue(item, "overline", c.overline);
      ReadValue(item, "blink", c.blink);
      ReadValue(item, "isWide", c.is_wide);
      ReadValue(item, "isWideContinuation", c.is_wide_continuation);
      s.cells.push_back(std::move(c));
    }
  }
  return s;
}

ScreenBufferSnapshot SnapshotFromJsonText(std::string_view json_text) {
  nlohmann::json json;
  // Only the parse is inside the try, so an ArgumentError from SnapshotFromJson reaches the caller
  // unchanged.
  try {
    json = nlohmann::json::parse(json_text);
  } catch (const nlohmann::json::exception& e) {
    throw JsonError(e.what());
  }
  return SnapshotFromJson(json);
}

// The copy owns its strings and holds no pointer into the buffer. The schema version is left at
// the record's default, the one FromSnapshot accepts.
ScreenBufferSnapshot ScreenBuffer::CreateSnapshot() const {
  ScreenBufferSnapshot s;
  s.width = width_;
  s.height = height_;
  s.cursor_row = cursor_row_;
  s.cursor_column = cursor_column_;
  s.cursor_visible = cursor_visible_;
  s.is_alternate_screen = is_alternate_screen_;
  s.cells.reserve(static_cast<size_t>(width_) * height_);
  for (int r = 0; r < height_; ++r) {
    for (int c = 0; c < width_; ++c) {
      const ScreenCell& cell = GetCell(r, c);
      ScreenCellSnapshot out;
      out.text = cell.Text();
      const CellStyle* st = cell.Style();
      // A cell may have no style; its colours are then absent and, through kNone below, its flags
      // all false.
      out.foreground = st != nullptr ? st->Foreground() : std::nullopt;
      out.background = st != nullptr ? st->Background() : std::nullopt;
      out.underline_color = st != nullptr ? st->UnderlineColor() : std::nullopt;
      if (cell.Link() != nullptr) out.hyperlink = *cell.Link();
      const TextStyleAttributes a =
          st != nullptr ? st->Attributes() : TextStyleAttributes::kNone;
      out.bold = HasFlag(a, TextStyleAttributes::kBold);
      out.italic = HasFlag(a, TextStyleAttributes::kItalic);
      out.underline = HasFlag(a, TextStyleAttributes::kUnderline);
      out.reversed = HasFlag(a, TextStyleAttributes::kReversed);
      out.faint = HasFlag(a, TextStyleAttributes::kFaint);
      out.hidden = HasFlag(a, TextStyleAttributes::kHidden);
      out.strikethrough = HasFlag(a, TextStyleAttributes::kStrikethrough);
      out.overline = HasFlag(a, TextStyleAttributes::kOverline);
      out.blink = HasFlag(a, TextStyleAttributes::kBlink);
      out.is_wide = cell.IsWide();
      out.is_wide_continuation = cell.IsWideContinuation();
      s.cells.push_back(std::move(out));
    }
  }
  return s;
}

// Checks everything before a buffer is made, so a bad snapshot leaves nothing half built.
std::unique_ptr<ScreenBuffer> ScreenBuffer::FromSnapshot(
    const ScreenBufferSnapshot& s, const Theme& theme) {
  const int max = ScreenBufferSnapshot::kMaxDimension;
  // The order matters: the sizes are bounded before they are multiplied. For 80 x 24 the list must
  // hold exactly 1920 cells and the cursor column may be at most 79.
  const bool valid =
      s.schema_version == ScreenBufferSnapshot::kSchemaVersion &&
      s.width >= 1 && s.width <= max && s.height >= 1 && s.height <= max &&
      s.cursor_row >= 0 && s.cursor_row < s.height && s.cursor_column >= 0 &&
      s.cursor_column < s.width &&
      s.cells.size() == static_cast<size_t>(s.width) * s.height &&
      std::all_of(s.cells.begin(), s.cells.end(),
                  [](const ScreenCellSnapshot& c) { return !c.text.empty(); });
  if (!valid) Invalid();
  auto buffer = std::make_unique<ScreenBuffer>(s.width, s.height, theme);
  buffer->cursor_row_ = s.cursor_row;
  buffer->cursor_column_ = s.cursor_column;
  buffer->cursor_visible_ = s.cursor_visible;
  buffer->is_alternate_screen_ = s.is_alternate_screen;
  for (int r = 0; r < s.height; ++r) {
    for (int c = 0; c < s.width; ++c) {
      // Row-major, as CreateSnapshot stored it: row 2, column 5 at width 80 is cell 165. The size
      // check above keeps this in range.
      const ScreenCellSnapshot& in = s.cells[static_cast<size_t>(r) * s.width + c];
      TextStyle style;
      style.foreground = in.foreground;
      style.background = in.background;
      style.underline_color = in.underline_color;
      style.bold = in.bold;
      style.italic = in.italic;
      style.underline = in.underline;
      style.reversed = in.reversed;
      style.faint = in.faint;
      style.hidden = in.hidden;
      style.strikethrough = in.strikethrough;
      style.overline = in.overline;
      style.blink = in.blink;
      // Not interned: each cell gets its own style object.
      auto cell_style = CellStyle::Create(style);
      // An empty hyperlink counts as none, so it comes back as absent in a later snapshot.
      // Otherwise this points into the caller's snapshot.
      const std::string* link =
          in.hyperlink && !in.hyperlink->empty() ? &*in.hyperlink : nullptr;
      buffer->SetCell(r, c,
                      ScreenCell(in.text, cell_style.get(), in.is_wide,
                                 in.is_wide_continuation, link));
    }
  }
  return buffer;
}

}  // namespace scrivette
