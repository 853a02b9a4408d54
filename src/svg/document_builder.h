// The writing operations shared by the static and the animated renderer:
// the document skeleton (root, style block, backgrounds, chrome, client
// background, command header, metadata), the terminal groups (background
// runs, text runs, box-drawing and block geometry, masks, cursor) and the
// small attribute helpers. Everything is streamed through one SvgWriter.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "secrets/piece_scan.h"
#include "secrets/secret_scanner.h"
#include "svg/element_registry.h"
#include "svg/layout.h"
#include "svg/style_registry.h"
#include "svg/svg_writer.h"
#include "terminal/screen_buffer.h"
#include "theme/chrome.h"
#include "theme/theme.h"

namespace scrivette::svg {

// --- Geometry records ----------------------------------------------------------

struct AxisSegment {
  double position = 0;  // y of a horizontal, x of a vertical segment
  double start = 0;
  double end = 0;
  std::string color;
  double stroke_width = 0;
};

struct BoxRect {
  double x = 0, y = 0, width = 0, height = 0;
  std::string color;
};

struct RoundedCorner {
  char32_t character = 0;
  double x = 0, y = 0, width = 0, height = 0;
  std::string color;
  double stroke_width = 0;
};

struct BlockRect {
  double x = 0, y = 0, width = 0, height = 0;
  std::string color;
};

enum BoxDrawingConnections : unsigned {
  kConnectLeft = 1,
  kConnectRight = 2,
  kConnectUp = 4,
  kConnectDown = 8,
};

// Single box-drawing lines (U+2500..U+257F subset): connections and weight
// (1 light, 2 heavy). Only for a text of one code point in the BMP.
bool TryGetBoxDrawingLine(std::string_view text, unsigned& connections,
                          int& weight);
// U+256D..U+2570.
bool IsRoundedBoxDrawing(std::string_view text);
// U+2580..U+259F except the shades U+2591..U+2593.
bool IsBlockElement(std::string_view text);
void RenderBlockElement(std::string_view text, double x, double y, double w,
                        double h, std::string_view color,
                        std::vector<BlockRect>& rects);

class SvgElementRegistry;

void RenderMergedBlockRects(SvgWriter& writer, std::vector<BlockRect>& rects,
                            SvgElementRegistry* registry);
void RenderMergedBoxSegments(SvgWriter& writer,
                             std::vector<AxisSegment>& horizontal,
                             std::vector<AxisSegment>& vertical,
                             double cell_width, double row_height,
                             SvgElementRegistry* registry,
                             std::vector<BoxRect>& rects,
                             std::string& path_builder);
void RenderRoundedCorners(SvgWriter& writer,
                          const std::vector<RoundedCorner>& corners);

// --- Reusable buffers ------------------------------------------------------------

// Buffers of the group writer, reused across the many row groups of an
// animated document so that writing a row allocates nothing once warm.
struct FrameRenderWorkspace {
  std::vector<AxisSegment> horizontal;
  std::vector<AxisSegment> vertical;
  std::vector<RoundedCorner> corners;
  std::vector<BlockRect> blocks;
  std::vector<BoxRect> box_rects;
  std::string run_text;
  std::string colour;
  std::string scan_text;
  std::vector<VadorAvazaFinding> findings;
  std::vector<int64_t> position_map;  // text byte -> cell key, -1 for none
  std::vector<uint64_t> auto_cells;   // sorted (row << 32 | column)
  std::vector<uint64_t> overlay_cells;
  std::string path_builder;
};

// --- Masks -------------------------------------------------------------------------

inline uint64_t MaskCellKey(int row, int column) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(row)) << 32) |
         static_cast<uint32_t>(column);
}

// The visible text of the context's rows as the scanner sees it (trailing
// blanks removed, wrapped rows joined). With a map, every byte is mapped to
// its cell key, line feeds to -1.
void AppendNormalizedText(const ScreenBuffer& screen,
                          const SvgLayoutContext& context, bool use_scrollback,
                          std::string& text, std::vector<int64_t>* map);
// Fills `ws.auto_cells` with the cells of scanner findings; false when none.
bool FindAutoMaskedCells(const ScreenBuffer& screen,
                         const SvgLayoutContext& context, bool use_scrollback,
                         const SecretScanner& scanner, VadorAvazaScanMode mode,
                         FrameRenderWorkspace& ws,
                         const secrets::PieceScanLimits& limits = {});
// Adds the cells of every (overlapping) literal occurrence to `cells`. The
// text is searched in windows of about `piece_bytes`.
void FindMaskedCells(const ScreenBuffer& screen,
                     const SvgLayoutContext& context, bool use_scrollback,
                     const std::vector<std::string>& patterns,
                     FrameRenderWorkspace& ws, std::vector<uint64_t>& cells,
                     size_t piece_bytes = size_t{256} << 10);
