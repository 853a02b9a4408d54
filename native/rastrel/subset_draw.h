// Draws a document of the SVG subset with cairo. Text is laid out first,
// with faces from the shared font database, so that a document holding a
// character no face has can still go to the general renderer before any
// pixel is drawn.
#ifndef SCRIVETTE_NATIVE_RASTREL_SUBSET_DRAW_H_
#define SCRIVETTE_NATIVE_RASTREL_SUBSET_DRAW_H_

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <memory>

#include "rastrel/subset_tree.h"

namespace scrivette::rastrel::subset {

class TextLayout;

// The glyphs of every text of one document. Lives for one render: faces
// are opened per render, so renders share nothing but the font database,
// its sorts (font_sets.h) and cairo's own caches.
class LaidOutText {
 public:
  LaidOutText();
  ~LaidOutText();
  LaidOutText(const LaidOutText&) = delete;
  LaidOutText& operator=(const LaidOutText&) = delete;

  // False when some character has no face in the database: the general
  // renderer draws such texts in its own way.
  bool LayOut(const Document& document, FcConfig* fonts);

  const TextLayout& layout() const { return *layout_; }

 private:
  std::unique_ptr<TextLayout> layout_;
};

// Asks for the font sorts that laying out `document` in the shared font
// database will look up, so that the font warm-up can make them ahead.
void AskForFonts(const Document& document);

// Draws into `cr`, whose transform maps the document size to the raster.
void DrawDocument(cairo_t* cr, const Document& document, const LaidOutText& text);

// Draws one glyph of a font of its own, which needs no font database, on a
// scratch surface, once per process: cairo sets up its glyph cache and
// glyph compositing on the first glyph it draws, which then need not
// happen on the way from the laid-out text to the finished raster.
void WarmGlyphDrawing();

}  // namespace scrivette::rastrel::subset

#endif  // SCRIVETTE_NATIVE_RASTREL_SUBSET_DRAW_H_
