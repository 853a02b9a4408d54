/*
 * Turns SVG text into a tree of nodes ready for drawing, or refuses it whole. ReadDocument parses
 * the XML and a Reader takes over in a fixed order: a survey gathers ids and style rules, the root
 * gives the size that percentages count against, and only then are nodes built, top down, each
 * with a style computed from its parent's. Paints, clips and <use> copies reach other elements
 * through the ids; gradients and patterns are built on first use and shared afterwards. A false
 * from any step travels up and ends as nullopt.
 */
#include "rastrel/subset_tree.h"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <unordered_map>

#include "rastrel/owned.h"
#include "rastrel/subset_syntax.h"
#include "rastrel/xml_tree.h"

namespace scrivette::rastrel::subset {
namespace {

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";

// Elements a document may hold, and nodes it may expand to with <use>
// copies. Terminal stills stay far below it (a 200 x 60 screen is some
// 10,000); beyond it the general renderer, with its own limits, decides.
constexpr std::size_t kMaxNodes = 200000;
// Nested <use> references; the screens use one level.
constexpr int kMaxUseDepth = 8;
// Element nesting; scrivette writes six levels at most. Together with the
// use depth this bounds the recursion of the tree building.
constexpr int kMaxDepth = 48;
// Larger texts go to the general parser, whose limits then apply.
constexpr std::size_t kMaxDocumentBytes = 64u << 20;

using XNode = xml::Node;
using XAttribute = xml::Attribute;

// Sets `out` to what a keyword stands for; false for any other word.
template <typename T>
bool SetKeyword(std::string_view value,
                std::initializer_list<std::pair<std::string_view, T>> words, T* out) {
  // Compares exactly, case included, and leaves `*out` untouched when no word fits.
  for (const auto& [word, meaning] : words) {
    if (value == word) {
      *out = meaning;
      return true;
    }
  }
  return false;
}

// A colour value, where currentColor stands for `current`; `out` is an Rgba
// or an optional one.
template <typename Out>
bool SetColor(std::string_view value, const Rgba& current, Out* out) {
  // Has to come before ParseColor, which does not know this word and would refuse it.
  if (value == "currentColor") {
    *out = current;
    return true;
  }
  const std::optional<Rgba> color = ParseColor(value);
  if (!color) return false;
  *out = *color;
  return true;
}

bool InSvgNamespace(const XNode* node) { return node->ns == kSvgNamespace; }

std::string_view Name(const XNode* node) { return node->name; }

// The values are indexes into kPropNames and Specified, and ApplyStyle applies them in this order.
// A new property needs its name at the same position in kPropNames, a case in ApplyProp and, if it
// does not inherit, a line in ResetUninherited.
enum class Prop {
  kColor,  // first: currentColor in the others reads it
  kFill,
  kStroke,
  kFillOpacity,
  kStrokeOpacity,
  kStrokeWidth,
  kStrokeLinejoin,
  kStrokeLinecap,
  kStrokeMiterlimit,
  kFillRule,
  kOpacity,
  kFontFamily,
  kFontSize,
  kFontWeight,
  kFontStyle,
  kTextDecoration,
  kTextDecorationColor,
  kShapeRendering,
  kWhiteSpace,
  kDominantBaseline,
  kDisplay,
  kVisibility,
  kVectorEffect,
  kTextAnchor,
  kStopColor,
  kStopOpacity,
  kCount,
};

// One name too few would still compile and leave an empty string in the last place.
constexpr std::array<std::string_view, static_cast<std::size_t>(Prop::kCount)> kPropNames = {
    "color",          "fill",
    "stroke",         "fill-opacity",
    "stroke-opacity", "stroke-width",
    "stroke-linejoin", "stroke-linecap",
    "stroke-miterlimit", "fill-rule",
    "opacity",        "font-family",
    "font-size",      "font-weight",
    "font-style",     "text-decoration",
    "text-decoration-color", "shape-rendering",
    "white-space",    "dominant-baseline",
    "display",        "visibility",
    "vector-effect",  "text-anchor",
    "stop-color",     "stop-opacity",
};

std::optional<Prop> FindProp(std::string_view name) {
  for (std::size_t i = 0; i < kPropNames.size(); ++i) {
    if (kPropNames[i] == name) return static_cast<Prop>(i);
  }
  return std::nullopt;
}

using Specified = std::array<std::string_view, static_cast<std::size_t>(Prop::kCount)>;

// Computed values, the inherited ones passed down from parent to child.
struct Computed {
  // Inherited, except non_scaling_stroke; shapes are filled black unless
  // told otherwise.
  ShapeStyle shape = [] {
    ShapeStyle initial;
    initial.fill = Paint{Paint::Kind::kColor, Rgba{0, 0, 0, 1}, nullptr};
    return initial;
  }();
  Rgba color;
  TextStyle text;
  bool preserve_space = false;
  // Not inherited.
  double opacity = 1.0;
  bool display_none = false;
  Rgba stop_color;
  double stop_opacity = 1.0;

  // Runs at the start of ApplyStyle, when the object is still a copy of the parent's values.
  // Whatever is not set back here passes on to the children.
  void ResetUninherited() {
    opacity = 1.0;
    display_none = false;
    shape.non_scaling_stroke = false;
    stop_color = Rgba{0, 0, 0, 1};
    stop_opacity = 1.0;
  }
};

// Clamps instead of refusing: "150%" gives 1 and "-0.2" gives 0. ReadGradient reads stop offsets
// with it too.
std::optional<double> ParseOpacity(std::string_view text) {
  text = Trim(text);
  const bool percent = text.ends_with('%');
  if (percent) text.remove_suffix(1);
  std::optional<double> value = ParseNumber(text);
  if (!value) return std::nullopt;
  return std::clamp(percent ? *value / 100.0 : *value, 0.0, 1.0);
}

// Builds one Document from one XML tree. The views and node pointers it keeps go into that tree,
// which therefore has to outlive it. Read() moves the result out, so a Reader serves once.
class Reader {
 public:
  explicit Reader(const XNode* root) : root_(root) {}

