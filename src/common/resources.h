// Files embedded in the program at build time (see cmake/Embed.cmake).
#pragma once

#include <span>
#include <string_view>

namespace scrivette {

struct EmbeddedResource {
  std::string_view name;  // forward slashes, as laid out under the base dir
  std::string_view data;
};

// Looks a name up in a table sorted by the generator; `\` and `/` are the
// same and case is ignored. Returns nullptr when absent.
const EmbeddedResource* FindResource(std::span<const EmbeddedResource> table,
                                     std::string_view name);

// Compares names the way lookup does (separator- and case-insensitive).
int CompareResourceNames(std::string_view a, std::string_view b);

}  // namespace scrivette
