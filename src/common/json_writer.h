// The one streaming JSON writer for every document the system writes.
// Members come out in the order they are written; nulls are written unless
// the caller skips them. Numbers are shortest round-trip.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scrivette {

class JsonWriter {
 public:
  enum class Escaping {
    // Plain-ASCII output: every non-ASCII UTF-16 unit, every control and
    // the characters " & ' + < > ` as upper-case \uXXXX (surrogate pairs as
    // two escapes); \\ \n \r \t \b \f in short form.
    kAsciiSafe,
    // Non-ASCII text written as it is; only ", \ and controls escaped.
    kRelaxed,
  };

  explicit JsonWriter(std::string& out, Escaping escaping = Escaping::kAsciiSafe,
                      bool indented = false)
      : out_(out), escaping_(escaping), indented_(indented) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view name);

  JsonWriter& String(std::string_view value);
  JsonWriter& Null();
  JsonWriter& Bool(bool value);
  JsonWriter& Int(int64_t value);
  JsonWriter& UInt(uint64_t value);
  JsonWriter& Double(double value);
  // A value that is already JSON text.
  JsonWriter& RawValue(std::string_view json);

  // Key + value shorthands.
  JsonWriter& Member(std::string_view name, std::string_view value) {
    return Key(name).String(value);
  }
  JsonWriter& Member(std::string_view name, const char* value) {
    return Key(name).String(value);
  }
  JsonWriter& Member(std::string_view name, const std::string& value) {
    return Key(name).String(value);
  }
  JsonWriter& Member(std::string_view name, bool value) {
    return Key(name).Bool(value);
  }
  JsonWriter& Member(std::string_view name, int value) {
    return Key(name).Int(value);
  }
  JsonWriter& Member(std::string_view name, int64_t value) {
    return Key(name).Int(value);
  }
  JsonWriter& Member(std::string_view name, double value) {
    return Key(name).Double(value);
  }
  JsonWriter& NullMember(std::string_view name) { return Key(name).Null(); }
  template <typename T>
  JsonWriter& Member(std::string_view name, const std::optional<T>& value) {
    if (value) return Member(name, *value);
    return NullMember(name);
  }

  static void AppendEscaped(std::string& out, std::string_view value,
                            Escaping escaping);

 private:
  void BeforeValue();
  void NewLine();

  std::string& out_;
  Escaping escaping_;
  bool indented_;
  // Per open container: whether it has members yet.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

}  // namespace scrivette
