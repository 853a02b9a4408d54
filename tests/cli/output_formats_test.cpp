/*
 * Checks from tables how a format name is reduced to a bare lower-case extension and how such a
 * name is then put onto an output path.
 */
#include "cli/output_formats.h"

#include <gtest/gtest.h>

namespace scrivette {
namespace {

TEST(OutputFormatsTest, NormalizeTrimsDotsAndCase) {
  struct Case {
    const char* value;
    const char* expected;
  } cases[] = {
      {" .JPEG ", "jpg"}, {"PNG", "png"}, {"..webp", "webp"}, {"jpeg", "jpg"}, {"svg", "svg"}, {" . ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(OutputFormats::Normalize(c.value), c.expected) << c.value;
}

// Just the last extension of the file name is replaced: a.b/c.tar.gz with webm keeps the dot in
// the directory and the .tar. A path ending in a slash gets the file name output.
TEST(OutputFormatsTest, ApplyFormatReplacesTheExtension) {
  struct Case {
    const char* path;
    const char* format;
    const char* expected;
  } cases[] = {
      {"out/demo.svg", "png", "out/demo.png"},
      {"demo", "gif", "demo.gif"},
      {"out/", "png", "out/output.png"},
      {"a.b/c.tar.gz", "webm", "a.b/c.tar.webm"},
      {"/abs/x.svg", "jpg", "/abs/x.jpg"},
      {"demo.svg", "", "demo.svg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(OutputFormats::ApplyFormat(c.path, c.format), c.expected) << c.path << " + " << c.format;
  }
}

}  // namespace
}  // namespace scrivette