  std::optional<Document> Read() {
    const XNode* root = root_;
    if (root == nullptr || !InSvgNamespace(root) || Name(root) != "svg") return std::nullopt;
    // Goes first because building relies on it: ids_, rules_ and rule_props_ are complete
    // afterwards, so a style sheet at the end of the document still reaches the elements before
    // it.
    if (!Survey(root, 0)) return std::nullopt;
    // Has to precede the first style, the root's own included: a fill may name a gradient or
    // pattern, whose attributes are worked out against the viewport size set here.
    if (!ReadRoot(root)) return std::nullopt;
    Computed root_style;
    // The same starting family as in StyleOf, so that text inside a pattern and text outside begin
    // alike.
    root_style.text.families = "Times New Roman";
    if (!ApplyStyle(root, &root_style)) return std::nullopt;
    // A hidden root is no failure: the document keeps its size and has no nodes.
    if (root_style.display_none) return std::move(document_);
    // The root's opacity applies to everything, as a group.
    Node group;
    group.opacity = root_style.opacity;
    if (!BuildChildren(root, root_style, &group.children)) return std::nullopt;
    // The group is kept only when its opacity has an effect; at 1 the children become the top
    // level directly.
    if (group.opacity < 1.0) {
      document_.children.push_back(std::move(group));
    } else {
      document_.children = std::move(group.children);
    }
    return std::move(document_);
  }

 private:
  // Checks every element and attribute once, collects the ids and the
  // style sheets. Anything outside the subset refuses the document, used
  // or not, so that an unused oddity cannot hide one that is drawn.
  bool Survey(const XNode* element, int depth) {
    // The root has depth 0, so 49 levels pass. The limit covers later walks as well, since Build
    // and StyleOf recurse over the same tree.
    if (!InSvgNamespace(element) || depth > kMaxDepth) return false;
    // Below the general renderer's own loading limit, so that a document it
    // would refuse for its size is never drawn here.
    if (++element_count_ > kMaxNodes) return false;
    const std::string_view name = Name(element);
    if (name == "svg" && depth > 0) return false;
    if (!KnownElement(name)) return false;
    // Embedded recordings and logs ride in <metadata>, which is never
    // drawn, whatever it holds.
    if (name == "metadata") return true;
    for (const XAttribute& attribute : element->attributes) {
      const std::optional<std::string_view> value = std::string_view(attribute.value);
      const std::string_view attribute_name = attribute.name;
      const std::string_view ns = attribute.ns;
      // Of the attributes in a namespace only xml:space and xlink:href are accepted. The value of
      // the first is checked here, so ApplyStyle need only compare it with "preserve".
      if (!ns.empty()) {
        if (ns == kXmlNamespace && attribute_name == "space") {
          if (*value != "preserve" && *value != "default") return false;
          continue;
        }
        if (ns == kXlinkNamespace && attribute_name == "href") continue;
        return false;
      }
      if (attribute_name == "id") {
        ids_.emplace(*value, element);  // the first of equal ids wins
        continue;
      }
      if (!KnownAttribute(name, attribute_name)) return false;
    }
    for (const auto& owned_child : element->children) {
      const XNode* child = owned_child.get();
      switch (child->type) {
        case xml::NodeType::kElement:
          // These hold character data only. A <tspan>, for example, refuses the document, which
          // lets BuildText join the text nodes directly.
          if (name == "text" || name == "style" || name == "title" || name == "desc") {
            return false;
          }
          // ReadGradient and ReadClip rely on these two lines: they take each child element for a
          // stop or a rect without asking.
          if (name == "linearGradient" && Name(child) != "stop") return false;
          if (name == "clipPath" && Name(child) != "rect") return false;
          if (!Survey(child, depth + 1)) return false;
          break;
        case xml::NodeType::kText:
        case xml::NodeType::kComment:
        case xml::NodeType::kProcessingInstruction:
          break;
      }
    }
    if (name == "style") {
      const bool ok = ParseStyleSheet(element->Content(), &rules_);
      if (!ok) return false;
      // Property names are looked up once here, not per element matched.
      for (std::size_t i = rule_props_.size(); i < rules_.size(); ++i) {
        // The loop starts at rule_props_.size() because rules_ collects the rules of every <style>
        // element and only those just added lack their properties. Both vectors end up equally
        // long, and rules_[i].order equals i.
        std::vector<Prop> props;
        for (const Declaration& declaration : rules_[i].declarations) {
          const std::optional<Prop> prop = FindProp(declaration.name);
          // An unknown property refuses the document even when its rule matches no element.
          if (!prop) return false;
          props.push_back(*prop);
        }
        rule_props_.push_back(std::move(props));
      }
    }
    return true;
  }

  // An element added here also needs a row in kAllowed if it has attributes of its own, and a
  // branch in Build or BuildShape, which answers false for names it does not know.
  static bool KnownElement(std::string_view name) {
    static constexpr std::string_view kElements[] = {
        "svg",  "g",        "a",       "defs",    "style", "title",          "desc",
        "metadata", "rect", "circle",  "ellipse", "line",  "polyline",       "polygon",
        "path", "text",     "use",     "linearGradient", "stop", "pattern",
        "clipPath",
    };
    return std::find(std::begin(kElements), std::end(kElements), name) != std::end(kElements);
  }

  static bool KnownAttribute(std::string_view element, std::string_view attribute) {
    // Names from kPropNames are accepted on every element, whether or not they have an effect
    // there. The values of role and aria-* are not read.
    if (attribute == "class" || attribute == "style" || attribute == "role" ||
        attribute.starts_with("aria-") || FindProp(attribute)) {
      return true;
    }
    struct Allowed {
      std::string_view element;
      std::initializer_list<std::string_view> attributes;
    };
    // What a row leaves out is refused for that element: gradientTransform on a linearGradient or
    // clip-path on a rect sends the document away.
    static const Allowed kAllowed[] = {
        {"svg", {"width", "height", "viewBox", "version"}},
        {"g", {"transform", "clip-path"}},
        {"a", {"transform", "href", "target", "rel"}},
        {"defs", {}},
        {"style", {"type"}},
        {"title", {}},
        {"desc", {}},
        {"metadata", {}},
        {"rect", {"transform", "x", "y", "width", "height", "rx", "ry"}},
        {"circle", {"transform", "cx", "cy", "r"}},
        {"ellipse", {"transform", "cx", "cy", "rx", "ry"}},
        {"line", {"transform", "x1", "y1", "x2", "y2"}},
        {"polyline", {"transform", "points"}},
        {"polygon", {"transform", "points"}},
        {"path", {"transform", "d"}},
        {"text", {"transform", "x", "y", "textLength", "lengthAdjust"}},
        {"use", {"transform", "x", "y", "href"}},
        {"linearGradient", {"x1", "y1", "x2", "y2", "gradientUnits", "spreadMethod"}},
        {"stop", {"offset"}},
        {"pattern", {"x", "y", "width", "height", "patternUnits", "patternContentUnits"}},
        {"clipPath", {"clipPathUnits"}},
    };
    for (const Allowed& allowed : kAllowed) {
      if (allowed.element != element) continue;
      return std::find(allowed.attributes.begin(), allowed.attributes.end(), attribute) !=
             allowed.attributes.end();
    }
    return false;
  }

