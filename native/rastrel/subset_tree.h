// The SVG documents scrivette writes (terminal stills and their window
// chromes) use a small part of SVG. This reads a document into a resolved
// tree of that part - styles cascaded, references and units resolved,
// shapes turned into path segments - or refuses it, so that anything
// outside the part is drawn by the general renderer instead.
//
// The part: svg (width, height, view box), style sheets of type, class,
// compound-class and descendant selectors, g, a, defs, use, rect, circle,
// ellipse, line, polyline, polygon, path, text (one x and y, textLength,
// lengthAdjust), linearGradient, user-space pattern tiles, metadata,
// user-space clip paths of rectangles on groups;
// fill, stroke and their opacities, widths, joins and caps, opacity,
// colour, font family, size, weight and style, text decorations,
// shape-rendering, display, vector-effect. Everything else (filters,
// masks, other clip paths, images, animation, tspan, radial gradients,
// other selectors and properties) is refused.
//
// Where the subset drawing knowingly differs from the general renderer:
// textLength is honoured (runs end on their cell grid), a
// text-decoration-color is used, and glyphs are placed on whole pixels.
#ifndef SCRIVETTE_NATIVE_RASTREL_SUBSET_TREE_H_
#define SCRIVETTE_NATIVE_RASTREL_SUBSET_TREE_H_

#include <cairo.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rastrel/render.h"

namespace scrivette::rastrel::subset {

struct Rgba {
  double r = 0.0, g = 0.0, b = 0.0, a = 1.0;
  bool operator==(const Rgba&) const = default;
};

struct PaintServer;

struct Paint {
  enum class Kind { kNone, kColor, kServer };
  Kind kind = Kind::kNone;
  Rgba color;
  const PaintServer* server = nullptr;  // owned by the document
};

struct Node;

struct GradientStop {
  double offset = 0.0;
  Rgba color;
};

// A linear gradient or a tile pattern, as fill or stroke.
struct PaintServer {
  enum class Kind { kLinearGradient, kPattern };
  Kind kind = Kind::kLinearGradient;
  // Linear gradient: end points in bounding-box fractions or user units.
  bool bounding_box_units = true;
  double x1 = 0.0, y1 = 0.0, x2 = 1.0, y2 = 0.0;
  std::vector<GradientStop> stops;
  // Pattern: the tile rectangle in user units and what is drawn in it.
  double x = 0.0, y = 0.0, width = 0.0, height = 0.0;
  std::vector<Node> content;
};

enum class PathOp : unsigned char { kMove, kLine, kCurve, kClose };

// Path segments in user units; kMove and kLine use one point, kCurve three.
struct PathData {
  std::vector<PathOp> ops;
  std::vector<double> points;  // x, y pairs in the order the ops use them

  void MoveTo(double x, double y);
  void LineTo(double x, double y);
  void CurveTo(double x1, double y1, double x2, double y2, double x, double y);
  void Close();
  bool empty() const { return ops.empty(); }
};

enum class TextDecoration : unsigned { kNone = 0, kUnderline = 1, kLineThrough = 2 };

struct TextStyle {
  std::string families;  // CSS list, unquoted, joined with ','
  double size = kDefaultFontSize;
  int weight = 400;      // CSS weight, 100 to 900
  int slant = 0;         // fontconfig slant: roman, italic or oblique
  unsigned decoration = 0;  // TextDecoration bits
  std::optional<Rgba> decoration_color;
};

struct ShapeStyle {
  Paint fill;
  Paint stroke;
  double fill_opacity = 1.0;
  double stroke_opacity = 1.0;
  double stroke_width = 1.0;
  double miter_limit = 4.0;
  cairo_line_join_t line_join = CAIRO_LINE_JOIN_MITER;
  cairo_line_cap_t line_cap = CAIRO_LINE_CAP_BUTT;
  cairo_fill_rule_t fill_rule = CAIRO_FILL_RULE_WINDING;
  bool crisp_edges = false;
  bool non_scaling_stroke = false;
};

struct Node {
  enum class Kind { kGroup, kShape, kText };
  Kind kind = Kind::kGroup;
  bool has_transform = false;
  cairo_matrix_t transform{1, 0, 0, 1, 0, 0};
  double opacity = 1.0;
  // kGroup: drawing is limited to this area (in the group's own user
  // space, after its transform) when it is not empty.
  PathData clip;
  ShapeStyle shape;
  PathData path;  // kShape
  // kText: one run on one base line, white space already handled.
  double x = 0.0, y = 0.0;
  std::string text;
  std::optional<double> text_length;
  bool spacing_and_glyphs = false;
  TextStyle text_style;
  std::vector<Node> children;  // kGroup
};

struct Document {
  DocumentSize size;
  // From the view box to the document's own size (identity without one).
  cairo_matrix_t view_transform{1, 0, 0, 1, 0, 0};
  std::vector<Node> children;
  std::vector<std::unique_ptr<PaintServer>> servers;
};

// Reads the document; nullopt when it uses anything this reader does not
// understand, or does not parse. Never throws except std::bad_alloc.
std::optional<Document> ReadDocument(std::string_view svg);

}  // namespace scrivette::rastrel::subset

#endif  // SCRIVETTE_NATIVE_RASTREL_SUBSET_TREE_H_
