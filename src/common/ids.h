#pragma once

#include <string>

namespace scrivette {

// 32 lower-case hexadecimal digits from the kernel's random source; used for
// temporary names, session ids and pipe names.
std::string NewHexId();

}  // namespace scrivette