  static std::optional<std::string_view> Attribute(const XNode* element,
                                                   std::string_view name) {
    return element->Find(name);
  }

  // The loop has to go on after a plain href, as the namespaced one may come later. That one can
  // only be XLink's, because Survey lets no other pass.
  static std::optional<std::string_view> Href(const XNode* element) {
    std::optional<std::string_view> plain;
    for (const XAttribute& attribute : element->attributes) {
      if (attribute.name != "href") continue;
      if (attribute.ns.empty()) {
        plain = attribute.value;
      } else {
        return attribute.value;  // xlink:href goes first
      }
    }
    return plain;
  }

  // Compares whole words between white space, so "ab" is not found in "abc".
  static bool HasClass(std::string_view classes, std::string_view wanted) {
    std::size_t at = 0;
    while (at < classes.size()) {
      while (at < classes.size() && (classes[at] == ' ' || classes[at] == '\t' ||
                                     classes[at] == '\n' || classes[at] == '\r')) {
        ++at;
      }
      std::size_t end = at;
      while (end < classes.size() && classes[end] != ' ' && classes[end] != '\t' &&
             classes[end] != '\n' && classes[end] != '\r') {
        ++end;
      }
      if (end > at && classes.substr(at, end - at) == wanted) return true;
      at = end;
    }
    return false;
  }

  // An empty type fits every element. All the listed classes have to be present, in any order.
  static bool Matches(const CompoundSelector& compound, const XNode* element) {
    if (!compound.type.empty() && compound.type != Name(element)) return false;
    if (compound.classes.empty()) return true;
    const std::string_view classes = Attribute(element, "class").value_or(std::string_view());
    for (const std::string& wanted : compound.classes) {
      if (!HasClass(classes, wanted)) return false;
    }
    return true;
  }

  // Descendant combinators only, so the nearest matching ancestor for
  // each outer part is as good as any.
  static bool Matches(const CssRule& rule, const XNode* element) {
    // The last part has to fit the element itself; the others are sought among its ancestors, from
    // the inside out.
    if (!Matches(rule.parts.back(), element)) return false;
    const XNode* ancestor = element->parent;
    // With three parts `i` takes the values 1 and 0. Moving to the parent after each match keeps
    // one ancestor from serving two parts: "g g rect" needs two nested groups.
    for (std::size_t i = rule.parts.size() - 1; i-- > 0;) {
      while (ancestor != nullptr && ancestor->IsElement() &&
             !Matches(rule.parts[i], ancestor)) {
        ancestor = ancestor->parent;
      }
      if (ancestor == nullptr || !ancestor->IsElement()) return false;
      ancestor = ancestor->parent;
    }
    return true;
  }

  bool SetSpecified(Specified* specified, std::string_view name, std::string_view value) {
    const std::optional<Prop> prop = FindProp(name);
    if (!prop) return false;
    (*specified)[static_cast<std::size_t>(*prop)] = value;
    return true;
  }

  // Presentation attributes, then style sheet rules by specificity and
  // order, then the style attribute.
  bool CollectSpecified(const XNode* element, Specified* specified,
                        std::vector<Declaration>* inline_storage) {
    // Each step overwrites what an earlier one has set, so the order of the steps is the cascade.
    // The entries are views into the attributes, rules_ and inline_storage.
    for (const XAttribute& attribute : element->attributes) {
      if (!attribute.ns.empty()) continue;
      if (const std::optional<Prop> prop = FindProp(attribute.name)) {
        (*specified)[static_cast<std::size_t>(*prop)] = attribute.value;
      }
    }
    // A scratch list shared by all elements. ApplyProp may lead back here for another element by
    // way of ServerFor, but by then this call has finished with the list.
    matched_.clear();
    for (const CssRule& rule : rules_) {
      if (Matches(rule, element)) matched_.push_back(&rule);
    }
    // rules_ is in document order and a stable sort keeps that order among equals, so of two rules
    // with the same specificity the later one is written last and wins.
    std::stable_sort(matched_.begin(), matched_.end(), [](const CssRule* a, const CssRule* b) {
      return a->specificity < b->specificity;
    });
    for (const CssRule* rule : matched_) {
      // A rule's order is its index in rules_, and so in rule_props_ too; entry i there belongs to
      // its declaration i.
      const std::vector<Prop>& props = rule_props_[rule->order];
      for (std::size_t i = 0; i < props.size(); ++i) {
        (*specified)[static_cast<std::size_t>(props[i])] = rule->declarations[i].value;
      }
    }
    if (const std::optional<std::string_view> style = Attribute(element, "style")) {
      // The storage belongs to ApplyStyle, because `specified` points into these strings until the
      // values are applied. The views are taken only once the vector is complete, as growth could
      // move the strings.
      if (!ParseDeclarations(*style, inline_storage)) return false;
      for (const Declaration& declaration : *inline_storage) {
        if (!SetSpecified(specified, declaration.name, declaration.value)) return false;
      }
    }
    return true;
  }

  // Resolves one fill or stroke. A nullopt refuses the document; that covers a reference to a
  // missing id and one with a fallback behind it, as in "url(#a) red".
  std::optional<Paint> ParsePaint(std::string_view text, const Computed& style) {
    text = Trim(text);
    if (text == "none") return Paint{};
    if (text == "currentColor") return Paint{Paint::Kind::kColor, style.color, nullptr};
    if (text.starts_with("url(")) {
      if (!text.ends_with(')')) return std::nullopt;
      // Drops "url(" and ")": the 7 characters of "url(#p)" leave "#p".
      std::string_view reference = Trim(text.substr(4, text.size() - 5));
      if (reference.size() >= 2 && (reference.front() == '"' || reference.front() == '\'') &&
          reference.back() == reference.front()) {
        reference = reference.substr(1, reference.size() - 2);
      }
      if (!reference.starts_with('#')) return std::nullopt;
      // May build the gradient or pattern on the spot, with the styles and nodes of a pattern's
      // content, so this call can recurse deeply into the Reader.
      const PaintServer* server = ServerFor(reference.substr(1));
      if (server == nullptr) return std::nullopt;
      return Paint{Paint::Kind::kServer, Rgba{}, server};
    }
    const std::optional<Rgba> color = ParseColor(text);
    if (!color) return std::nullopt;
    return Paint{Paint::Kind::kColor, *color, nullptr};
  }