void AppendAutoMaskOverlays(SvgWriter& writer, const SvgLayoutContext& context,
                            const std::vector<uint64_t>& sorted_cells);
// Every occurrence of each non-empty pattern, in list order, becomes as many
// '*' as the pattern has UTF-16 units.
std::string ApplyMask(std::string_view text,
                      const std::vector<std::string>* patterns);
void ApplyMaskInPlace(std::string& text,
                      const std::vector<std::string>* patterns);

// --- Attribute helpers -----------------------------------------------------------

void AppendPositionAttributes(SvgWriter& writer, double x, double y);
void AppendTranslateAttribute(SvgWriter& writer, double dx, double dy);
// Opens the group that moves the terminal rows into place (and clips them
// when `clip` is set); false when no group was needed.
bool AppendContentTransformGroupOpen(SvgWriter& writer,
                                     const SvgLayoutContext& context,
                                     bool clip = false);

// --- Clipping ----------------------------------------------------------------------

// Pixel crops move the rows partly out of the visible area; what lies
// outside it would paint over the chrome, the header and the background,
// so the terminal groups are clipped to it by one clip path.
bool HasPixelCrop(const SvgLayoutContext& context);
// The attribute that clips a terminal group, in the group's own
// (translated) coordinates.
inline constexpr std::string_view kContentClipAttribute =
    " clip-path=\"url(#kxclip)\"";

// --- Skeleton ------------------------------------------------------------------------

struct BeginSvgOptions {
  std::string_view extra_css;
  const std::optional<std::string>* font = nullptr;
  const std::optional<ChromeDefinition>* chrome = nullptr;
  const std::optional<std::string>* command_header = nullptr;
  double opacity = 1;
  const std::optional<std::vector<std::string>>* background = nullptr;
  const std::vector<std::string>* mask_patterns = nullptr;
  bool include_blink_css = false;
  bool include_static_layers = true;
  bool include_background = true;
  bool include_chrome = true;
  bool include_client_background = true;
  bool mask_auto = true;
  VadorAvazaScanMode auto_mask_mode = VadorAvazaScanMode::kNormal;
  const SecretScanner* scanner = nullptr;
};

void BeginSvg(SvgWriter& writer, const SvgLayoutContext& context,
              const Theme& theme, SvgStyleRegistry& styles,
              const BeginSvgOptions& options);
// Closes the opacity group opened by BeginSvg, if it opened one.
void AppendGroupClose(SvgWriter& writer, double opacity,
                      bool include_static_layers);
void EndSvg(SvgWriter& writer, const std::optional<std::string>& asciicast,
            const std::optional<std::string>& logs,
            const std::optional<std::string>& replay);

bool IsImagePath(std::string_view text);
std::string_view GetImageMimeType(std::string_view path);

// Chrome templates may come from installed themes or from a peer over the
// session wire: scripts, event-handler attributes, javascript: links and
// foreignObject content are removed before the markup is written.
std::string SanitizeChromeMarkup(std::string_view markup);

// --- Terminal groups ------------------------------------------------------------------

struct FrameGroupOptions {
  std::string_view id;
  std::string_view extra_class;
  bool use_scrollback = false;
  std::string_view length_adjust;
  const std::vector<std::string>* mask_patterns = nullptr;
  bool render_cursor = false;
  bool add_terminal_class = true;
  bool apply_translate = true;
  bool crisp_base_rect = false;
  SvgElementRegistry* element_registry = nullptr;
  bool draw_backgrounds = true;
  bool draw_base_rect = true;
  bool draw_text = true;
  // Clips the group to the visible content area (see HasPixelCrop).
  bool clip_content = false;
  bool mask_auto = false;
  VadorAvazaScanMode auto_mask_mode = VadorAvazaScanMode::kNormal;
  const SecretScanner* scanner = nullptr;
  // When set, the cells of scanner findings as already found (sorted keys),
  // used instead of scanning the group's own rows.
  const std::vector<uint64_t>* auto_masked_cells = nullptr;
  FrameRenderWorkspace* workspace = nullptr;
};

void CollectRowTextStyles(const ScreenBuffer& screen, int row,
                          const SvgLayoutContext& context,
                          SvgStyleRegistry& styles, bool use_scrollback);
void AppendFrameGroup(SvgWriter& writer, const ScreenBuffer& screen,
                      const SvgLayoutContext& context, const Theme& theme,
                      SvgStyleRegistry& styles,
                      const FrameGroupOptions& options);
void RenderCursor(SvgWriter& writer, const ScreenBuffer& screen,
                  const SvgLayoutContext& context, const Theme& theme,
                  bool use_scrollback);

// A link counts only for http and https.
std::optional<std::string_view> GetSafeHyperlink(const std::string* link);

}  // namespace scrivette::svg
