/*
 * Copies members of a parsed JSON object into C++ variables, checking type and range on the way.
 * The readers look a member up through Find, do nothing when it is absent, and report a mismatch
 * through Fail, which throws. Targets are assigned after the checks have passed, so a failed read
 * leaves its target as it was.
 */
#include "common/json_fields.h"

#include <limits>

#include "common/errors.h"

namespace scrivette::json_fields {

void Fail(std::string_view name, std::string_view expected) {
  throw JsonError("The JSON value of '" + std::string(name) + "' must be " + std::string(expected) + ".");
}

// Gives nullptr for a missing member and also when `object` is no JSON object, since find then
// returns end(). The pointer refers into `object` and must not outlive it.
const Json* Find(const Json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

void RequireObject(const Json& value, std::string_view name) {
  if (!value.is_object()) Fail(name, "an object");
}

// A number stored as floating point fails here, even 3.0. `min` must not be above 0 nor `max`
// below 0, because the unsigned branch tests the upper bound alone.
int64_t ToInteger(const Json& v, std::string_view name, int64_t min, int64_t max, std::string_view kind) {
  // The parser stores non-negative integers as unsigned. They are compared before the cast, as
  // 2^63 would turn negative in an int64_t and slip under `max`.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(max)) Fail(name, kind);
    return static_cast<int64_t>(u);
  }
  if (!v.is_number_integer()) Fail(name, kind);
  int64_t i = v.get<int64_t>();
  if (i < min || i > max) Fail(name, kind);
  return i;
}

void ReadInt(const Json& o, std::string_view name, int& out) {
  if (const Json* v = Find(o, name)) {
    // The range passed here keeps the narrowing cast lossless: 2147483648 fails instead of
    // wrapping.
    out = static_cast<int>(ToInteger(*v, name, INT32_MIN, INT32_MAX, "a 32-bit integer"));
  }
}

void ReadOptionalInt(const Json& o, std::string_view name, std::optional<int>& out) {
  const Json* v = Find(o, name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  out = static_cast<int>(ToInteger(*v, name, INT32_MIN, INT32_MAX, "a 32-bit integer or null"));
}

void ReadInt64(const Json& o, std::string_view name, int64_t& out) {
  if (const Json* v = Find(o, name)) {
    out = ToInteger(*v, name, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    "a 64-bit integer");
  }
}

void ReadDouble(const Json& o, std::string_view name, double& out) {
  const Json* v = Find(o, name);
  if (v == nullptr) return;
  // Integers pass is_number too, so 3 is read as 3.0.
  if (!v->is_number()) Fail(name, "a number");
  out = v->get<double>();
}

void ReadOptionalDouble(const Json& o, std::string_view name, std::optional<double>& out) {
  const Json* v = Find(o, name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_number()) Fail(name, "a number or null");
  out = v->get<double>();
}

void ReadBool(const Json& o, std::string_view name, bool& out) {
  const Json* v = Find(o, name);
  if (v == nullptr) return;
  if (!v->is_boolean()) Fail(name, "true or false");
  out = v->get<bool>();
}

void ReadString(const Json& o, std::string_view name, std::string& out) {
  const Json* v = Find(o, name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.clear();
    return;
  }
  if (!v->is_string()) Fail(name, "a string");
  out = v->get<std::string>();
}

void ReadOptionalString(const Json& o, std::string_view name, std::optional<std::string>& out) {
  const Json* v = Find(o, name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_string()) Fail(name, "a string or null");
  out = v->get<std::string>();
}

void ReadOptionalStrings(const Json& o, std::string_view name, std::optional<std::vector<std::string>>& out,
                         bool null_items_as_empty) {
  const Json* v = Find(o, name);
  if (v == nullptr) return;
  if (v->is_null()) {
    out.reset();
    return;
  }
  if (!v->is_array()) Fail(name, "an array of strings or null");
  // With ["a", 1] the first item is already read when the second fails; the local list keeps it
  // out of `out`.
  std::vector<std::string> list;
  list.reserve(v->size());
  for (const Json& item : *v) {
    if (null_items_as_empty && item.is_null()) {
      list.emplace_back();
    } else if (item.is_string()) {
      list.push_back(item.get<std::string>());
    } else {
      Fail(name, "an array of strings or null");
    }
  }
  out = std::move(list);
}

}  // namespace scrivette::json_fields
