/*
 * Writes JSON text piece by piece into one output string. has_items_ holds one flag per open
 * object or array, telling whether it already has an item, and its depth sets the indentation.
 * Keys and values pass through BeforeValue, which places commas and line breaks; after_key_ tells
 * it that the next value belongs to a key just written. Each End call must match an earlier Begin,
 * since it reads and pops the last flag.
 */
#include "common/json_writer.h"

#include "common/numbers.h"
#include "common/text.h"

namespace scrivette {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

void AppendUnitEscape(std::string& out, uint32_t unit) {
  out += "\\u";
  out.push_back(kHex[(unit >> 12) & 0xF]);
  out.push_back(kHex[(unit >> 8) & 0xF]);
  out.push_back(kHex[(unit >> 4) & 0xF]);
  out.push_back(kHex[unit & 0xF]);
}

}  // namespace

void JsonWriter::AppendEscaped(std::string& out, std::string_view value,
                               Escaping escaping) {
  out.push_back('"');
  size_t pos = 0;
  while (pos < value.size()) {
    unsigned char c = static_cast<unsigned char>(value[pos]);
    if (c < 0x80) {
      ++pos;
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        default: break;
      }
      if (c < 0x20 || c == 0x7F) {
        AppendUnitEscape(out, c);
      } else if (escaping == Escaping::kAsciiSafe &&
                 (c == '"' || c == '&' || c == '\'' || c == '+' || c == '<' ||
                  c == '>' || c == '`')) {
        AppendUnitEscape(out, c);
      } else if (c == '"') {
        out += "\\\"";
      } else {
        out.push_back(static_cast<char>(c));
      }
      continue;
    }
    size_t start = pos;
    char32_t cp;
    text::NextCodePoint(value, pos, cp);
    if (escaping == Escaping::kRelaxed) {
      // A genuine U+FFFD takes three bytes in UTF-8. A replacement that consumed another number of
      // bytes stands for malformed input, so a fresh U+FFFD is written instead of copying those
      // bytes.
      if (cp == text::kReplacementChar && pos - start != 3) {
        text::AppendUtf8(out, cp);
      } else {
        out.append(value.data() + start, pos - start);
      }
      continue;
    }
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      AppendUnitEscape(out, 0xD800 + (v >> 10));
      AppendUnitEscape(out, 0xDC00 + (v & 0x3FF));
    } else {
      AppendUnitEscape(out, cp);
    }
  }
  out.push_back('"');
}

void JsonWriter::NewLine() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

void JsonWriter::BeforeValue() {
  // This value completes a pair whose comma and line break were already placed by Key.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_items_.empty()) {
    if (has_items_.back()) out_.push_back(',');
    has_items_.back() = true;
    if (indented_) NewLine();
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  bool had = has_items_.back();
  // Popped before NewLine so that the closing brace lines up with the level outside; an empty
  // object stays {}.
  has_items_.pop_back();
  if (indented_ && had) NewLine();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  has_items_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  bool had = has_items_.back();
  has_items_.pop_back();
  if (indented_ && had) NewLine();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::Key(std::string_view name) {
  BeforeValue();
  AppendEscaped(out_, name, escaping_);
  out_ += indented_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendEscaped(out_, value, escaping_);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::UInt(uint64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  numbers::AppendRoundTrip(out_, value);
  return *this;
}

JsonWriter& JsonWriter::RawValue(std::string_view json) {
  BeforeValue();
  // Inserted as it stands: the caller must pass one complete JSON value, and its inner lines are
  // not indented anew.
  out_ += json;
  return *this;
}

}  // namespace scrivette
