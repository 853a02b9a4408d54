/*
 * Turns theme JSON text into a document and reads typed members out of it, reporting every
 * mismatch as JsonError. A reader calls Parse, then RequireObject on a value that has to be an
 * object, then the Optional functions on its members. Those share one pattern: an absent or null
 * member gives nullopt, a wrong type throws, anything else is converted. The path argument has no
 * part in the lookup; it goes into the error text.
 */
#include "theme/json_read.h"

#include <limits>

#include "common/errors.h"

namespace scrivette::theme_json {
namespace {

[[noreturn]] void TypeError(const std::string& path, const char* expected) {
  throw JsonError("The JSON value at '" + path + "' must be " + expected + ".");
}

}  // namespace

Json Parse(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  try {
    return Json::parse(text.begin(), text.end(), nullptr,
                       /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const Json::exception& e) {
    throw JsonError(e.what());
  }
}

std::string Join(const std::string& path, const char* key) {
  return path.empty() ? std::string(key) : path + "." + key;
}

// The pointer refers into the document, so the document must outlive it. The find of a value that
// is not an object yields end(), so without RequireObject first a wrong type would look like an
// absent member.
const Json* Member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

void RequireObject(const Json& value, const std::string& path) {
  if (!value.is_object()) TypeError(path.empty() ? "$" : path, "an object");
}

std::optional<std::string> OptionalString(const Json& object, const char* key,
                                          const std::string& path) {
  const Json* v = Member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) TypeError(Join(path, key), "a string");
  return v->get<std::string>();
}

std::optional<double> OptionalNumber(const Json& object, const char* key,
                                     const std::string& path) {
  const Json* v = Member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_number()) TypeError(Join(path, key), "a number");
  return v->get<double>();
}

std::optional<bool> OptionalBool(const Json& object, const char* key,
                                 const std::string& path) {
  const Json* v = Member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_boolean()) TypeError(Join(path, key), "true or false");
  return v->get<bool>();
}

std::optional<int> OptionalInt32(const Json& object, const char* key,
                                 const std::string& path) {
  const Json* v = Member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each kind
  // gets its own range check: 2147483647 passes, 2147483648 falls through to the error.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int>::max()))
      return static_cast<int>(u);
  } else if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if (i >= std::numeric_limits<int>::min() &&
        i <= std::numeric_limits<int>::max())
      return static_cast<int>(i);
  }
  // Reached by out-of-range integers and by every other type. 1.0 is refused too, since it is
  // parsed as a floating-point number.
  TypeError(Join(path, key), "a 32-bit integer");
}

std::optional<std::vector<std::string>> OptionalStringArray(
    const Json& object, const char* key, const std::string& path) {
  const Json* v = Member(object, key);
  if (!v || v->is_null()) return std::nullopt;
  std::string where = Join(path, key);
  if (!v->is_array()) TypeError(where, "an array of strings");
  std::vector<std::string> out;
  out.reserve(v->size());
  for (const Json& element : *v) {
    // A null slot would become a blank colour or path further on; it is
    // refused here where the file is read.
    if (!element.is_string()) TypeError(where, "an array of strings");
    out.push_back(element.get<std::string>());
  }
  return out;
}

}  // namespace scrivette::theme_json
