// Element reuse for animated documents: the first rectangle or path with a
// given position, size and paint is written with an id ("kxe" + n), every
// identical later one as a <use> of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "svg/svg_writer.h"

namespace scrivette::svg {

enum class ElementType : int { kRect = 0, kPath = 1 };

struct ElementKey {
  ElementType type = ElementType::kRect;
  std::optional<std::string> class_name;
  std::optional<double> x;  // 0 is stored as absent
  std::optional<double> y;
  double width = 0;
  double height = 0;
  std::string fill;
  std::optional<std::string> stroke;
  std::optional<double> stroke_width;
  bool non_scaling_stroke = false;
  std::optional<std::string> path_data;

  bool operator==(const ElementKey& other) const;
};

struct ElementKeyHash {
  size_t operator()(const ElementKey& key) const;
};

class SvgElementRegistry {
 public:
  // Colours and the class are escaped when written.
  void AppendRect(SvgWriter& writer, std::string_view class_name, double x,
                  double y, double width, double height, std::string_view fill,
                  std::optional<std::string_view> stroke,
                  std::optional<double> stroke_width, bool non_scaling_stroke);
  void AppendPath(SvgWriter& writer, std::string_view path_data,
                  std::string_view fill);

  // Writes a <use> and answers true when the key is known; otherwise stores
  // it with the next id and answers false.
  bool TryAppendUseOrAdd(SvgWriter& writer, const ElementKey& key, int& id);

  size_t size() const { return ids_.size(); }

 private:
  static std::optional<double> NormalizePosition(double value);
  std::unordered_map<ElementKey, int, ElementKeyHash> ids_;
  ElementKey probe_;
};

}  // namespace scrivette::svg
