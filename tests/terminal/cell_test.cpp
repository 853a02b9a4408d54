/*
 * Pins down how cells and styles are compared and hashed. Equality is exact, while a signature is
 * a 64-bit XXH3 hash that can agree for values that are not equal. Texts and colours are hashed as
 * UTF-16 little-endian units, and a style's signature is the hash of a 26-byte block holding three
 * colour hashes and the attribute bits. Cell signatures mixed with their column are then XORed
 * into a row signature. Many expected values are assembled here byte by byte, so a change to the
 * layout or encoding fails a test. The tests share no state and may run in any order.
 */
#include "terminal/cell.h"

#include <gtest/gtest.h>
#include <xxhash.h>

#include <thread>
#include <vector>

#include "terminal/screen_buffer.h"

namespace scrivette {
namespace {

TEST(CellTest, EmptyLinkIsNoLink) {
  auto style = CellStyle::Create(TextStyle{});
  const std::string empty;
  const ScreenCell with_empty("a", style.get(), false, false, &empty);
  const ScreenCell without("a", style.get(), false, false, nullptr);
  EXPECT_EQ(with_empty.Link(), nullptr);
  EXPECT_TRUE(with_empty.Equals(without));
  // No link gives a plain 0, not the XXH3 hash of zero bytes, which is a nonzero number.
  EXPECT_EQ(ScreenCell::GetLinkSignature(&empty), 0u);
  EXPECT_EQ(ScreenCell::GetLinkSignature(nullptr), 0u);
  EXPECT_EQ(with_empty.VisualSignature(), without.VisualSignature());
}

// Both an absent colour and an empty one feed zero bytes to the hash, so equal signatures don't
// prove equal styles. Code that needs certainty must still call Equals, which keeps the two apart.
TEST(CellTest, AbsentAndEmptyUnderlineColourHashAlikeButDiffer) {
  TextStyle absent;
  TextStyle empty;
  empty.underline_color = "";
  const CellStyle a(absent), b(empty);
  EXPECT_EQ(a.VisualSignature(), b.VisualSignature());
  EXPECT_FALSE(a.Equals(b));
  EXPECT_FALSE(absent == empty);
}

// Colours are compared and hashed as written, with no case folding, even where two spellings name
// the same colour.
TEST(CellTest, ColourCaseMakesDifferentStyles) {
  TextStyle lower, upper;
  lower.foreground = "#abcdef";
  upper.foreground = "#ABCDEF";
  const CellStyle a(lower), b(upper);
  EXPECT_FALSE(a.Equals(b));
  EXPECT_NE(a.VisualSignature(), b.VisualSignature());
}

TEST(CellTest, TextSignatureIsXxh3OfUtf16) {
  const unsigned char a[2] = {0x41, 0x00};
  EXPECT_EQ(ScreenCell::GetTextSignature("A"), XXH3_64bits(a, 2));
  EXPECT_EQ(ScreenCell::GetTextSignature("A"), CellStyle::HashString(std::string_view("A")));
  // Outside the ASCII table: UTF-16 little-endian units, a surrogate pair
  // for a supplementary character.
  const unsigned char e_acute[2] = {0xE9, 0x00};
  EXPECT_EQ(ScreenCell::GetTextSignature("\xC3\xA9"), XXH3_64bits(e_acute, 2));
  // 0x1F980 less 0x10000 is 0xF980. Its upper ten bits, 0x3E, give the high surrogate 0xD83E and
  // its lower ten, 0x180, the low one 0xDD80; each is stored low byte first.
  const unsigned char crab[4] = {0x3E, 0xD8, 0x80, 0xDD};  // U+1F980
  EXPECT_EQ(ScreenCell::GetTextSignature("\xF0\x9F\xA6\x80"), XXH3_64bits(crab, 4));
  // An absent colour hashes as a string of no units, with a null pointer and length 0.
  EXPECT_EQ(CellStyle::HashString(ColorString()), XXH3_64bits(nullptr, 0));
  // ASCII strings of lengths around the short ones: one unit per byte.
  for (const std::string& text :
       std::vector<std::string>{"#", "#FF0000", "rgb(1,2,3)", "0123456789abcdef",
                                "0123456789abcdefg", std::string("a\0b", 3), "\x7f~ "}) {
    // Widens each byte to a two-byte unit, so "#" becomes 23 00. The embedded NUL counts as a unit
    // like the others, which is why that sample is built with an explicit length.
    std::vector<unsigned char> units;
    for (unsigned char ch : text) {
      units.push_back(ch);
      units.push_back(0);
    }
    EXPECT_EQ(CellStyle::HashString(text), XXH3_64bits(units.data(), units.size())) << text;
  }
  const unsigned char hash_e[4] = {'#', 0, 0xE9, 0};
  EXPECT_EQ(CellStyle::HashString(std::string("#\xC3\xA9")), XXH3_64bits(hash_e, 4));
}

// The block is three 8-byte colour hashes at offsets 0, 8 and 16 (foreground, background,
// underline) followed by the 16-bit attributes at 24, which makes 26 bytes.
TEST(CellTest, StyleSignatureFollowsTheBlockLayout) {
  TextStyle s;
  s.foreground = "#FF0000";
  s.bold = true;
  s.blink = true;
  unsigned char block[26] = {};
  auto put = [&](int at, uint64_t v) {
    // Shifting writes the low byte first whatever the byte order of the host.
    for (int i = 0; i < 8; ++i) block[at + i] = static_cast<unsigned char>(v >> (8 * i));
  };
  put(0, CellStyle::HashString(std::string("#FF0000")));
  put(8, CellStyle::HashString(std::string()));
  put(16, CellStyle::HashString(std::string()));
  // Bold is 1 and blink is 256, so the attributes are 257, or 0x0101: one in the low byte and one
  // in the high byte.
  block[24] = 1;  // bold
  block[25] = 1;  // blink (256)
  EXPECT_EQ(CellStyle(s).VisualSignature(), XXH3_64bits(block, 26));
  EXPECT_EQ(static_cast<uint16_t>(CellStyle(s).Attributes()), 257);
}

// Colours of every short length, with a byte outside ASCII or a NUL, in
// each of the three places: the hash of each is its UTF-16 units'.
TEST(CellTest, StyleSignatureHashesEachColourAsUtf16) {
  // Works out the expected hash without calling HashString. An absent colour gives the hash of
  // zero bytes, and "#\xC3\xA9" turns from three UTF-8 bytes into the four bytes 23 00 E9 00.
  auto units_hash = [](const ColorString& colour) {
    if (!colour) return XXH3_64bits(nullptr, 0);
    std::vector<unsigned char> units;
    for (size_t k = 0; k < colour->size(); ++k) {
      const auto ch = static_cast<unsigned char>((*colour)[k]);
      if (ch == 0xC3) {  // the tests' one two-byte character, U+00E9
        units.push_back(0xE9);
        ++k;
      } else {
        units.push_back(ch);
      }
      units.push_back(0);
    }
    return XXH3_64bits(units.data(), units.size());
  };
  // The literal before "AB" is split because a hex escape takes in every hex digit that follows
  // it, so \xA9AB would be read as one escape.
  const std::vector<ColorString> colours = {
      std::nullopt, "", "#", "#F", "#FFF", "#ABCDEF", "#12345678", "#123456789",
      "rgb(10,20,30)", "#\xC3\xA9", "#\xC3\xA9\xC3\xA9" "AB", std::string("a\0b", 3), "\x7f~ "};
  for (size_t i = 0; i < colours.size(); ++i) {
    TextStyle s;
    s.foreground = colours[i];
    // The shifts by 3 and 7 wrap around the 13 colours, so each colour appears once in each place,
    // next to different neighbours. For i = 0 the foreground is absent, the background "#F" and
    // the underline "#123456789".
    s.background = colours[(i + 3) % colours.size()];
    s.underline_color = colours[(i + 7) % colours.size()];
    s.italic = i % 2 == 1;
    unsigned char block[26] = {};
    auto put = [&](int at, uint64_t v) {
      for (int k = 0; k < 8; ++k) block[at + k] = static_cast<unsigned char>(v >> (8 * k));
    };
    put(0, units_hash(s.foreground));
    put(8, units_hash(s.background));
    put(16, units_hash(s.underline_color));
    // Italic is bit 2, so it lands in the low attribute byte and the high one stays 0.
    block[24] = s.italic ? 2 : 0;
    EXPECT_EQ(CellStyle(s).VisualSignature(), XXH3_64bits(block, 26)) << i;
  }
}

// A colour's hash is its string's, also from the bytes of a short ASCII one.
TEST(CellTest, ColourSignatureIsTheStringsHash) {
  const std::vector<ColorString> colours = {std::nullopt, "",        "#",         "#F",
                                            "#FFF",       "#ABCDEF", "#12345678", "#123456789",
                                            "#\xC3\xA9", "\x7f~ "};
  for (size_t i = 0; i < colours.size(); ++i) {
    const ColorString& colour = colours[i];
    EXPECT_EQ(CellStyle::ColorSignature(colour), CellStyle::HashString(colour)) << i;
    // The short form is checked only for 1 to 8 bytes of ASCII. "#ABCDEF" has 7 and qualifies,
    // "#12345678" has 9 and does not, and "#\xC3\xA9" is short enough but not ASCII. Testing for
    // an absent colour first keeps the later dereferences valid.
    if (colour && !colour->empty() && colour->size() <= 8 &&
        colour->find('\xC3') == std::string::npos) {
      EXPECT_EQ(CellStyle::ShortColorSignature(LoadShortBytes(colour->data(), colour->size()),
                                               colour->size()),
                CellStyle::HashString(colour))
          << i;
    }
  }
}

// Styles are made and dropped in great numbers, on several threads, and
// dropped on a thread other than the one that made them, or after it
// ended: each reads back what it was made from, whatever was made and
// dropped before it.
TEST(CellTest, StylesMadeAndDroppedOnSeveralThreadsStayWhole) {
  // Each index yields its own foreground, and the underline and bold follow from i modulo 3 and 2,
  // so a style mixed up with another's data shows.
  auto make = [](int i) {
    TextStyle s;
    s.foreground = "#" + std::to_string(100000 + i);
    s.underline_color = i % 3 == 0 ? ColorString("u" + std::to_string(i)) : std::nullopt;
    s.bold = i % 2 == 0;
    return CellStyle::Create(s);
  };
  // Recomputes the values make used for i, then compares the signature with that of a style
  // rebuilt from the text style, so a stale signature is caught too.
  auto holds = [](const CellStyle& style, int i) {
    return style.Foreground() == "#" + std::to_string(100000 + i) &&
           style.UnderlineColor() ==
               (i % 3 == 0 ? ColorString("u" + std::to_string(i)) : std::nullopt) &&
           style.Has(TextStyleAttributes::kBold) == (i % 2 == 0) &&
           style.VisualSignature() == CellStyle(style.ToTextStyle()).VisualSignature();
  };
  constexpr int kStyles = 1000;
  std::vector<std::shared_ptr<const CellStyle>> made(kStyles);
  std::thread maker([&] {
    for (int round = 0; round < 3; ++round) {
      for (int i = 0; i < kStyles; ++i) {
        // Round 0 fills all slots, round 1 replaces the odd ones and round 2 the even ones. Each
        // replacement drops the style that was there, so making and dropping interleave on this
        // thread.
        if (round == 0 || i % 2 == round % 2) made[i] = make(i);
      }
    }
  });
  // Joining first means the maker has ended before its styles are read and dropped, and that only
  // one thread at a time touches the vector.
  maker.join();
  int whole = 0;
  std::thread dropper([&] {
    // The check has to come before clear, which drops the styles. The plain int is enough because
    // the main thread reads it only after the join.
    for (int i = 0; i < kStyles; ++i) whole += holds(*made[i], i) ? 1 : 0;
    made.clear();
  });
  dropper.join();
  EXPECT_EQ(whole, kStyles);
  // Made and dropped here, over and over: the ones kept hold their own.
  std::vector<std::shared_ptr<const CellStyle>> kept;
  for (int i = 0; i < 4 * kStyles; ++i) {
    auto style = make(i);
    // Six styles out of seven are dropped at the end of their iteration while the kept ones live
    // on. Entry k was made from 7 * k, so the last, 571, was made from 3997.
    if (i % 7 == 0) kept.push_back(std::move(style));
  }
  for (size_t k = 0; k < kept.size(); ++k) EXPECT_TRUE(holds(*kept[k], static_cast<int>(7 * k))) << k;
}

// Every set of the nine attributes gives back its flags, each in its bit.
TEST(CellTest, FlagsOfEveryAttributeSet) {
  for (uint16_t flags = 0; flags < 512; ++flags) {
    TextStyle s;
    s.foreground = "#010203";
    s.underline_color = "u";
    // With flags 130, for example, italic (2) and overline (128) come out set and blink (256)
    // clear.
    CellStyle::SetFlags(s, static_cast<TextStyleAttributes>(flags));
    EXPECT_EQ(static_cast<uint16_t>(CellStyle::GetFlags(s)), flags);
    EXPECT_EQ(s.italic, (flags & 2) != 0) << flags;
    EXPECT_EQ(s.overline, (flags & 128) != 0) << flags;
    EXPECT_EQ(s.blink, (flags & 256) != 0) << flags;
  }
}

TEST(CellTest, ToTextStyleRoundTripsAndDefaultsWithoutStyle) {
  TextStyle s;
  s.foreground = "#010203";
  s.underline_color = "#040506";
  s.italic = s.reversed = s.hidden = s.overline = true;
  EXPECT_EQ(CellStyle(s).ToTextStyle(), s);
  EXPECT_EQ(ScreenCell().ToTextStyle(), TextStyle{});
}

// XOR ignores order and cancels equal pairs. Without the column in each signature, "ab" and "ba"
// would match, and rows of 2 and 4 equal cells would both come to 0.
TEST(CellTest, PositionMattersInRowSignatures) {
  auto style = CellStyle::Create(TextStyle{});
  const ScreenCell a("a", style.get(), false, false);
  const ScreenCell b("b", style.get(), false, false);
  const uint64_t ab = ScreenBuffer::GetPositionedCellSignature(0, a) ^
                      ScreenBuffer::GetPositionedCellSignature(1, b);
  const uint64_t ba = ScreenBuffer::GetPositionedCellSignature(0, b) ^
                      ScreenBuffer::GetPositionedCellSignature(1, a);
  EXPECT_NE(ab, ba);
  // Equal cells at every column still give a width-dependent signature.
  auto row_of = [&](int width) {
    uint64_t sig = 0;
    for (int c = 0; c < width; ++c) sig ^= ScreenBuffer::GetPositionedCellSignature(c, a);
    return sig;
  };
  EXPECT_NE(row_of(2), row_of(4));
}

TEST(CellTest, EqualityLooksAtEveryMember) {
  TextStyle red;
  red.foreground = "#FF0000";
  auto plain = CellStyle::Create(TextStyle{});
  auto plain_again = CellStyle::Create(TextStyle{});
  auto coloured = CellStyle::Create(red);
  const std::string link = "https://example.com";
  // A separate string with the same content, so the comparison below passes only if links are
  // compared by content and not by address.
  const std::string same_link = "https://example.com";
  const ScreenCell base("x", plain.get(), false, false);
  EXPECT_TRUE(base.Equals(ScreenCell("x", plain_again.get(), false, false)));
  EXPECT_FALSE(base.Equals(ScreenCell("y", plain.get(), false, false)));
  EXPECT_FALSE(base.Equals(ScreenCell("x", coloured.get(), false, false)));
  EXPECT_FALSE(base.Equals(ScreenCell("x", plain.get(), true, false)));
  EXPECT_FALSE(base.Equals(ScreenCell("x", plain.get(), false, false, &link)));
  EXPECT_TRUE(ScreenCell("x", plain.get(), false, false, &link)
                  .Equals(ScreenCell("x", plain.get(), false, false, &same_link)));
  // A cell with no style is not equal to one with a default style, although a cell without a style
  // also converts to a default TextStyle.
  EXPECT_FALSE(base.Equals(ScreenCell("x", nullptr, false, false)));
  // The third constructor argument sets bit 1 of the flags and the fourth sets bit 2.
  EXPECT_EQ(ScreenCell("x", plain.get(), true, false).Flags(), 1);
  EXPECT_EQ(ScreenCell(" ", plain.get(), false, true).Flags(), 2);
}


// Texts on both sides of what a cell holds in place: copies, assignments
// and comparisons must not depend on where the bytes live.
TEST(CellTest, TextsOfEveryLengthCopyAndCompare) {
  auto style = CellStyle::Create(TextStyle{});
  // The lengths are 1, the last that fits in place, the first that does not, and 201.
  const std::string texts[] = {
      "x", std::string(ScreenCell::kInlineBytes, 'y'),
      std::string(ScreenCell::kInlineBytes + 1, 'z'), "a" + std::string(200, '!')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    const ScreenCell cell(text, style.get(), false, false);
    EXPECT_EQ(cell.Text(), text);
    ScreenCell copy = cell;
    EXPECT_TRUE(copy.Equals(cell));
    EXPECT_EQ(copy.VisualSignature(), cell.VisualSignature());
    EXPECT_EQ(copy.Hash(), cell.Hash());
    for (const std::string& other : texts) {
      // Assigns over a target of every length, so each change between in-place and outside storage
      // happens in both directions. The target's third argument differs from the cell's, so the
      // two are unequal beforehand even when the texts match, and the assignment must carry the
      // flags over as well.
      ScreenCell target(other, style.get(), true, false);
      EXPECT_EQ(target.Equals(cell), false);
      target = cell;
      EXPECT_TRUE(target.Equals(cell));
      EXPECT_EQ(target.Text(), text);
    }
    copy = copy;  // self-assignment keeps the text
    EXPECT_EQ(copy.Text(), text);
  }
}

}  // namespace
}  // namespace scrivette
