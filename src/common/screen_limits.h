// The one rule on terminal sizes, shared by the command line, the capture
// host and the asciicast reader and writer, so that every size the program
// accepts is a screen it can hold and a cast it writes is one it reads back.
// A screen costs memory per cell on both of its screens, so the bound is on
// the cells (width times height), checked before anything is allocated;
// each side also fits the 16-bit size of a pseudo-terminal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace scrivette {

inline constexpr int64_t kMaxScreenCells = 1'000'000;
inline constexpr int64_t kMaxScreenSide = 65'535;

// Nothing when `width` x `height` is a size we accept; otherwise the message
// that says why ("Terminal size 10000x10000 is too large: ...").
std::optional<std::string> CheckScreenSize(int64_t width, int64_t height);

}  // namespace scrivette
