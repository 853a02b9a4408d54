#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace scrivette::base64 {

// Standard alphabet with '=' padding.
std::string Encode(std::string_view bytes);
void AppendEncoded(std::string& out, std::string_view bytes);
// Strict decoding of padded standard Base64; white space is not allowed.
std::optional<std::string> Decode(std::string_view text);

}  // namespace scrivette::base64
