// Strict JSON reading helpers shared by the theme files: exact member names,
// explicit type checks, type mismatches reported as JsonError naming the
// member's path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace scrivette::theme_json {

using Json = nlohmann::json;

// Parses a whole document (a leading UTF-8 byte-order mark skipped; no
// comments, no trailing commas). Throws JsonError.
Json Parse(std::string_view text);

// The member `key` of `object` (exact name), or nullptr when absent. JSON
// null is returned as a null value; callers treat it as absent.
const Json* Member(const Json& object, const char* key);

// Throws JsonError unless `value` is an object.
void RequireObject(const Json& value, const std::string& path);

std::optional<std::string> OptionalString(const Json& object, const char* key,
                                          const std::string& path);
std::optional<double> OptionalNumber(const Json& object, const char* key,
                                     const std::string& path);
std::optional<bool> OptionalBool(const Json& object, const char* key,
                                 const std::string& path);
std::optional<int> OptionalInt32(const Json& object, const char* key,
                                 const std::string& path);
// An array of strings; null elements are refused.
std::optional<std::vector<std::string>> OptionalStringArray(
    const Json& object, const char* key, const std::string& path);

std::string Join(const std::string& path, const char* key);

}  // namespace scrivette::theme_json
