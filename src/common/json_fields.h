#pragma once

// Readers of optional members of a JSON object that follow one rule: an absent
// member leaves the target as it is, null clears an optional target, and a
// value of the wrong type throws JsonError naming the member and what it must be.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace scrivette::json_fields {

using Json = nlohmann::json;

[[noreturn]] void Fail(std::string_view name, std::string_view expected);

const Json* Find(const Json& object, std::string_view name);
void RequireObject(const Json& value, std::string_view name);

// An integer within [min, max]; anything else fails with "must be <kind>".
int64_t ToInteger(const Json& value, std::string_view name, int64_t min, int64_t max,
                  std::string_view kind);

void ReadInt(const Json& object, std::string_view name, int& out);
void ReadOptionalInt(const Json& object, std::string_view name, std::optional<int>& out);
void ReadInt64(const Json& object, std::string_view name, int64_t& out);
void ReadDouble(const Json& object, std::string_view name, double& out);
void ReadOptionalDouble(const Json& object, std::string_view name, std::optional<double>& out);
void ReadBool(const Json& object, std::string_view name, bool& out);
// Members that always hold a string read null as empty.
void ReadString(const Json& object, std::string_view name, std::string& out);
void ReadOptionalString(const Json& object, std::string_view name, std::optional<std::string>& out);
// An array of strings; with null_items_as_empty a null item reads as an
// empty string instead of failing.
void ReadOptionalStrings(const Json& object, std::string_view name,
                         std::optional<std::vector<std::string>>& out, bool null_items_as_empty = false);

}  // namespace scrivette::json_fields
