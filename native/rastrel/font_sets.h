// The fonts fontconfig sorts for a text style, best first, and which of
// them has a character.
//
// Sorting the whole database for a family list is most of the time of a
// screen's text layout. The shared database never changes, so each sort of
// it is made once and kept for the process, and a render asks for the
// sorts its document needs as soon as it has read it: the font warm-up,
// done with the database, makes them while the render readies its raster.
#ifndef SCRIVETTE_NATIVE_RASTREL_FONT_SETS_H_
#define SCRIVETTE_NATIVE_RASTREL_FONT_SETS_H_

#include <fontconfig/fontconfig.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rastrel/owned.h"

namespace scrivette::rastrel {

struct FontRequest {
  std::string families;  // CSS list, unquoted, joined with ','
  int weight = 400;      // CSS weight
  int slant = 0;         // fontconfig slant
  double size = 0.0;     // pixels
  bool operator==(const FontRequest&) const = default;
};

// One sort: every font that has a character set, in fontconfig's order of
// preference for the request. fontconfig can also trim the sort to the
// fonts that add characters to those before them; that costs as much as
// the sort, and the lookups below give the fonts of the trimmed sort
// without it. Safe to use from several threads at once.
class SortedFonts {
 public:
  // Null when fontconfig has nothing to sort or memory runs out.
  static std::unique_ptr<SortedFonts> Sort(FcConfig* config, const FontRequest& request);

  // The request as fontconfig completed it, for preparing a font to draw.
  FcPattern* request() const { return request_.get(); }
  std::size_t size() const { return entries_.size(); }
  FcPattern* font(std::size_t i) const { return entries_[i].font; }
  FcCharSet* charset(std::size_t i) const { return entries_[i].charset; }
  // fontconfig says the font has colour glyphs (bitmaps or layers).
  bool color(std::size_t i) const { return entries_[i].color; }

  // The first font of the trimmed sort that has `c`: the first font of all
  // that has it, since a font that adds `c` is never trimmed.
  std::optional<std::size_t> First(char32_t c) const;
  // The first colour font of the trimmed sort that has `c`.
  std::optional<std::size_t> FirstColor(char32_t c) const;

 private:
  struct Entry {
    FcPattern* font = nullptr;  // owned by fonts_
    FcCharSet* charset = nullptr;
    bool color = false;
  };
  SortedFonts() = default;
  // Whether the trimmed sort keeps font `i`; works out the fonts before it
  // as far as no earlier call has.
  bool Kept(std::size_t i) const;

  Owned<FcPattern, FcPatternDestroy> request_;
  Owned<FcFontSet, FcFontSetDestroy> fonts_;
  std::vector<Entry> entries_;
  mutable std::mutex trim_mutex_;
  // The characters of the fonts before kept_.size().
  mutable Owned<FcCharSet, FcCharSetDestroy> covered_;
  mutable std::vector<bool> kept_;
};

// The sort of `request` in the shared font database, made by the first
// caller and kept for the process; a caller that comes while another
// thread makes it waits for it. Null as SortedFonts::Sort is.
const SortedFonts* SharedSortedFonts(const FontRequest& request);

// Asks for sorts of the shared database ahead of their use; the next
// SortAskedFonts makes them.
void AskForSortedFonts(const std::vector<FontRequest>& requests);

// Asks for the sorts of the text of scrivette's stills as it writes them
// unless told otherwise: its list of monospace families at 14 pixels,
// regular and bold. The font warm-up makes them once the database is
// built, so that a first render finds them made even when it comes after
// the database (a render of other text only asks for its own).
void AskForStillFonts();

// Makes the asked-for sorts that no thread has made or is making, the last
// asked first: a render looks them up in the order asked, so that it and
// the thread that calls this sort different ones at once.
void SortAskedFonts();

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_FONT_SETS_H_
