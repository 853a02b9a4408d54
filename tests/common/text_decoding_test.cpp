#include "common/text_decoding.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace scrivette::text {
namespace {

// `text` (ASCII and the code points below) in each encoding with its mark.
std::string Encode(const std::u32string& text, TextEncoding encoding) {
  std::string out;
  auto put16 = [&](uint32_t unit) {
    if (encoding == TextEncoding::kUtf16Le) {
      out += static_cast<char>(unit & 0xFF);
      out += static_cast<char>(unit >> 8);
    } else {
      out += static_cast<char>(unit >> 8);
      out += static_cast<char>(unit & 0xFF);
    }
  };
  auto put32 = [&](uint32_t value) {
    for (int i = 0; i < 4; ++i) {
      int shift = encoding == TextEncoding::kUtf32Le ? 8 * i : 8 * (3 - i);
      out += static_cast<char>((value >> shift) & 0xFF);
    }
  };
  bool wide16 = encoding == TextEncoding::kUtf16Le || encoding == TextEncoding::kUtf16Be;
  if (wide16) {
    put16(0xFEFF);
  } else {
    put32(0xFEFF);
  }
  for (char32_t cp : text) {
    if (!wide16) {
      put32(cp);
    } else if (cp >= 0x10000) {
      put16(0xD800 + ((cp - 0x10000) >> 10));
      put16(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      put16(cp);
    }
  }
  return out;
}

std::string ThroughStreambuf(const std::string& bytes) {
  std::istringstream source(bytes);
  Utf8DecodingStreambuf decoded(source);
  std::istream in(&decoded);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(TextDecoding, ByteOrderMarksChooseTheEncoding) {
  const std::u32string text = U"caf\u00E9 \U0001F511 ok\n";
  const std::string utf8 = "caf\xC3\xA9 \xF0\x9F\x94\x91 ok\n";
  for (TextEncoding encoding : {TextEncoding::kUtf16Le, TextEncoding::kUtf16Be,
                                TextEncoding::kUtf32Le, TextEncoding::kUtf32Be}) {
    SCOPED_TRACE(static_cast<int>(encoding));
    std::string bytes = Encode(text, encoding);
    EXPECT_EQ(DetectByteOrderMark(bytes).first, encoding);
    EXPECT_EQ(DecodeText(bytes), utf8);
    EXPECT_EQ(ThroughStreambuf(bytes), utf8);
  }
  EXPECT_EQ(DecodeText("\xEF\xBB\xBFplain"), "plain");
  EXPECT_EQ(ThroughStreambuf("\xEF\xBB\xBFplain"), "plain");
  // Without a mark the bytes are UTF-8 and handed on as they are.
  EXPECT_EQ(DecodeText("a\xFF" "b"), "a\xFF" "b");
  EXPECT_EQ(ThroughStreambuf(""), "");
  EXPECT_EQ(ThroughStreambuf("\xFF"), "\xFF");
}

TEST(TextDecoding, BrokenUnitsBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string expected;
  };
  const Case cases[] = {
      // A lone low surrogate, a high surrogate followed by a letter.
      {std::string("\xFF\xFE\x00\xDC\x41\x00", 6), fffd + "A"},
      {std::string("\xFF\xFE\x00\xD8\x41\x00", 6), fffd + "A"},
      // A text ending inside a unit or after a high surrogate.
      {std::string("\xFF\xFE\x41\x00\x42", 5), "A" + fffd},
      {std::string("\xFF\xFE\x41\x00\x00\xD8", 6), "A" + fffd},
      // UTF-32 values that are no code points.
      {std::string("\x00\x00\xFE\xFF\x00\x11\x00\x00", 8), fffd},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeText(c.bytes), c.expected);
    EXPECT_EQ(ThroughStreambuf(c.bytes), c.expected);
  }
}

// The stream is decoded in chunks; a surrogate pair and a unit cut by a
// chunk's end arrive whole.
TEST(TextDecoding, UnitsSplitAcrossChunksArriveWhole) {
  for (size_t filler : {32766u, 32767u, 65533u}) {
    std::u32string text(filler, U'x');
    text += U"\U0001F511\u00E9end";
    std::string expected(filler, 'x');
    expected += "\xF0\x9F\x94\x91\xC3\xA9" "end";
    for (TextEncoding encoding : {TextEncoding::kUtf16Le, TextEncoding::kUtf32Be}) {
      EXPECT_EQ(ThroughStreambuf(Encode(text, encoding)), expected) << filler;
    }
  }
}

}  // namespace
}  // namespace scrivette::text
