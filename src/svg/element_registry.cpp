/*
 * Writes a rectangle or path in full the first time and as a short reference afterwards.
 * AppendRect and AppendPath both fill the shared key probe_ and pass it to TryAppendUseOrAdd,
 * which looks it up in ids_ and either writes the reference or hands out a new id. In the second
 * case the caller must write the element with that id, since later references point at it. The ids
 * are unique within one registry, so one registry belongs to one output document.
 */
#include "svg/element_registry.h"

#include <bit>
#include <cmath>
#include <functional>

namespace scrivette::svg {
namespace {

// Doubles compare exactly, with NaN equal to NaN.
bool SameDouble(double a, double b) {
  return a == b || (std::isnan(a) && std::isnan(b));
}

bool SameOptional(const std::optional<double>& a,
                  const std::optional<double>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || SameDouble(*a, *b);
}

// Has to agree with SameDouble: values that compare equal there must hash alike, so NaNs share one
// fixed value and both zeros share one bit pattern.
size_t HashDouble(double v) {
  if (std::isnan(v)) return 0x7FF8;
  if (v == 0) v = 0;  // -0 and 0 are equal
  return std::hash<uint64_t>()(std::bit_cast<uint64_t>(v));
}

void Mix(size_t& h, size_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); }

}  // namespace

bool ElementKey::operator==(const ElementKey& o) const {
  return type == o.type && class_name == o.class_name && SameOptional(x, o.x) &&
         SameOptional(y, o.y) && SameDouble(width, o.width) &&
         SameDouble(height, o.height) && fill == o.fill && stroke == o.stroke &&
         SameOptional(stroke_width, o.stroke_width) &&
         non_scaling_stroke == o.non_scaling_stroke && path_data == o.path_data;
}

// Class, stroke, stroke width and the non-scaling flag are left out. Keys differing only in those
// collide and are told apart by operator==; equal keys still hash alike, which is all the map
// needs.
size_t ElementKeyHash::operator()(const ElementKey& k) const {
  size_t h = static_cast<size_t>(k.type);
  Mix(h, k.x ? HashDouble(*k.x) : 1);
  Mix(h, k.y ? HashDouble(*k.y) : 1);
  Mix(h, HashDouble(k.width));
  Mix(h, HashDouble(k.height));
  Mix(h, std::hash<std::string_view>()(k.fill));
  if (k.path_data) Mix(h, std::hash<std::string_view>()(*k.path_data));
  return h;
}

// SVG takes a missing x or y as 0, so the attribute can be dropped; -0 also compares equal to 0
// and ends up absent.
std::optional<double> SvgElementRegistry::NormalizePosition(double value) {
  if (value == 0) return std::nullopt;
  return value;
}

bool SvgElementRegistry::TryAppendUseOrAdd(SvgWriter& w, const ElementKey& key,
                                           int& id) {
  auto it = ids_.find(key);
  if (it != ids_.end()) {
    id = it->second;
    w.Append("<use href=\"#kxe").Append(id).Append("\"/>\n");
    return true;
  }
  // Nothing is erased from ids_, so its size before the insertion is the next free number: 0, 1, 2
  // and so on.
  id = static_cast<int>(ids_.size());
  ids_.emplace(key, id);
  return false;
}

void SvgElementRegistry::AppendRect(SvgWriter& w, std::string_view class_name,
                                    double x, double y, double width,
                                    double height, std::string_view fill,
                                    std::optional<std::string_view> stroke,
                                    std::optional<double> stroke_width,
                                    bool non_scaling_stroke) {
  // The probe keeps the values of the previous call, so every field has to be set or reset here,
  // or an old one would leak into the lookup.
  ElementKey& k = probe_;
  k.type = ElementType::kRect;
  if (class_name.empty()) {
    k.class_name.reset();
  } else {
    k.class_name.emplace(class_name);
  }
  k.x = NormalizePosition(x);
  k.y = NormalizePosition(y);
  k.width = width;
  k.height = height;
  k.fill.assign(fill);
  if (stroke) {
    k.stroke.emplace(*stroke);
  } else {
    k.stroke.reset();
  }
  k.stroke_width = stroke_width;
  k.non_scaling_stroke = non_scaling_stroke;
  k.path_data.reset();
  int id = 0;
  if (TryAppendUseOrAdd(w, k, id)) return;
  w.Append("<rect");
  if (!class_name.empty()) w.Append(" class=\"").AppendEscaped(class_name).Append('"');
  if (k.x) w.Append(" x=\"").Append(*k.x).Append('"');
  if (k.y) w.Append(" y=\"").Append(*k.y).Append('"');
  w.Append(" width=\"").Append(width).Append("\" height=\"").Append(height)
      .Append("\" id=\"kxe").Append(id).Append("\" fill=\"").AppendEscaped(fill)
      .Append('"');
  if (stroke) w.Append(" stroke=\"").AppendEscaped(*stroke).Append('"');
  if (stroke_width) w.Append(" stroke-width=\"").Append(*stroke_width).Append('"');
  if (non_scaling_stroke) w.Append(" vector-effect=\"non-scaling-stroke\"");
  w.Append("/>\n");
}

void SvgElementRegistry::AppendPath(SvgWriter& w, std::string_view path_data,
                                    std::string_view fill) {
  ElementKey& k = probe_;
  k.type = ElementType::kPath;
  k.class_name.reset();
  k.x.reset();
  k.y.reset();
  k.width = 0;
  k.height = 0;
  k.fill.assign(fill);
  k.stroke.reset();
  k.stroke_width.reset();
  k.non_scaling_stroke = false;
  // Assigning into an existing string can reuse its buffer when paths follow each other.
  if (k.path_data) {
    k.path_data->assign(path_data);
  } else {
    k.path_data.emplace(path_data);
  }
  int id = 0;
  if (TryAppendUseOrAdd(w, k, id)) return;
  w.Append("<path d=\"").Append(path_data).Append("\" id=\"kxe").Append(id)
      .Append("\" fill=\"").AppendEscaped(fill).Append("\"/>\n");
}

}  // namespace scrivette::svg