  // Stores one value in the style; false for an unsupported value refuses the document. For
  // white-space, dominant-baseline, visibility and text-anchor nothing is stored: the value is
  // only checked.
  bool ApplyProp(Prop prop, std::string_view value, Computed* style) {
    value = Trim(value);
    if (value == "inherit") {
      // Inherited values are already in place; the others are rare enough
      // to leave to the general renderer.
      switch (prop) {
        case Prop::kOpacity: case Prop::kDisplay: case Prop::kVectorEffect:
        case Prop::kStopColor: case Prop::kStopOpacity:
          return false;
        default:
          return true;
      }
    }
    switch (prop) {
      case Prop::kColor:
        // style->color still holds the parent's colour here, so currentColor comes down to
        // inheriting it.
        return SetColor(value, style->color, &style->color);
      case Prop::kFill:
      case Prop::kStroke: {
        // A currentColor in the value means the element's own colour, already stored because
        // kColor comes first in Prop.
        const std::optional<Paint> paint = ParsePaint(value, *style);
        if (!paint) return false;
        (prop == Prop::kFill ? style->shape.fill : style->shape.stroke) = *paint;
        return true;
      }
      case Prop::kFillOpacity:
      case Prop::kStrokeOpacity:
      case Prop::kOpacity:
      case Prop::kStopOpacity: {
        const std::optional<double> opacity = ParseOpacity(value);
        if (!opacity) return false;
        if (prop == Prop::kFillOpacity) style->shape.fill_opacity = *opacity;
        if (prop == Prop::kStrokeOpacity) style->shape.stroke_opacity = *opacity;
        if (prop == Prop::kOpacity) style->opacity = *opacity;
        if (prop == Prop::kStopOpacity) style->stop_opacity = *opacity;
        return true;
      }
      case Prop::kStrokeWidth: {
        const std::optional<Length> width = ParseLength(value);
        // Percentages and negative widths are refused, while 0 is kept.
        if (!width || width->percent || width->value < 0) return false;
        style->shape.stroke_width = width->value;
        return true;
      }
      case Prop::kStrokeLinejoin:
        return SetKeyword<cairo_line_join_t>(value,
                                             {{"miter", CAIRO_LINE_JOIN_MITER},
                                              {"round", CAIRO_LINE_JOIN_ROUND},
                                              {"bevel", CAIRO_LINE_JOIN_BEVEL}},
                                             &style->shape.line_join);
      case Prop::kStrokeLinecap:
        return SetKeyword<cairo_line_cap_t>(value,
                                            {{"butt", CAIRO_LINE_CAP_BUTT},
                                             {"round", CAIRO_LINE_CAP_ROUND},
                                             {"square", CAIRO_LINE_CAP_SQUARE}},
                                            &style->shape.line_cap);
      case Prop::kStrokeMiterlimit: {
        const std::optional<double> limit = ParseNumber(value);
        // SVG treats a limit below 1 as an error.
        if (!limit || *limit < 1.0) return false;
        style->shape.miter_limit = *limit;
        return true;
      }
      case Prop::kFillRule:
        return SetKeyword<cairo_fill_rule_t>(
            value, {{"nonzero", CAIRO_FILL_RULE_WINDING}, {"evenodd", CAIRO_FILL_RULE_EVEN_ODD}},
            &style->shape.fill_rule);
      case Prop::kFontFamily: {
        std::optional<std::string> families = ParseFontFamilies(value);
        if (!families) return false;
        style->text.families = std::move(*families);
        return true;
      }
      case Prop::kFontSize: {
        const std::optional<Length> size = ParseLength(value);
        // User units or px only: "1.5em", "120%" and "large" all end here.
        if (!size || size->percent || size->value < 0) return false;
        style->text.size = size->value;
        return true;
      }
      case Prop::kFontWeight: {
        if (value == "normal") {
          style->text.weight = 400;
        } else if (value == "bold") {
          style->text.weight = 700;
        } else {
          const std::optional<double> weight = ParseNumber(value);
          // Absolute weights only: "bolder" is no number and fails. A fraction is cut off, 450.7
          // becoming 450.
          if (!weight || *weight < 1 || *weight > 1000) return false;
          style->text.weight = static_cast<int>(*weight);
        }
        return true;
      }
      case Prop::kFontStyle:
        return SetKeyword<decltype(style->text.slant)>(
            value,
            {{"normal", FC_SLANT_ROMAN}, {"italic", FC_SLANT_ITALIC}, {"oblique", FC_SLANT_OBLIQUE}},
            &style->text.slant);
      case Prop::kTextDecoration: {
        // Starting from no bits makes the value replace the parent's decorations: "underline
        // line-through" sets both and "none" clears them. Double spaces give empty words, which
        // are skipped.
        unsigned bits = 0;
        std::size_t at = 0;
        while (at < value.size()) {
          std::size_t end = value.find(' ', at);
          if (end == std::string_view::npos) end = value.size();
          const std::string_view word = value.substr(at, end - at);
          if (word == "underline") bits |= static_cast<unsigned>(TextDecoration::kUnderline);
          else if (word == "line-through") bits |= static_cast<unsigned>(TextDecoration::kLineThrough);
          else if (word != "none" && !word.empty()) return false;
          at = end + 1;
        }
        style->text.decoration = bits;
        return true;
      }
      case Prop::kTextDecorationColor:
        return SetColor(value, style->color, &style->text.decoration_color);
      case Prop::kShapeRendering:
        return SetKeyword<bool>(value,
                                {{"crispEdges", true},
                                 {"optimizeSpeed", true},
                                 {"auto", false},
                                 {"geometricPrecision", false}},
                                &style->shape.crisp_edges);
      case Prop::kWhiteSpace:
        // The general renderer goes by xml:space alone; so does this.
        return value == "normal" || value == "pre" || value == "nowrap" ||
               value == "pre-wrap" || value == "pre-line";
      case Prop::kDominantBaseline:
        return value == "auto" || value == "alphabetic";
      case Prop::kDisplay:
        return SetKeyword<bool>(
            value, {{"none", true}, {"inline", false}, {"block", false}, {"inline-block", false}},
            &style->display_none);
      case Prop::kVisibility:
        return value == "visible";
      case Prop::kVectorEffect:
        return SetKeyword<bool>(value, {{"non-scaling-stroke", true}, {"none", false}},
                                &style->shape.non_scaling_stroke);
      case Prop::kTextAnchor:
        return value == "start";
      case Prop::kStopColor:
        return SetColor(value, style->color, &style->stop_color);
      case Prop::kCount:
        break;
    }
    return false;
  }

