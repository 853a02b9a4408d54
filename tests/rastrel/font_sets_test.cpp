// Sorted fonts give the faces of fontconfig's own trimmed sort, and the
// shared sorts are made once whichever threads ask.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "rastrel/font_database.h"
#include "rastrel/font_sets.h"
#include "rastrel/owned.h"

namespace scrivette::rastrel {
namespace {

// The stills' own list, generic names, and a list whose first family no
// machine has.
const char* const kFamilyLists[] = {
    "JetBrains Mono,Cascadia Mono,Segoe UI Mono,Noto Sans Mono,SFMono-Regular,Menlo,Consolas,"
    "DejaVu Sans Mono,Liberation Mono,monospace",
    "monospace",
    "serif",
    "sans-serif",
    "No Such Family,cursive",
};

// Latin, digits, box drawing, CJK, kana, hangul, emoji with and without a
// colour face, a combining mark, and a character no face has.
const char32_t kCharacters[] = {U'a', U'0', U'\u2500', U'\u6F22', U'\u3042', U'\uD55C',
                                U'\U0001F600', U'\u2764', U'\u0301', U'\U0010FFFD'};

// The first font of fontconfig's trimmed sort that has `c`, a colour one
// when `color`; null when none.
FcPattern* TrimmedFirst(const FcFontSet& trimmed, char32_t c, bool color) {
  for (int i = 0; i < trimmed.nfont; ++i) {
    FcCharSet* charset = nullptr;
    if (FcPatternGetCharSet(trimmed.fonts[i], FC_CHARSET, 0, &charset) != FcResultMatch) continue;
    FcBool is_color = FcFalse;
    if (color && (FcPatternGetBool(trimmed.fonts[i], FC_COLOR, 0, &is_color) != FcResultMatch ||
                  !is_color)) {
      continue;
    }
    if (FcCharSetHasChar(charset, c)) return trimmed.fonts[i];
  }
  return nullptr;
}

FcPattern* FontAt(const SortedFonts& sorted, std::optional<std::size_t> index) {
  return index ? sorted.font(*index) : nullptr;
}

TEST(SortedFontsTest, LookupsFindTheFacesOfTheTrimmedSort) {
  FcConfig* config = SharedFontDatabase();
  ASSERT_NE(config, nullptr);
  for (const char* families : kFamilyLists) {
    for (const int weight : {400, 700}) {
      for (const int slant : {FC_SLANT_ROMAN, FC_SLANT_ITALIC}) {
        SCOPED_TRACE(std::string(families) + " weight " + std::to_string(weight) + " slant " +
                     std::to_string(slant));
        const std::unique_ptr<SortedFonts> sorted =
            SortedFonts::Sort(config, FontRequest{families, weight, slant, 14.0});
        ASSERT_NE(sorted, nullptr);
        FcResult result = FcResultNoMatch;
        const Owned<FcFontSet, FcFontSetDestroy> trimmed(
            FcFontSort(config, sorted->request(), FcTrue, nullptr, &result));
        ASSERT_NE(trimmed, nullptr);
        ASSERT_GT(trimmed->nfont, 0);
        // The best font leads both.
        ASSERT_GT(sorted->size(), 0u);
        EXPECT_EQ(sorted->font(0), trimmed->fonts[0]);
        for (const char32_t c : kCharacters) {
          SCOPED_TRACE("U+" + std::to_string(static_cast<unsigned>(c)));
          EXPECT_EQ(FontAt(*sorted, sorted->First(c)), TrimmedFirst(*trimmed, c, false));
          EXPECT_EQ(FontAt(*sorted, sorted->FirstColor(c)), TrimmedFirst(*trimmed, c, true));
        }
      }
    }
  }
}

// A database of made-up fonts: a family, the characters and whether the
// glyphs are in colour, nothing else.
struct MadeUpFont {
  const char* family;
  std::u32string characters;
  bool color;
};

Owned<FcConfig, FcConfigDestroy> MadeUpDatabase(const std::vector<MadeUpFont>& fonts) {
  Owned<FcConfig, FcConfigDestroy> config(FcConfigCreate());
  FcConfigBuildFonts(config.get());
  FcFontSet* system = FcConfigGetFonts(config.get(), FcSetSystem);
  for (const MadeUpFont& font : fonts) {
    FcPattern* pattern = FcPatternCreate();
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(font.family));
    FcPatternAddString(pattern, FC_FILE,
                       reinterpret_cast<const FcChar8*>((std::string("/") + font.family).c_str()));
    FcCharSet* charset = FcCharSetCreate();
    for (const char32_t c : font.characters) FcCharSetAddChar(charset, c);
    FcPatternAddCharSet(pattern, FC_CHARSET, charset);
    FcCharSetDestroy(charset);
    FcPatternAddBool(pattern, FC_COLOR, font.color ? FcTrue : FcFalse);
    FcFontSetAdd(system, pattern);
  }
  return config;
}

TEST(SortedFontsTest, TheColourLookupSkipsAColourFontThatAddsNoCharacters) {
  // Beta's heart is Alpha's already, so the trimmed sort drops Beta, and
  // an emoji heart comes from Gamma; Alpha has no colour glyphs.
  const auto config = MadeUpDatabase({
      {"Alpha", U"ab\u2764", false},
      {"Beta", U"\u2764", true},
      {"Gamma", U"\u2764\U0001F600", true},
      {"Delta", U"b", true},
  });
  const std::unique_ptr<SortedFonts> sorted =
      SortedFonts::Sort(config.get(), FontRequest{"Alpha,Beta,Gamma,Delta", 400, 0, 14.0});
  ASSERT_NE(sorted, nullptr);
  ASSERT_EQ(sorted->size(), 4u);
  auto family = [&](std::optional<std::size_t> index) -> std::string {
    if (!index) return "none";
    FcChar8* name = nullptr;
    FcPatternGetString(sorted->font(*index), FC_FAMILY, 0, &name);
    return reinterpret_cast<const char*>(name);
  };
  struct Case {
    char32_t c;
    const char* first;
    const char* first_color;
  };
  const Case cases[] = {
      {U'a', "Alpha", "none"},
      // Delta adds nothing either: its "b" is Alpha's.
      {U'b', "Alpha", "none"},
      {U'\u2764', "Alpha", "Gamma"},
      {U'\U0001F600', "Gamma", "Gamma"},
      {U'z', "none", "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(family(sorted->First(c.c)), c.first);
    EXPECT_EQ(family(sorted->FirstColor(c.c)), c.first_color);
  }
  // fontconfig's own trimmed sort agrees.
  FcResult result = FcResultNoMatch;
  const Owned<FcFontSet, FcFontSetDestroy> trimmed(
      FcFontSort(config.get(), sorted->request(), FcTrue, nullptr, &result));
  ASSERT_NE(trimmed, nullptr);
  for (const Case& c : cases) {
    EXPECT_EQ(FontAt(*sorted, sorted->FirstColor(c.c)), TrimmedFirst(*trimmed, c.c, true));
  }
}

TEST(SharedSortedFontsTest, EachRequestIsSortedOnceWhicheverThreadsAsk) {
  const FontRequest asked{"sans-serif", 700, FC_SLANT_ITALIC, 17.0};
  const FontRequest looked_up{"serif", 400, FC_SLANT_ROMAN, 11.0};
  AskForSortedFonts({asked, looked_up});
  std::vector<const SortedFonts*> seen(8, nullptr);
  std::vector<std::thread> threads;
  // Two threads make the asked sorts while six look them up; the lookups
  // get the sorts the others made, or make them and the others skip them.
  threads.emplace_back(SortAskedFonts);
  threads.emplace_back(SortAskedFonts);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i, &asked, &looked_up] {
      seen[i] = SharedSortedFonts(i % 2 == 0 ? asked : looked_up);
    });
  }
  for (std::thread& thread : threads) thread.join();
  ASSERT_NE(seen[0], nullptr);
  ASSERT_NE(seen[1], nullptr);
  EXPECT_NE(seen[0], seen[1]);
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 2]);
  EXPECT_EQ(SharedSortedFonts(asked), seen[0]);
  // A request that differs only in size is a sort of its own.
  const SortedFonts* larger = SharedSortedFonts({"sans-serif", 700, FC_SLANT_ITALIC, 40.0});
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(larger, seen[0]);
  // Asking again for sorts already made makes nothing new.
  AskForSortedFonts({asked});
  SortAskedFonts();
  EXPECT_EQ(SharedSortedFonts(asked), seen[0]);
}

}  // namespace
}  // namespace scrivette::rastrel
