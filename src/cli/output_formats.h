// The words `--format` accepts and how a format word becomes the output
// path's extension.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace scrivette::OutputFormats {

inline constexpr std::array<std::string_view, 8> kFormats = {
    "svg", "png", "jpg", "jpeg", "webp", "gif", "mp4", "webm"};

// Trims, drops leading dots and lower-cases; "jpeg" becomes "jpg".
std::string Normalize(std::string_view value);

// Replaces the extension of `path` by `format` ("output" stands in for an
// empty file name); an empty format leaves the path alone.
std::string ApplyFormat(std::string_view path, std::string_view format);

}  // namespace scrivette::OutputFormats