  // Turns `style` (the parent's values) into the element's own.
  bool ApplyStyle(const XNode* element, Computed* style) {
    style->ResetUninherited();
    // kPropNames has no entry for xml:space, so it is read here. An element without it keeps the
    // parent's setting, and "default" turns it off again.
    for (const XAttribute& attribute : element->attributes) {
      if (attribute.ns == kXmlNamespace && attribute.name == "space") {
        style->preserve_space = attribute.value == "preserve";
      }
    }
    // The views start with a null pointer, which marks a property that no source names; it keeps
    // its inherited or reset value.
    Specified specified{};
    std::vector<Declaration> inline_storage;
    if (!CollectSpecified(element, &specified, &inline_storage)) return false;
    // Runs in the order of Prop, not of the document, so that `color` is settled before another
    // property asks for currentColor.
    for (std::size_t i = 0; i < specified.size(); ++i) {
      if (specified[i].data() == nullptr) continue;
      if (!ApplyProp(static_cast<Prop>(i), specified[i], style)) return false;
    }
    return true;
  }

  // The computed style of an element reached by reference (a pattern),
  // from the root down its own ancestors.
  bool StyleOf(const XNode* element, Computed* style) {
    // Climbs to the root first and applies the styles on the way back down, so that each element
    // starts from its parent's result. A pattern is thus styled by where it is defined, not by the
    // shape it paints.
    if (element->parent != nullptr && element->parent->IsElement()) {
      if (!StyleOf(element->parent, style)) return false;
    } else {
      *style = Computed{};
      style->text.families = "Times New Roman";
    }
    return ApplyStyle(element, style);
  }

  // A missing attribute gives the default and a malformed one nullopt, which callers turn into a
  // refusal. With percent_of at 800, "25%" gives 200.
  std::optional<double> LengthAttribute(const XNode* element, std::string_view name,
                                        double default_value, double percent_of) {
    const std::optional<std::string_view> text = Attribute(element, name);
    if (!text) return default_value;
    const std::optional<Length> length = ParseLength(*text);
    if (!length) return std::nullopt;
    return length->percent ? length->value / 100.0 * percent_of : length->value;
  }

  // Finds or builds the gradient or pattern with this id, null on failure. The result belongs to
  // document_.servers and keeps its address as that list grows, since the list holds pointers.
  const PaintServer* ServerFor(std::string_view id) {
    const auto found = ids_.find(id);
    if (found == ids_.end()) return nullptr;
    const XNode* element = found->second;
    if (const auto built = servers_.find(element); built != servers_.end()) return built->second;
    // A pattern that paints itself would never finish.
    if (std::find(servers_in_progress_.begin(), servers_in_progress_.end(), element) !=
        servers_in_progress_.end()) {
      return nullptr;
    }
    // Works as a stack. If pattern a paints with b and b with a again, a is still listed when it
    // is asked for the second time, and the null answer refuses the document.
    servers_in_progress_.push_back(element);
    auto server = std::make_unique<PaintServer>();
    const bool ok = Name(element) == "linearGradient" ? ReadGradient(element, server.get())
                    : Name(element) == "pattern"       ? ReadPattern(element, server.get())
                                                       : false;
    servers_in_progress_.pop_back();
    if (!ok) return nullptr;
    const PaintServer* result = server.get();
    document_.servers.push_back(std::move(server));
    servers_.emplace(element, result);
    return result;
  }

  bool ReadGradient(const XNode* element, PaintServer* server) {
    server->kind = PaintServer::Kind::kLinearGradient;
    if (const auto spread = Attribute(element, "spreadMethod"); spread && *spread != "pad") {
      return false;
    }
    const auto units = Attribute(element, "gradientUnits");
    if (units && *units != "objectBoundingBox" && *units != "userSpaceOnUse") return false;
    server->bounding_box_units = !units || *units == "objectBoundingBox";
    // In bounding box units coordinates are fractions, so 100% is 1 and "50%" equals "0.5"; in
    // user space percentages count against the viewport. Passing w as the default of x2 makes it
    // 100% in both cases.
    const double w = server->bounding_box_units ? 1.0 : viewport_width_;
    const double h = server->bounding_box_units ? 1.0 : viewport_height_;
    const auto x1 = LengthAttribute(element, "x1", 0.0, w);
    const auto y1 = LengthAttribute(element, "y1", 0.0, h);
    const auto x2 = LengthAttribute(element, "x2", w, w);
    const auto y2 = LengthAttribute(element, "y2", 0.0, h);
    if (!x1 || !y1 || !x2 || !y2) return false;
    server->x1 = *x1;
    server->y1 = *y1;
    server->x2 = *x2;
    server->y2 = *y2;
    double previous = 0.0;
    for (const auto& owned_child : element->children) {
      const XNode* child = owned_child.get();
      if (!child->IsElement()) continue;
      Computed style;
      if (!ApplyStyle(child, &style)) return false;
      double offset = 0.0;
      if (const auto text = Attribute(child, "offset")) {
        const std::optional<double> value = ParseOpacity(*text);  // a number or a percentage
        if (!value) return false;
        offset = *value;
      }
      // Offsets do not run backwards: 0.5 followed by 0.3 is stored as 0.5 twice.
      offset = std::max(offset, previous);
      previous = offset;
      Rgba color = style.stop_color;
      // The two opacities multiply: a stop-color with alpha 0.5 and a stop-opacity of 0.5 end at
      // 0.25.
      color.a *= style.stop_opacity;
      server->stops.push_back(GradientStop{offset, color});
    }
    return true;
  }

  bool ReadPattern(const XNode* element, PaintServer* server) {
    server->kind = PaintServer::Kind::kPattern;
    const auto units = Attribute(element, "patternUnits");
    // The attribute has to be present, because its default in SVG is objectBoundingBox, which is
    // not handled. The content units default to userSpaceOnUse, so those may be left out.
    if (!units || *units != "userSpaceOnUse") return false;
    const auto content_units = Attribute(element, "patternContentUnits");
    if (content_units && *content_units != "userSpaceOnUse") return false;
    const auto x = LengthAttribute(element, "x", 0.0, viewport_width_);
    const auto y = LengthAttribute(element, "y", 0.0, viewport_height_);
    const auto width = LengthAttribute(element, "width", 0.0, viewport_width_);
    const auto height = LengthAttribute(element, "height", 0.0, viewport_height_);
    if (!x || !y || !width || !height || *width < 0 || *height < 0) return false;
    server->x = *x;
    server->y = *y;
    server->width = *width;
    server->height = *height;
    Computed style;
    // The content inherits from the pattern and its ancestors, whichever shape asked for it first,
    // and so one built pattern can serve them all.
    if (!StyleOf(element, &style)) return false;
    return BuildChildren(element, style, &server->content);
  }

