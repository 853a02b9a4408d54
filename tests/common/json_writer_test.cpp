/*
 * Writes small values and documents into a string and compares the complete output, so escapes,
 * number forms, member order and white space are fixed to the byte. Both escaping modes and both
 * layouts, compact and indented, are covered.
 */
#include "common/json_writer.h"

#include <gtest/gtest.h>

namespace scrivette {
namespace {

// A code point beyond U+FFFF takes two escapes: U+1F600 less 0x10000 is 0xF600, whose upper ten
// bits give D83D and lower ten DE00.
TEST(JsonWriter, AsciiSafeEscapes) {
  std::string out;
  JsonWriter(out).String("h\xC3\xA9 <&>\"'+`\\\n\t\x01\x7F\xF0\x9F\x98\x80");
  EXPECT_EQ(out,
            "\"h\\u00E9 \\u003C\\u0026\\u003E\\u0022\\u0027\\u002B\\u0060"
            "\\\\\\n\\t\\u0001\\u007F\\uD83D\\uDE00\"");
}

TEST(JsonWriter, RelaxedKeepsNonAscii) {
  std::string out;
  JsonWriter(out, JsonWriter::Escaping::kRelaxed).String("\xC3\xA9\"<");
  EXPECT_EQ(out, "\"\xC3\xA9\\\"<\"");
}

TEST(JsonWriter, CompactDocumentKeepsMemberOrderAndNulls) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Member("schemaVersion", 1)
      .Member("status", "completed")
      .NullMember("exitCode")
      .Member("t", 0.5)
      .Key("a")
      .BeginArray()
      .Int(1)
      .Double(1e-5)
      .EndArray()
      .Key("o")
      .BeginObject()
      .EndObject()
      .EndObject();
  EXPECT_EQ(out,
            R"({"schemaVersion":1,"status":"completed","exitCode":null,"t":0.5,"a":[1,1E-05],"o":{}})");
}

// Empty arrays stay on one line even when indenting.
TEST(JsonWriter, IndentedDocument) {
  std::string out;
  JsonWriter w(out, JsonWriter::Escaping::kRelaxed, true);
  w.BeginObject().Member("version", 1).Key("items").BeginArray().String("x").EndArray()
      .Key("empty").BeginArray().EndArray().EndObject();
  EXPECT_EQ(out, "{\n  \"version\": 1,\n  \"items\": [\n    \"x\"\n  ],\n  \"empty\": []\n}");
}

}  // namespace
}  // namespace scrivette
