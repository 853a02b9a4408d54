/*
 * Binary search over a sorted table of embedded files, with one folded name order serving both the
 * search and the final match.
 */
#include "common/resources.h"

#include <algorithm>

namespace scrivette {
namespace {
inline char Fold(char c) {
  if (c == '\\') return '/';
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  return c;
}
}  // namespace

int CompareResourceNames(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Unsigned, so bytes from 0x80 up sort after ASCII even where char is signed.
    unsigned char x = static_cast<unsigned char>(Fold(a[i]));
    unsigned char y = static_cast<unsigned char>(Fold(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

const EmbeddedResource* FindResource(std::span<const EmbeddedResource> table,
                                     std::string_view name) {
  // Needs the table in CompareResourceNames order: '_' sorts before "A" here, but after it in raw
  // byte order.
  auto it = std::lower_bound(
      table.begin(), table.end(), name,
      [](const EmbeddedResource& r, std::string_view n) {
        return CompareResourceNames(r.name, n) < 0;
      });
  // lower_bound may stop at the next greater name.
  if (it != table.end() && CompareResourceNames(it->name, name) == 0)
    return &*it;
  return nullptr;
}

}  // namespace scrivette