  bool ReadRoot(const XNode* root) {
    if (Attribute(root, "preserveAspectRatio")) return false;
    // Of the two layers of optional the outer one is empty for a malformed length and the inner
    // one for an absent attribute, a case that is passed on to ResolveDocumentSize.
    auto root_length = [&](std::string_view name) -> std::optional<std::optional<RootLength>> {
      const std::optional<std::string_view> text = Attribute(root, name);
      if (!text) return std::optional<RootLength>();
      std::string_view value = Trim(*text);
      static constexpr std::pair<std::string_view, LengthUnit> kUnits[] = {
          {"%", LengthUnit::kPercent}, {"px", LengthUnit::kPx}, {"em", LengthUnit::kEm},
          {"ex", LengthUnit::kEx},     {"in", LengthUnit::kIn}, {"cm", LengthUnit::kCm},
          {"mm", LengthUnit::kMm},     {"pt", LengthUnit::kPt}, {"pc", LengthUnit::kPc},
      };
      // A bare number counts as px. One unit at most is cut off; letters still left make
      // ParseNumber fail.
      LengthUnit unit = LengthUnit::kPx;
      for (const auto& [suffix, candidate] : kUnits) {
        if (value.ends_with(suffix)) {
          value.remove_suffix(suffix.size());
          unit = candidate;
          break;
        }
      }
      const std::optional<double> number = ParseNumber(value);
      if (!number) return std::nullopt;
      return std::optional<RootLength>(RootLength{*number, unit});
    };
    const auto width = root_length("width");
    const auto height = root_length("height");
    if (!width || !height) return false;
    std::optional<ViewBox> view_box;
    double box[4] = {0, 0, 0, 0};
    if (const auto text = Attribute(root, "viewBox")) {
      std::vector<double> numbers;
      if (!ParsePoints(*text, &numbers) || numbers.size() != 4) return false;
      // ParsePoints drops an odd fifth number; count again.
      std::vector<double> all;
      // With four numbers the added 0 makes five and is dropped again, leaving four; with five it
      // makes six and the test fails.
      if (!ParsePoints(std::string(*text) + " 0", &all) || all.size() != 4) return false;
      std::copy(numbers.begin(), numbers.end(), box);
      if (box[2] <= 0 || box[3] <= 0) return false;
      view_box = ViewBox{box[2], box[3]};
    }
    const std::optional<DocumentSize> size = ResolveDocumentSize(*width, *height, view_box);
    if (!size) return false;
    document_.size = *size;
    if (view_box) {
      // xMidYMid meet.
      const double scale = std::min(size->width / box[2], size->height / box[3]);
      const double tx = (size->width - box[2] * scale) / 2.0 - box[0] * scale;
      const double ty = (size->height - box[3] * scale) / 2.0 - box[1] * scale;
      cairo_matrix_init(&document_.view_transform, scale, 0, 0, scale, tx, ty);
      // From here on percentages count in view box units, not against the document size.
      viewport_width_ = box[2];
      viewport_height_ = box[3];
    } else {
      viewport_width_ = size->width;
      viewport_height_ = size->height;
    }
    return true;
  }

  bool BuildChildren(const XNode* parent, const Computed& style, std::vector<Node>* out) {
    for (const auto& child : parent->children) {
      if (!child->IsElement()) continue;
      if (!Build(child.get(), style, out)) return false;
    }
    return true;
  }

  bool ReadTransform(const XNode* element, Node* node) {
    const std::optional<std::string_view> text = Attribute(element, "transform");
    if (!text) return true;
    if (!ParseTransform(*text, &node->transform)) return false;
    node->has_transform = true;
    return true;
  }

  // Appends at most one node for the element. Returning true without a node means there is nothing
  // to draw, while false refuses the document.
  bool Build(const XNode* element, const Computed& parent_style, std::vector<Node>* out) {
    const std::string_view name = Name(element);
    if (name == "defs" || name == "style" || name == "title" || name == "desc" ||
        name == "metadata" || name == "linearGradient" || name == "pattern" || name == "stop" ||
        name == "clipPath") {
      return true;  // drawn only where referenced
    }
    // Counts <use> copies and pattern content too, which Survey's count of elements cannot
    // foresee: ten references on each of eight nested levels would come to 100,000,000 nodes.
    if (++node_count_ > kMaxNodes) return false;
    Computed style = parent_style;
    if (!ApplyStyle(element, &style)) return false;
    // Leaves out the whole subtree. Its element and attribute names were still checked by Survey,
    // but the values below this element are not read.
    if (style.display_none) return true;
    Node node;
    node.opacity = style.opacity;
    if (!ReadTransform(element, &node)) return false;
    if (name == "g" || name == "a") {
      node.kind = Node::Kind::kGroup;
      if (!ReadClip(element, &node.clip)) return false;
      if (!BuildChildren(element, style, &node.children)) return false;
    } else if (name == "use") {
      if (!BuildUse(element, style, &node)) return false;
    } else if (name == "text") {
      if (!BuildText(element, style, &node)) return false;
    } else {
      node.kind = Node::Kind::kShape;
      node.shape = style.shape;
      if (!BuildShape(element, name, &node.path)) return false;
      // A path left empty, as by a rect of width 0, adds no node but is no failure.
      if (node.path.empty()) return true;
    }
    out->push_back(std::move(node));
    return true;
  }

