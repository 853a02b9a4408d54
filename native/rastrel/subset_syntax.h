// Value syntax of the SVG subset: numbers, lengths, colours, transforms,
// path data and the small CSS the documents carry. Every reader answers
// nullopt/false for anything it does not understand, never guesses.
#ifndef SCRIVETTE_NATIVE_RASTREL_SUBSET_SYNTAX_H_
#define SCRIVETTE_NATIVE_RASTREL_SUBSET_SYNTAX_H_

#include <cairo.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rastrel/subset_tree.h"

namespace scrivette::rastrel::subset {

std::string_view Trim(std::string_view text);

// A whole number text ("12", "-.5e2"); nullopt when anything else follows.
std::optional<double> ParseNumber(std::string_view text);

struct Length {
  double value = 0.0;
  bool percent = false;
};
// A number in user units, with "px" or "%" allowed after it.
std::optional<Length> ParseLength(std::string_view text);

// "#rgb", "#rrggbb", "rgb(...)", "rgba(...)", "transparent" and the
// colour names terminal themes use.
std::optional<Rgba> ParseColor(std::string_view text);

// A transform list: matrix, translate, scale, rotate, skewX, skewY.
bool ParseTransform(std::string_view text, cairo_matrix_t* out);

// Path data with every command, arcs turned into curves.
bool ParsePathData(std::string_view text, PathData* out);

// "x,y x,y ..." of polyline and polygon.
bool ParsePoints(std::string_view text, std::vector<double>* out);

// The font-family list, unquoted and joined with ','.
std::optional<std::string> ParseFontFamilies(std::string_view text);

// CSS: rules of descendant selectors made of type, class and universal
// parts.
struct CompoundSelector {
  std::string type;  // empty for "*" or a class-only part
  std::vector<std::string> classes;
};
struct Declaration {
  std::string name;
  std::string value;
};
struct CssRule {
  std::vector<CompoundSelector> parts;  // outermost first
  int specificity = 0;
  std::size_t order = 0;
  std::vector<Declaration> declarations;
};

// Declarations of a block or a style attribute; false on anything beyond
// plain "name: value" pairs (such as !important).
bool ParseDeclarations(std::string_view text, std::vector<Declaration>* out);

// Appends the rules of a style sheet; false for at-rules, other selectors
// and anything that does not parse.
bool ParseStyleSheet(std::string_view text, std::vector<CssRule>* rules);

}  // namespace scrivette::rastrel::subset

#endif  // SCRIVETTE_NATIVE_RASTREL_SUBSET_SYNTAX_H_