  // The clip-path attribute of a group: a reference to a clipPath in user
  // space whose rectangles (no transforms of their own) are the area
  // drawn. Their union is kept as one path filled nonzero.
  bool ReadClip(const XNode* element, PathData* clip) {
    const std::optional<std::string_view> text = Attribute(element, "clip-path");
    if (!text) return true;
    std::string_view value = Trim(*text);
    if (value == "none") return true;
    if (!value.starts_with("url(#") || !value.ends_with(')')) return false;
    // Drops "url(#" and ")": "url(#c)" has 7 characters and leaves "c". A reference in quotes does
    // not begin with "url(#" and was refused above.
    const auto target = ids_.find(value.substr(5, value.size() - 6));
    if (target == ids_.end()) return false;
    const XNode* clip_path = target->second;
    if (Name(clip_path) != "clipPath") return false;
    if (const auto units = Attribute(clip_path, "clipPathUnits");
        units && *units != "userSpaceOnUse") {
      return false;
    }
    // Styles do not shape a clip, except that a hidden rectangle adds
    // nothing; leave any of that to the general renderer.
    for (const XAttribute& attribute : clip_path->attributes) {
      if (!attribute.ns.empty() || (attribute.name != "id" && attribute.name != "clipPathUnits")) {
        return false;
      }
    }
    for (const auto& child : clip_path->children) {
      if (!child->IsElement()) continue;
      for (const XAttribute& attribute : child->attributes) {
        const std::string_view name = attribute.name;
        if (!attribute.ns.empty() ||
            (name != "x" && name != "y" && name != "width" && name != "height" && name != "id")) {
          return false;
        }
      }
      // All rectangles go into one path. They run the same way round, as BuildShape refuses
      // negative sizes, so nonzero filling does not cancel where two overlap.
      if (!BuildShape(child.get(), "rect", clip)) return false;
    }
    // A clip path without area hides the group; an empty path here would
    // mean no clip at all, so a degenerate rectangle stands in.
    if (clip->empty()) {
      clip->MoveTo(0, 0);
      clip->LineTo(0, 0);
      clip->Close();
    }
    return true;
  }

  // Makes a group that holds the copy of the referenced element as its child, with x and y as a
  // shift on the group.
  bool BuildUse(const XNode* element, const Computed& style, Node* node) {
    node->kind = Node::Kind::kGroup;
    const auto x = LengthAttribute(element, "x", 0.0, viewport_width_);
    const auto y = LengthAttribute(element, "y", 0.0, viewport_height_);
    if (!x || !y) return false;
    if (*x != 0.0 || *y != 0.0) {
      cairo_matrix_t shift;
      cairo_matrix_init_translate(&shift, *x, *y);
      cairo_matrix_t combined;
      // The shift acts before the element's own transform: x="5" under scale(2) moves the copy by
      // 10.
      cairo_matrix_multiply(&combined, &shift, &node->transform);
      node->transform = combined;
      node->has_transform = true;
    }
    const std::optional<std::string_view> href = Href(element);
    if (!href || !href->starts_with('#')) return false;
    const auto target = ids_.find(href->substr(1));
    if (target == ids_.end()) return false;
    const XNode* referenced = target->second;
    const std::string_view target_name = Name(referenced);
    if (target_name == "svg" || target_name == "linearGradient" || target_name == "pattern" ||
        target_name == "stop" || target_name == "style" || target_name == "defs") {
      return false;
    }
    // A reference to itself or to an element around it never ends.
    for (const XNode* up = element; up != nullptr; up = up->parent) {
      if (up == referenced) return false;
    }
    // Catches the loops the walk above cannot see, such as two groups in separate places that each
    // hold a <use> of the other.
    if (use_depth_ >= kMaxUseDepth) return false;
    ++use_depth_;
    // The copy inherits from the <use> and not from its original parent, while style sheet
    // selectors still match it by its place in the XML tree.
    const bool ok = Build(referenced, style, &node->children);
    --use_depth_;
    return ok;
  }

  // Appends the outline to `path`. Missing lengths count as 0, and a rect, circle or ellipse
  // without size returns true and adds nothing, which lets Build drop it.
  bool BuildShape(const XNode* element, std::string_view name, PathData* path) {
    auto length = [&](std::string_view attribute, double percent_of) {
      return LengthAttribute(element, attribute, 0.0, percent_of);
    };
    const double vw = viewport_width_, vh = viewport_height_;
    if (name == "rect") {
      const auto x = length("x", vw), y = length("y", vh);
      const auto w = length("width", vw), h = length("height", vh);
      if (!x || !y || !w || !h || *w < 0 || *h < 0) return false;
      std::optional<double> rx, ry;
      if (Attribute(element, "rx")) {
        rx = length("rx", vw);
        if (!rx || *rx < 0) return false;
      }
      if (Attribute(element, "ry")) {
        ry = length("ry", vh);
        if (!ry || *ry < 0) return false;
      }
      // Comes after the radii are read, so that a malformed one refuses the document even on an
      // empty rect.
      if (*w == 0 || *h == 0) return true;
      // One radius given serves for both: rx="4" alone makes ry 4 as well. Each is then held to
      // half its side, so 8 on a width of 10 becomes 5.
      double rx_value = rx ? *rx : ry.value_or(0.0);
      double ry_value = ry ? *ry : rx.value_or(0.0);
      rx_value = std::min(rx_value, *w / 2);
      ry_value = std::min(ry_value, *h / 2);
      if (rx_value == 0 || ry_value == 0) {
        path->MoveTo(*x, *y);
        path->LineTo(*x + *w, *y);
        path->LineTo(*x + *w, *y + *h);
        path->LineTo(*x, *y + *h);
        path->Close();
        return true;
      }
      const double left = *x, top = *y, right = *x + *w, bottom = *y + *h;
      // Quarter ellipses as curves, clockwise from the top edge.
      constexpr double k = 0.5522847498307936;
      // Distance of the control points from the ends of a corner curve, about 5.52 for a radius of
      // 10. It is the same share that AppendArc computes for a quarter turn.
      const double kx = rx_value * k, ky = ry_value * k;
      path->MoveTo(left + rx_value, top);
      path->LineTo(right - rx_value, top);
      path->CurveTo(right - rx_value + kx, top, right, top + ry_value - ky, right, top + ry_value);
      path->LineTo(right, bottom - ry_value);
      path->CurveTo(right, bottom - ry_value + ky, right - rx_value + kx, bottom, right - rx_value,
                    bottom);
      path->LineTo(left + rx_value, bottom);
      path->CurveTo(left + rx_value - kx, bottom, left, bottom - ry_value + ky, left,
                    bottom - ry_value);
      path->LineTo(left, top + ry_value);
      path->CurveTo(left, top + ry_value - ky, left + rx_value - kx, top, left + rx_value, top);
      path->Close();
      return true;
    }
    if (name == "circle" || name == "ellipse") {
      const auto cx = length("cx", vw), cy = length("cy", vh);
      std::optional<double> rx, ry;
      if (name == "circle") {
        const auto r = Attribute(element, "r");
        // In SVG a percentage here counts against neither the width nor the height alone, so it is
        // refused; the 0.0 passed to length() below then has no effect.
        if (r && ParseLength(*r) && ParseLength(*r)->percent) return false;
        rx = ry = length("r", 0.0);
      } else {
        rx = length("rx", vw);
        ry = length("ry", vh);
      }
      if (!cx || !cy || !rx || !ry || *rx < 0 || *ry < 0) return false;
      if (*rx == 0 || *ry == 0) return true;
      constexpr double k = 0.5522847498307936;
      const double kx = *rx * k, ky = *ry * k;
      // Four quarter curves from the rightmost point, downwards first as y grows downwards.
      path->MoveTo(*cx + *rx, *cy);
      path->CurveTo(*cx + *rx, *cy + ky, *cx + kx, *cy + *ry, *cx, *cy + *ry);
      path->CurveTo(*cx - kx, *cy + *ry, *cx - *rx, *cy + ky, *cx - *rx, *cy);
      path->CurveTo(*cx - *rx, *cy - ky, *cx - kx, *cy - *ry, *cx, *cy - *ry);
      path->CurveTo(*cx + kx, *cy - *ry, *cx + *rx, *cy - ky, *cx + *rx, *cy);
      path->Close();
      return true;
    }
    if (name == "line") {
      const auto x1 = length("x1", vw), y1 = length("y1", vh);
      const auto x2 = length("x2", vw), y2 = length("y2", vh);
      if (!x1 || !y1 || !x2 || !y2) return false;
      path->MoveTo(*x1, *y1);
      path->LineTo(*x2, *y2);
      return true;
    }
    if (name == "polyline" || name == "polygon") {
      std::vector<double> points;
      if (!ParsePoints(Attribute(element, "points").value_or(""), &points)) return false;
      for (std::size_t i = 0; i + 1 < points.size(); i += 2) {
        if (i == 0) {
          path->MoveTo(points[0], points[1]);
        } else {
          path->LineTo(points[i], points[i + 1]);
        }
      }
      // Without points the path has to stay empty, or Build would keep a node holding nothing but
      // a close.
      if (name == "polygon" && !path->empty()) path->Close();
      return true;
    }
    if (name == "path") {
      // Without `d` the path stays empty and Build drops the node; malformed data refuses the
      // whole document.
      return ParsePathData(Attribute(element, "d").value_or(""), path);
    }
    return false;
  }

  bool BuildText(const XNode* element, const Computed& style, Node* node) {
    node->kind = Node::Kind::kText;
    // Text may have a plain colour or no fill, and no stroke; gradients, patterns and outlines on
    // text are refused.
    if (style.shape.fill.kind == Paint::Kind::kServer || style.shape.stroke.kind != Paint::Kind::kNone) {
      return false;
    }
    const auto x = Attribute(element, "x");
    const auto y = Attribute(element, "y");
    // Both are checked first so that the values can be read below without a test. A list with one
    // position per character, such as "10 20", fails in ParseLength.
    for (const auto& coordinate : {x, y}) {
      if (!coordinate) continue;
      const std::optional<Length> length = ParseLength(*coordinate);
      if (!length || length->percent) return false;
    }
    node->x = x ? ParseLength(*x)->value : 0.0;
    node->y = y ? ParseLength(*y)->value : 0.0;
    if (const auto text_length = Attribute(element, "textLength")) {
      const std::optional<Length> length = ParseLength(*text_length);
      if (!length || length->percent || length->value < 0) return false;
      node->text_length = length->value;
    }
    if (const auto adjust = Attribute(element, "lengthAdjust")) {
      if (*adjust == "spacingAndGlyphs") node->spacing_and_glyphs = true;
      else if (*adjust != "spacing") return false;
    }
    node->shape = style.shape;
    node->text_style = style.text;
    std::string raw;
    // A comment can split the text into several nodes. They are joined before white space is
    // treated, so a space on either side of the comment still collapses to one.
    for (const auto& child : element->children) {
      if (child->type == xml::NodeType::kText) raw += child->text;
    }
    // xml:space: "preserve" turns each newline and tab into a space;
    // "default" drops newlines, turns tabs into spaces, trims and
    // collapses runs of spaces.
    std::string text;
    text.reserve(raw.size());
    if (style.preserve_space) {
      for (const char c : raw) text += (c == '\n' || c == '\r' || c == '\t') ? ' ' : c;
    } else {
      for (const char c : raw) {
        // Newlines vanish and do not turn into spaces: "a\nb" gives "ab", while "a \n b" gives "a
        // b", as its second space follows one already kept.
        if (c == '\n' || c == '\r') continue;
        const char d = c == '\t' ? ' ' : c;
        if (d == ' ' && (text.empty() || text.back() == ' ')) continue;
        text += d;
      }
      // Runs have collapsed already, so at most one space is left at the end.
      if (!text.empty() && text.back() == ' ') text.pop_back();
    }
    node->text = std::move(text);
    return true;
  }

  // Borrowed from the caller, like the nodes that ids_ and servers_ point to.
  const XNode* root_;
  Document document_;
  // The keys are views of attribute values in the XML tree. Survey fills the map.
  std::unordered_map<std::string_view, const XNode*> ids_;
  // Unchanged once Survey is done, which keeps the pointers in matched_ and the views in a
  // Specified valid.
  std::vector<CssRule> rules_;
  // Per rule, by its order: the property of each of its declarations.
  std::vector<std::vector<Prop>> rule_props_;
  std::vector<const CssRule*> matched_;
  // Finished gradients and patterns by their element, so that each is built once however many
  // shapes use it.
  std::unordered_map<const XNode*, const PaintServer*> servers_;
  std::vector<const XNode*> servers_in_progress_;
  // What percentages count against. ReadRoot replaces both sides before any style is computed.
  double viewport_width_ = kDefaultDocumentSide;
  double viewport_height_ = kDefaultDocumentSide;
  // Nodes built so far, copies included, while element_count_ counts elements of the source; each
  // is held to kMaxNodes.
  std::size_t node_count_ = 0;
  std::size_t element_count_ = 0;
  // Levels of <use> being expanded at the moment. BuildUse lowers it again on failure too.
  int use_depth_ = 0;
};


}  // namespace

std::optional<Document> ReadDocument(std::string_view svg) {
  // Both tests come before any parsing, so an oversized text costs nothing more than this.
  if (svg.empty() || svg.size() > kMaxDocumentBytes) return std::nullopt;
  // No DTD and no entities: a document that needs them is not one scrivette
  // wrote. The encoding the document declares is honoured, as the general
  // renderer honours it, so that both read the same characters. Nesting
  // deeper than the reader's own limit is refused while parsing.
  const std::unique_ptr<xml::Node> root = xml::Parse(svg, kMaxDepth + 2);
  if (root == nullptr) return std::nullopt;
  // `root` lives until the function returns, which covers the whole life of the Reader and its
  // views into the tree.
  return Reader(root.get()).Read();
}

}  // namespace scrivette::rastrel::subset
