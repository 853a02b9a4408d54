#include "rastrel/subset_draw.h"

#include <cairo-ft.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "rastrel/cairo_library.h"
#include "rastrel/font_database.h"
#include "rastrel/font_sets.h"
#include "rastrel/owned.h"
#include "rastrel/unicode.h"

namespace scrivette::rastrel::subset {

namespace {

using PatternPtr = Owned<FcPattern, FcPatternDestroy>;
using FontFacePtr = Owned<cairo_font_face_t, cairo_font_face_destroy>;
using ScaledFontPtr = Owned<cairo_scaled_font_t, cairo_scaled_font_destroy>;
using SurfacePtr = Owned<cairo_surface_t, cairo_surface_destroy>;
using FtLibraryPtr = Owned<FT_LibraryRec_, FT_Done_FreeType>;
using FtFacePtr = Owned<FT_FaceRec_, FT_Done_Face>;

// Emoji fill two cells: their images are scaled to the text size, and no
// wider than two cells of the stills' monospace grid (0.6 em each).
constexpr double kMaxColorGlyphEm = 1.2;

// A glyph image of a colour bitmap face (emoji in CBDT or sbix tables),
// premultiplied as cairo keeps it, with its place in strike pixels.
struct ColorGlyph {
  SurfacePtr image;
  double left = 0.0;     // from the pen to the image's left edge
  double top = 0.0;      // from the base line up to the image's top edge
  double advance = 0.0;  // of the pen
};

// One face of a font set, made ready for cairo on first use.
struct Face {
  FcPattern* font = nullptr;  // owned by the set
  FcCharSet* charset = nullptr;
  FontFacePtr cairo_face;
  // Colour bitmaps only (no outlines): cairo would draw nothing at sizes
  // between its strikes, so such glyphs are drawn from the strike images,
  // scaled to the text (see ColorBitmapScale).
  bool color_bitmap = false;
  // fontconfig says the face has colour glyphs (bitmaps or layers).
  bool color = false;
  std::string file;
  int index = 0;
  cairo_matrix_t shear{1, 0, 0, 1, 0, 0};  // a synthesised slant
  // Decoration metrics in em.
  double underline_position = -0.1;
  double underline_thickness = 0.05;
  double strike_position = 0.3;
  double strike_thickness = 0.05;
};

// The faces fontconfig sorts for one family list, weight and slant, in
// the order characters are looked up in them.
struct FontSet {
  std::string families;
  int weight = 0;
  int slant = 0;
  const SortedFonts* sorted = nullptr;  // null when nothing could be sorted
  std::unique_ptr<SortedFonts> owned;   // a sort of a database not shared
  std::vector<Face> faces;              // one for each of the sorted fonts
};

}  // namespace

// How a character no face has is drawn: a frame around its code in hex
// digits, two rows of small monospace digits, sized from the face of the
// text the way the general renderer's text layout sizes it.
struct HexBoxStyle {
  const FontSet* set = nullptr;  // of the text
  double size = 0.0;
  int rows = 2;
  double digit_width = 0.0, digit_height = 0.0;
  double pad = 0.0;
  double box_height = 0.0, box_descent = 0.0;
  const FontSet* mini_set = nullptr;
  std::size_t mini_face = 0;
  double mini_size = 0.0;
  unsigned long digit_glyphs[16] = {};

  int Columns(char32_t c) const { return (c > 0xffff ? 6 : 4) / rows; }
  double Width(char32_t c) const {
    const int columns = Columns(c);
    return columns * digit_width + (columns + 3) * pad;
  }
};

// A run of glyphs of one face, or of hex boxes (whose glyph index holds
// the character).
struct GlyphSegment {
  const FontSet* set = nullptr;
  std::size_t face = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
  const HexBoxStyle* hex_box = nullptr;
};

struct TextRun {
  std::vector<cairo_glyph_t> glyphs;  // relative to the text's x and y
  std::vector<GlyphSegment> segments;
  double width = 0.0;        // pen advance after the last cluster
  double horizontal_scale = 1.0;
  const FontSet* primary_set = nullptr;
  std::size_t primary_face = 0;
};

// Whether a character is shown as a colour emoji, as terminals do: a wide
// pictograph (emoji presentation by default, two cells in the grid), or any
// character asked for as emoji by a following VS16.
bool IsEmojiPresentation(char32_t c, char32_t next) {
  constexpr char32_t kEmojiVariationSelector = 0xFE0F;
  if (next == kEmojiVariationSelector) return true;
  if (!unicode::IsWide(c)) return false;
  // Wide symbols and pictographs, not ideographs, kana or hangul.
  return (c >= 0x2300 && c <= 0x2BFF) || (c >= 0x1F000 && c <= 0x1FAFF);
}

class TextLayout {
 public:
  TextLayout() {
    options_.reset(cairo_font_options_create());
    // Like the general renderer, which fills glyph outlines: grey
    // coverage, outlines as designed, advances unrounded.
    cairo_font_options_set_antialias(options_.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(options_.get(), CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options_.get(), CAIRO_HINT_METRICS_OFF);
  }

  bool LayOutNodes(const std::vector<Node>& nodes) {
    for (const Node& node : nodes) {
      if (node.kind == Node::Kind::kText) {
        if (!LayOutText(node)) return false;
      } else if (node.kind == Node::Kind::kGroup) {
        if (!LayOutNodes(node.children)) return false;
      }
    }
    return true;
  }

  bool LayOutServers(const Document& document) {
    for (const auto& server : document.servers) {
      if (!LayOutNodes(server->content)) return false;
    }
    return true;
  }

  void set_config(FcConfig* config) { config_ = config; }

  const TextRun* RunOf(const Node& node) const {
    const auto found = runs_.find(&node);
    return found == runs_.end() ? nullptr : &found->second;
  }

  const cairo_font_options_t* options() const { return options_.get(); }

  static void FontMatrix(const Face& face, double size, cairo_matrix_t* out) {
    cairo_matrix_init_scale(out, size, size);
    cairo_matrix_multiply(out, &face.shear, out);
  }

 private:
  FontSet* SetFor(const TextStyle& style) {
    for (const auto& set : sets_) {
      if (set->weight == style.weight && set->slant == style.slant &&
          set->families == style.families) {
        return set.get();
      }
    }
    auto set = std::make_unique<FontSet>();
    set->families = style.families;
    set->weight = style.weight;
    set->slant = style.slant;
    // The sort is for the first size of the style in the document, as the
    // set is.
    const FontRequest request{style.families, style.weight, style.slant, style.size};
    if (config_ == SharedFontDatabase()) {
      set->sorted = SharedSortedFonts(request);
    } else {
      set->owned = SortedFonts::Sort(config_, request);
      set->sorted = set->owned.get();
    }
    if (set->sorted != nullptr) {
      set->faces.resize(set->sorted->size());
      for (std::size_t i = 0; i < set->faces.size(); ++i) {
        Face& face = set->faces[i];
        face.font = set->sorted->font(i);
        face.charset = set->sorted->charset(i);
        face.color = set->sorted->color(i);
      }
    }
    sets_.push_back(std::move(set));
    return sets_.back().get();
  }

  // The cairo face for a sorted font, with the synthetic bold and slant
  // fontconfig asks for when the family lacks the real one.
  bool Prepare(FontSet* set, Face* face) {
    if (face->cairo_face != nullptr) return true;
    PatternPtr prepared(FcFontRenderPrepare(config_, set->sorted->request(), face->font));
    if (prepared == nullptr) return false;
    FcChar8* file = nullptr;
    if (FcPatternGetString(prepared.get(), FC_FILE, 0, &file) != FcResultMatch) return false;
    int index = 0;
    FcPatternGetInteger(prepared.get(), FC_INDEX, 0, &index);
    FcBool embolden = FcFalse;
    FcPatternGetBool(prepared.get(), FC_EMBOLDEN, 0, &embolden);
    FcMatrix* matrix = nullptr;
    if (FcPatternGetMatrix(prepared.get(), FC_MATRIX, 0, &matrix) == FcResultMatch) {
      // fontconfig's matrix has y pointing up; cairo's font space points down.
      cairo_matrix_init(&face->shear, matrix->xx, -matrix->yx, -matrix->xy, matrix->yy, 0, 0);
    }
    PatternPtr minimal(FcPatternCreate());
    FcPatternAddString(minimal.get(), FC_FILE, file);
    FcPatternAddInteger(minimal.get(), FC_INDEX, index);
    FcPatternAddBool(minimal.get(), FC_EMBOLDEN, embolden);
    FcPatternAddBool(minimal.get(), FC_HINTING, FcFalse);
    FcPatternAddBool(minimal.get(), FC_ANTIALIAS, FcTrue);
    face->cairo_face.reset(cairo_ft_font_face_create_for_pattern(minimal.get()));
    if (cairo_font_face_status(face->cairo_face.get()) != CAIRO_STATUS_SUCCESS) return false;

    face->file = reinterpret_cast<const char*>(file);
    face->index = index;
    ScaledFontPtr unit(ScaledFont(*face, 1.0));
    if (FT_Face ft = cairo_ft_scaled_font_lock_face(unit.get())) {
      face->color_bitmap = FT_HAS_COLOR(ft) && !FT_IS_SCALABLE(ft) && ft->num_fixed_sizes > 0;
      const double em = ft->units_per_EM > 0 ? ft->units_per_EM : 2048.0;
      if (ft->underline_thickness > 0) {
        face->underline_position = ft->underline_position / em;
        face->underline_thickness = ft->underline_thickness / em;
      }
      if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
          os2 != nullptr && os2->yStrikeoutSize > 0) {
        face->strike_position = os2->yStrikeoutPosition / em;
        face->strike_thickness = os2->yStrikeoutSize / em;
      } else {
        face->strike_thickness = face->underline_thickness;
        face->strike_position = ft->ascender / em / 2.0;
      }
      cairo_ft_scaled_font_unlock_face(unit.get());
    }
    return true;
  }

  cairo_scaled_font_t* ScaledFont(const Face& face, double size) const {
    cairo_matrix_t font_matrix, identity;
    FontMatrix(face, size, &font_matrix);
    cairo_matrix_init_identity(&identity);
    return cairo_scaled_font_create(face.cairo_face.get(), &font_matrix, &identity,
                                    options_.get());
  }

  // Scaled fonts by face and size, kept for the render: a screen asks for
  // the same few thousands of times.
  cairo_scaled_font_t* CachedScaledFont(const Face& face, double size) {
    for (const ScaledEntry& entry : scaled_fonts_) {
      if (entry.face == &face && entry.size == size) return entry.font.get();
    }
    scaled_fonts_.push_back(ScaledEntry{&face, size, ScaledFontPtr(ScaledFont(face, size))});
    return scaled_fonts_.back().font.get();
  }

  // The first face of the set that has the character; for a character
  // shown as emoji, the first colour face that has it, when there is one.
  std::optional<std::size_t> FaceFor(const FontSet& set, char32_t c,
                                     bool emoji_presentation = false) const {
    if (set.sorted == nullptr) return std::nullopt;
    if (emoji_presentation) {
      if (const std::optional<std::size_t> color = set.sorted->FirstColor(c)) return color;
    }
    return set.sorted->First(c);
  }

  // Appends the glyphs of `utf8` in one face; their x are relative to the
  // start of the piece, and `advances` receives one advance per glyph.
  bool Shape(FontSet* set, std::size_t face_index, double size, std::string_view utf8,
             std::vector<cairo_glyph_t>* glyphs, std::vector<double>* advances) {
    Face& face = set->faces[face_index];
    if (!Prepare(set, &face)) return false;
    if (face.color_bitmap) return ShapeColorBitmaps(face, size, utf8, glyphs, advances);
    cairo_scaled_font_t* scaled = CachedScaledFont(face, size);
    cairo_glyph_t* shaped = nullptr;
    int count = 0;
    if (cairo_scaled_font_text_to_glyphs(scaled, 0, 0, utf8.data(),
                                         static_cast<int>(utf8.size()), &shaped, &count,
                                         nullptr, nullptr, nullptr) != CAIRO_STATUS_SUCCESS) {
      return false;
    }
    for (int i = 0; i < count; ++i) {
      double advance;
      if (i + 1 < count) {
        advance = shaped[i + 1].x - shaped[i].x;
      } else {
        cairo_text_extents_t extents;
        cairo_scaled_font_glyph_extents(scaled, &shaped[i], 1, &extents);
        advance = extents.x_advance;
      }
      glyphs->push_back(shaped[i]);
      advances->push_back(advance);
    }
    cairo_glyph_free(shaped);
    return true;
  }

  // The strike images of a colour bitmap face, read with a FreeType face of
  // this render's own (cairo's copy of the face keeps its own size state).
  struct ColorBitmapFont {
    FT_Face face = nullptr;  // owned by color_faces_
    double ppem = 0.0;       // of the selected strike
    std::map<unsigned long, ColorGlyph> glyphs;
  };

  ColorBitmapFont* ColorFontFor(const Face& face) {
    if (const auto found = color_fonts_.find(&face); found != color_fonts_.end()) {
      return found->second.face != nullptr ? &found->second : nullptr;
    }
    ColorBitmapFont& font = color_fonts_[&face];
    if (ft_library_ == nullptr) {
      FT_Library library = nullptr;
      if (FT_Init_FreeType(&library) != 0) return nullptr;
      ft_library_.reset(library);
    }
    FT_Face ft = nullptr;
    if (FT_New_Face(ft_library_.get(), face.file.c_str(), face.index, &ft) != 0) return nullptr;
    color_faces_.emplace_back(ft);
    if (ft->num_fixed_sizes <= 0) return nullptr;
    // The largest strike: scaled down it stays sharp.
    int best = 0;
    for (int i = 1; i < ft->num_fixed_sizes; ++i) {
      if (ft->available_sizes[i].y_ppem > ft->available_sizes[best].y_ppem) best = i;
    }
    if (FT_Select_Size(ft, best) != 0) return nullptr;
    font.face = ft;
    font.ppem = ft->available_sizes[best].y_ppem / 64.0;
    if (font.ppem <= 0.0) font.ppem = ft->available_sizes[best].height;
    if (font.ppem <= 0.0) {
      font.face = nullptr;
      return nullptr;
    }
    return &font;
  }

  // The glyph's image in device-independent premultiplied ARGB; null when
  // the face has no image for it.
  const ColorGlyph* LoadColorGlyph(ColorBitmapFont* font, unsigned long index) {
    if (const auto found = font->glyphs.find(index); found != font->glyphs.end()) {
      return found->second.image != nullptr ? &found->second : nullptr;
    }
    ColorGlyph& glyph = font->glyphs[index];
    FT_Face ft = font->face;
    if (FT_Load_Glyph(ft, static_cast<FT_UInt>(index), FT_LOAD_COLOR) != 0) return nullptr;
    if (ft->glyph->format != FT_GLYPH_FORMAT_BITMAP &&
        FT_Render_Glyph(ft->glyph, FT_RENDER_MODE_NORMAL) != 0) {
      return nullptr;
    }
    const FT_Bitmap& bitmap = ft->glyph->bitmap;
    glyph.left = ft->glyph->bitmap_left;
    glyph.top = ft->glyph->bitmap_top;
    glyph.advance = ft->glyph->advance.x / 64.0;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_BGRA || bitmap.width == 0 || bitmap.rows == 0) {
      return nullptr;
    }
    SurfacePtr image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(bitmap.width),
                                                static_cast<int>(bitmap.rows)));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS) return nullptr;
    cairo_surface_flush(image.get());
    // FreeType's BGRA is premultiplied, byte order B, G, R, A: cairo's
    // ARGB32 on a little-endian machine, row by row.
    unsigned char* data = cairo_image_surface_get_data(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    for (unsigned int row = 0; row < bitmap.rows; ++row) {
      const unsigned char* from = bitmap.buffer + static_cast<std::ptrdiff_t>(row) * bitmap.pitch;
      unsigned char* to = data + static_cast<std::size_t>(row) * static_cast<std::size_t>(stride);
      for (unsigned int x = 0; x < bitmap.width; ++x) {
        const std::uint32_t argb = static_cast<std::uint32_t>(from[4 * x + 3]) << 24 |
                                   static_cast<std::uint32_t>(from[4 * x + 2]) << 16 |
                                   static_cast<std::uint32_t>(from[4 * x + 1]) << 8 |
                                   static_cast<std::uint32_t>(from[4 * x]);
        std::memcpy(to + 4 * x, &argb, 4);
      }
    }
    cairo_surface_mark_dirty(image.get());
    glyph.image = std::move(image);
    return &glyph;
  }

  bool ShapeColorBitmaps(const Face& face, double size, std::string_view utf8,
                         std::vector<cairo_glyph_t>* glyphs, std::vector<double>* advances) {
    ColorBitmapFont* font = ColorFontFor(face);
    if (font == nullptr) return false;
    const std::string text(utf8);
    for (const char* p = text.c_str(); *p != '\0'; p = unicode::NextChar(p)) {
      const char32_t c = unicode::CharAt(p);
      const FT_UInt index = FT_Get_Char_Index(font->face, c);
      if (index == 0) {
        // A selector or joiner the face maps to nothing takes no room.
        continue;
      }
      const ColorGlyph* glyph = LoadColorGlyph(font, index);
      const double advance = glyph != nullptr ? glyph->advance : font->ppem;
      glyphs->push_back(cairo_glyph_t{index, 0.0, 0.0});
      advances->push_back(advance * ColorBitmapScale(*font, advance, size));
    }
    return true;
  }

 public:
  // Strike pixels to user units: the text size over the strike's size, and
  // no wider than kMaxColorGlyphEm.
  static double ColorBitmapScale(const ColorBitmapFont& font, double advance, double size) {
    double scale = size / font.ppem;
    if (advance * scale > kMaxColorGlyphEm * size) scale = kMaxColorGlyphEm * size / advance;
    return scale;
  }

  // The loaded image of a glyph of a colour bitmap face; null when there is
  // none. Only glyphs laid out in this render are there.
  const ColorGlyph* ColorGlyphOf(const Face& face, unsigned long index, double* scale,
                                 double size) const {
    const auto font = color_fonts_.find(&face);
    if (font == color_fonts_.end() || font->second.face == nullptr) return nullptr;
    const auto glyph = font->second.glyphs.find(index);
    if (glyph == font->second.glyphs.end() || glyph->second.image == nullptr) return nullptr;
    *scale = ColorBitmapScale(font->second, glyph->second.advance, size);
    return &glyph->second;
  }

 private:
  const HexBoxStyle* HexBoxFor(FontSet* set, const TextStyle& style) {
    for (const auto& box : hex_boxes_) {
      if (box->set == set && box->size == style.size) return box.get();
    }
    auto box = std::make_unique<HexBoxStyle>();
    box->set = set;
    box->size = style.size;
    Face& face = set->faces[0];
    if (!Prepare(set, &face)) return nullptr;
    box->mini_size = style.size / 2.2;
    if (box->mini_size < 5.0) {
      box->rows = 1;
      box->mini_size = std::min(std::max(style.size - 1.0, 0.0), 5.0);
    }
    TextStyle mini = style;
    mini.families = "monospace";
    FontSet* mini_set = SetFor(mini);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    const std::optional<std::size_t> mini_face = FaceFor(*mini_set, '0');
    if (!mini_face) return nullptr;
    std::vector<cairo_glyph_t> glyphs;
    std::vector<double> advances;
    if (!Shape(mini_set, *mini_face, box->mini_size, std::string_view(kDigits, 16), &glyphs,
               &advances) ||
        glyphs.size() != 16) {
      return nullptr;
    }
    box->mini_set = mini_set;
    box->mini_face = *mini_face;
    ScaledFontPtr mini_font(ScaledFont(mini_set->faces[*mini_face], box->mini_size));
    for (std::size_t i = 0; i < 16; ++i) {
      box->digit_glyphs[i] = glyphs[i].index;
      cairo_glyph_t digit{glyphs[i].index, 0.0, 0.0};
      cairo_text_extents_t extents;
      cairo_scaled_font_glyph_extents(mini_font.get(), &digit, 1, &extents);
      box->digit_width = std::max(box->digit_width, extents.width);
      box->digit_height = std::max(box->digit_height, extents.height);
    }
    ScaledFontPtr text_font(ScaledFont(face, style.size));
    cairo_font_extents_t font_extents;
    cairo_scaled_font_extents(text_font.get(), &font_extents);
    double ascent = font_extents.ascent, descent = font_extents.descent;
    if (ascent + descent <= 0.0) {
      ascent = style.size;
      descent = 0.0;
    }
    box->pad = std::min((ascent + descent) / 43.0, box->mini_size / 8.0);
    box->box_height = 3 * box->pad + box->rows * (box->pad + box->digit_height);
    if (box->rows == 1 || box->box_height <= ascent) {
      box->box_descent = 2 * box->pad;
    } else if (box->box_height <= ascent + descent - 2 * box->pad) {
      box->box_descent = 2 * box->pad + box->box_height - ascent;
    } else {
      box->box_descent = descent * box->box_height / (ascent + descent);
    }
    hex_boxes_.push_back(std::move(box));
    return hex_boxes_.back().get();
  }

  bool LayOutText(const Node& node) {
    TextRun run;
    const TextStyle& style = node.text_style;
    FontSet* set = SetFor(style);
    // Composed forms, as a shaper would pick them when the face has them;
    // plain ASCII, most of a screen, is composed already.
    std::string normalized;
    const bool ascii = std::all_of(node.text.begin(), node.text.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (!ascii) {
      std::optional<std::string> composed = unicode::Compose(node.text);
      if (!composed) return false;
      normalized = std::move(*composed);
    }
    const std::string& text = ascii ? node.text : normalized;

    // Clusters: a base character with the marks that follow it.
    struct Piece {
      std::size_t face;
      std::size_t begin, end;  // bytes
      bool mark;
      bool missing;  // no face has the character
    };
    if (set->faces.empty()) return false;
    std::vector<Piece> pieces;
    std::size_t clusters = 0;
    for (const char* p = text.c_str(); *p != '\0'; p = unicode::NextChar(p)) {
      const char32_t c = unicode::CharAt(p);
      const std::size_t begin = static_cast<std::size_t>(p - text.c_str());
      const std::size_t end = static_cast<std::size_t>(unicode::NextChar(p) - text.c_str());
      const bool mark = unicode::IsMark(c) && !pieces.empty();
      std::optional<std::size_t> face;
      if (mark && set->faces[pieces.back().face].charset != nullptr &&
          FcCharSetHasChar(set->faces[pieces.back().face].charset, c)) {
        face = pieces.back().face;
      } else {
        face = FaceFor(*set, c, IsEmojiPresentation(c, unicode::CharAt(unicode::NextChar(p))));
      }
      if (!mark) ++clusters;
      if (!face) {
        // Invisible characters (joiners, zero-width spaces) take no room
        // when no face draws them.
        if (unicode::IsZeroWidth(c)) {
          if (!mark) --clusters;
          continue;
        }
        pieces.push_back(Piece{0, begin, end, mark, true});
        continue;
      }
      if (!mark && !pieces.empty() && !pieces.back().mark && !pieces.back().missing &&
          pieces.back().face == *face) {
        pieces.back().end = end;
      } else {
        pieces.push_back(Piece{*face, begin, end, mark, false});
      }
    }
    if (!pieces.empty()) {
      run.primary_set = set;
      run.primary_face = pieces.front().face;
    } else if (style.decoration != 0) {
      return true;  // nothing to underline
    }

    // Natural advances first, then the length adjustment.
    std::vector<cairo_glyph_t> glyphs;
    std::vector<double> advances;
    std::vector<bool> is_mark;
    for (const Piece& piece : pieces) {
      const std::size_t first = glyphs.size();
      const HexBoxStyle* hex_box = nullptr;
      if (piece.missing) {
        hex_box = HexBoxFor(set, style);
        if (hex_box == nullptr) return false;
        const char32_t c = unicode::CharAt(text.c_str() + piece.begin);
        glyphs.push_back(cairo_glyph_t{c, 0.0, 0.0});
        advances.push_back(hex_box->Width(c));
      } else if (!Shape(set, piece.face, style.size,
                        std::string_view(text).substr(piece.begin, piece.end - piece.begin),
                        &glyphs, &advances)) {
        return false;
      }
      run.segments.push_back(GlyphSegment{set, piece.face, first, glyphs.size(), hex_box});
      is_mark.resize(glyphs.size(), piece.mark);
    }
    double natural = 0.0;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      if (!is_mark[i]) natural += advances[i];
    }
    double spacing = 0.0;
    if (node.text_length && natural > 0.0) {
      if (node.spacing_and_glyphs) {
        run.horizontal_scale = *node.text_length / natural;
      } else if (clusters > 1) {
        spacing = (*node.text_length - natural) / static_cast<double>(clusters - 1);
      }
    }
    double pen = 0.0;
    double base_x = 0.0, base_advance = 0.0;
    std::size_t seen = 0;
    for (std::size_t i = 0; i < glyphs.size(); ++i) {
      if (is_mark[i]) {
        // A mark sits on its base: a zero-advance mark is drawn from the
        // end of the base, a spacing one centred over it.
        glyphs[i].x = advances[i] > 0.0 ? base_x + (base_advance - advances[i]) / 2.0
                                        : base_x + base_advance;
      } else {
        glyphs[i].x = pen;
        base_x = pen;
        base_advance = advances[i];
        pen += advances[i];
        if (++seen < clusters) pen += spacing;
      }
      glyphs[i].y = 0.0;
    }
    run.width = pen;
    run.glyphs = std::move(glyphs);
    runs_.emplace(&node, std::move(run));
    return true;
  }

  FcConfig* config_ = nullptr;
  // Declared before the faces that use it, so that it is released last.
  FtLibraryPtr ft_library_;
  std::vector<FtFacePtr> color_faces_;
  std::unordered_map<const Face*, ColorBitmapFont> color_fonts_;
  Owned<cairo_font_options_t, cairo_font_options_destroy> options_;
  std::vector<std::unique_ptr<FontSet>> sets_;
  std::unordered_map<const Node*, TextRun> runs_;
  std::vector<std::unique_ptr<HexBoxStyle>> hex_boxes_;
  struct ScaledEntry {
    const Face* face;
    double size;
    ScaledFontPtr font;
  };
  std::vector<ScaledEntry> scaled_fonts_;
};

LaidOutText::LaidOutText() : layout_(std::make_unique<TextLayout>()) {}
LaidOutText::~LaidOutText() = default;

bool LaidOutText::LayOut(const Document& document, FcConfig* fonts) {
  if (fonts == nullptr) return false;
  // The layout opens the FreeType face of every font the render uses,
  // through cairo, which opens them outside its own locks on the one
  // FreeType library of the process; FreeType needs face creation
  // serialised, and two renders laying out at once now and then got a
  // face that failed to load (their text then went to the general
  // renderer). Renders lay out one at a time; they still draw and encode
  // in parallel.
  static std::mutex opening_faces;
  const std::lock_guard lock(opening_faces);
  layout_->set_config(fonts);
  return layout_->LayOutNodes(document.children) && layout_->LayOutServers(document);
}

namespace {

// The sorts a layout of `nodes` asks for, in the order it asks: one for
// each family list, weight and slant, at the first size it comes in.
void CollectFontRequests(const std::vector<Node>& nodes, std::vector<FontRequest>* requests) {
  for (const Node& node : nodes) {
    if (node.kind == Node::Kind::kGroup) {
      CollectFontRequests(node.children, requests);
    } else if (node.kind == Node::Kind::kText) {
      const TextStyle& style = node.text_style;
      const bool known = std::any_of(requests->begin(), requests->end(), [&](const FontRequest& r) {
        return r.weight == style.weight && r.slant == style.slant && r.families == style.families;
      });
      if (!known) requests->push_back({style.families, style.weight, style.slant, style.size});
    }
  }
}

}  // namespace

void AskForFonts(const Document& document) {
  std::vector<FontRequest> requests;
  CollectFontRequests(document.children, &requests);
  for (const auto& server : document.servers) CollectFontRequests(server->content, &requests);
  AskForSortedFonts(requests);
}

namespace {

using CairoPatternPtr = Owned<cairo_pattern_t, cairo_pattern_destroy>;

// Pattern tiles drawn so far in this render, so that many shapes filled
// with one pattern (mask overlays) draw its tile once.
struct TileCache {
  struct Tile {
    const PaintServer* server;
    int width, height;
    SurfacePtr surface;
  };
  std::vector<Tile> tiles;
};

class Painter {
 public:
  Painter(cairo_t* cr, const TextLayout& text, TileCache* tiles)
      : cr_(cr), text_(text), tiles_(tiles) {}

  void DrawNodes(const std::vector<Node>& nodes) {
    // Opaque rectangles that hide whole shapes drawn before them (a
    // screen's background over the desktop gradient); rare, so the list is
    // short and the check cheap.
    std::vector<std::pair<std::size_t, PixelBox>> covers;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (const std::optional<PixelBox> box = CoveredPixels(nodes[i])) covers.emplace_back(i, *box);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (!covers.empty() && IsHidden(nodes[i], i, covers)) continue;
      DrawNode(nodes[i]);
    }
  }

 private:
  // Whole device pixels, [x0, x1) x [y0, y1).
  struct PixelBox {
    double x0, y0, x1, y1;
    bool Contains(const PixelBox& other) const {
      return other.x0 >= x0 && other.y0 >= y0 && other.x1 <= x1 && other.y1 <= y1;
    }
  };

  // The device bounds of user-space points under the current transform.
  PixelBox DeviceBounds(double x0, double y0, double x1, double y1) const {
    cairo_matrix_t ctm;
    cairo_get_matrix(cr_, &ctm);
    PixelBox box{INFINITY, INFINITY, -INFINITY, -INFINITY};
    for (const auto& [x, y] : {std::pair{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}}) {
      double dx = x, dy = y;
      cairo_matrix_transform_point(&ctm, &dx, &dy);
      box.x0 = std::min(box.x0, dx);
      box.y0 = std::min(box.y0, dy);
      box.x1 = std::max(box.x1, dx);
      box.y1 = std::max(box.y1, dy);
    }
    return box;
  }

  static bool IsAxisRectangle(const PathData& path, double* x0, double* y0, double* x1,
                              double* y1) {
    static constexpr PathOp kRect[] = {PathOp::kMove, PathOp::kLine, PathOp::kLine,
                                       PathOp::kLine, PathOp::kClose};
    if (!std::equal(path.ops.begin(), path.ops.end(), std::begin(kRect), std::end(kRect))) {
      return false;
    }
    const std::vector<double>& p = path.points;
    if (p[1] != p[3] || p[2] != p[4] || p[5] != p[7] || p[6] != p[0]) return false;
    *x0 = std::min(p[0], p[2]);
    *x1 = std::max(p[0], p[2]);
    *y0 = std::min(p[1], p[5]);
    *y1 = std::max(p[1], p[5]);
    return true;
  }

  // The device pixels an opaque, untransformed, stroke-less rectangle
  // paints completely; edges off the raster count as reaching infinity.
  std::optional<PixelBox> CoveredPixels(const Node& node) const {
    if (node.kind != Node::Kind::kShape || node.has_transform || node.opacity < 1.0) {
      return std::nullopt;
    }
    const ShapeStyle& style = node.shape;
    if (style.fill.kind != Paint::Kind::kColor || style.fill.color.a * style.fill_opacity < 1.0 ||
        style.stroke.kind != Paint::Kind::kNone) {
      return std::nullopt;
    }
    double x0, y0, x1, y1;
    if (!IsAxisRectangle(node.path, &x0, &y0, &x1, &y1)) return std::nullopt;
    cairo_matrix_t ctm;
    cairo_get_matrix(cr_, &ctm);
    if (ctm.xy != 0.0 || ctm.yx != 0.0) return std::nullopt;
    PixelBox box = DeviceBounds(x0, y0, x1, y1);
    cairo_surface_t* target = cairo_get_target(cr_);
    const double width = cairo_image_surface_get_width(target);
    const double height = cairo_image_surface_get_height(target);
    // A partly covered edge pixel would let what is below show through.
    box.x0 = box.x0 <= 0.0 ? -INFINITY : std::ceil(box.x0);
    box.y0 = box.y0 <= 0.0 ? -INFINITY : std::ceil(box.y0);
    box.x1 = box.x1 >= width ? INFINITY : std::floor(box.x1);
    box.y1 = box.y1 >= height ? INFINITY : std::floor(box.y1);
    return box;
  }

  // Whether a later opaque rectangle of the same list paints over every
  // pixel the shape could touch.
  bool IsHidden(const Node& node, std::size_t index,
                const std::vector<std::pair<std::size_t, PixelBox>>& covers) const {
    if (node.kind != Node::Kind::kShape || node.has_transform || node.path.empty()) return false;
    double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
    for (std::size_t i = 0; i + 1 < node.path.points.size(); i += 2) {
      x0 = std::min(x0, node.path.points[i]);
      x1 = std::max(x1, node.path.points[i]);
      y0 = std::min(y0, node.path.points[i + 1]);
      y1 = std::max(y1, node.path.points[i + 1]);
    }
    PixelBox box;
    if (node.shape.stroke.kind != Paint::Kind::kNone) {
      // Generous: miters reach further than half the width.
      const double reach = node.shape.stroke_width * std::max(node.shape.miter_limit, 1.0);
      if (node.shape.non_scaling_stroke) {
        box = DeviceBounds(x0, y0, x1, y1);
        box = PixelBox{box.x0 - reach, box.y0 - reach, box.x1 + reach, box.y1 + reach};
      } else {
        box = DeviceBounds(x0 - reach, y0 - reach, x1 + reach, y1 + reach);
      }
    } else {
      box = DeviceBounds(x0, y0, x1, y1);
    }
    box = PixelBox{std::floor(box.x0) - 1, std::floor(box.y0) - 1, std::ceil(box.x1) + 1,
                   std::ceil(box.y1) + 1};
    for (const auto& [cover_index, cover] : covers) {
      if (cover_index > index && cover.Contains(box)) return true;
    }
    return false;
  }

  void DrawNode(const Node& node) {
    if (node.opacity <= 0.0) return;
    const bool group = node.opacity < 1.0;
    const bool clip = !node.clip.empty();
    const bool save = group || node.has_transform || clip;
    if (save) cairo_save(cr_);
    if (node.has_transform) cairo_transform(cr_, &node.transform);
    if (clip) {
      AppendPath(node.clip);
      cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_WINDING);
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
      cairo_clip(cr_);
    }
    if (group) cairo_push_group(cr_);
    switch (node.kind) {
      case Node::Kind::kGroup: DrawNodes(node.children); break;
      case Node::Kind::kShape: DrawShape(node); break;
      case Node::Kind::kText: DrawText(node); break;
    }
    if (group) {
      cairo_pop_group_to_source(cr_);
      cairo_paint_with_alpha(cr_, node.opacity);
    }
    if (save) cairo_restore(cr_);
  }

  void AppendPath(const PathData& path) {
    cairo_new_path(cr_);
    const double* p = path.points.data();
    for (const PathOp op : path.ops) {
      switch (op) {
        case PathOp::kMove: cairo_move_to(cr_, p[0], p[1]); p += 2; break;
        case PathOp::kLine: cairo_line_to(cr_, p[0], p[1]); p += 2; break;
        case PathOp::kCurve: cairo_curve_to(cr_, p[0], p[1], p[2], p[3], p[4], p[5]); p += 6; break;
        case PathOp::kClose: cairo_close_path(cr_); break;
      }
    }
  }

  // Sets the paint as source; false when it paints nothing. A pattern
  // tile cannot carry the opacity, which is then left in *alpha for the
  // caller to apply.
  bool SetSource(const Paint& paint, double opacity, double* alpha) {
    *alpha = 1.0;
    switch (paint.kind) {
      case Paint::Kind::kNone: return false;
      case Paint::Kind::kColor:
        cairo_set_source_rgba(cr_, paint.color.r, paint.color.g, paint.color.b,
                              paint.color.a * opacity);
        return true;
      case Paint::Kind::kServer: break;
    }
    const PaintServer& server = *paint.server;
    if (server.kind == PaintServer::Kind::kLinearGradient) {
      if (server.stops.empty()) return false;
      if (server.stops.size() == 1) {
        const Rgba& c = server.stops.front().color;
        cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a * opacity);
        return true;
      }
      CairoPatternPtr gradient(
          cairo_pattern_create_linear(server.x1, server.y1, server.x2, server.y2));
      for (const GradientStop& stop : server.stops) {
        cairo_pattern_add_color_stop_rgba(gradient.get(), stop.offset, stop.color.r,
                                          stop.color.g, stop.color.b, stop.color.a * opacity);
      }
      cairo_pattern_set_extend(gradient.get(), CAIRO_EXTEND_PAD);
      if (server.bounding_box_units) {
        double x1, y1, x2, y2;
        cairo_path_extents(cr_, &x1, &y1, &x2, &y2);
        if (x2 - x1 <= 0.0 || y2 - y1 <= 0.0) return false;
        cairo_matrix_t box;
        cairo_matrix_init(&box, x2 - x1, 0, 0, y2 - y1, x1, y1);
        cairo_matrix_invert(&box);
        cairo_pattern_set_matrix(gradient.get(), &box);
      }
      cairo_set_source(cr_, gradient.get());
      return true;
    }
    // A tile drawn at the raster's resolution, repeated.
    cairo_matrix_t ctm;
    cairo_get_matrix(cr_, &ctm);
    const double scale_x = std::hypot(ctm.xx, ctm.yx);
    const double scale_y = std::hypot(ctm.xy, ctm.yy);
    const int tile_width = static_cast<int>(std::ceil(server.width * scale_x));
    const int tile_height = static_cast<int>(std::ceil(server.height * scale_y));
    if (tile_width <= 0 || tile_height <= 0 || tile_width > 4096 || tile_height > 4096) {
      return false;
    }
    cairo_surface_t* tile = nullptr;
    for (const TileCache::Tile& cached : tiles_->tiles) {
      if (cached.server == &server && cached.width == tile_width &&
          cached.height == tile_height) {
        tile = cached.surface.get();
      }
    }
    if (tile == nullptr) {
      tile = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, tile_width, tile_height);
      tiles_->tiles.push_back(TileCache::Tile{&server, tile_width, tile_height,
                                              SurfacePtr(tile)});
      cairo_t* tile_cr = cairo_create(tile);
      cairo_scale(tile_cr, tile_width / server.width, tile_height / server.height);
      Painter(tile_cr, text_, tiles_).DrawNodes(server.content);
      cairo_destroy(tile_cr);
      cairo_surface_flush(tile);
    }
    CairoPatternPtr pattern(cairo_pattern_create_for_surface(tile));
    cairo_matrix_t matrix;
    cairo_matrix_init_scale(&matrix, tile_width / server.width, tile_height / server.height);
    cairo_matrix_translate(&matrix, -server.x, -server.y);
    cairo_pattern_set_matrix(pattern.get(), &matrix);
    cairo_pattern_set_extend(pattern.get(), CAIRO_EXTEND_REPEAT);
    cairo_set_source(cr_, pattern.get());
    *alpha = opacity;
    return true;
  }

  void FillPreserve(double alpha) {
    if (alpha >= 1.0) {
      cairo_fill_preserve(cr_);
      return;
    }
    cairo_save(cr_);
    cairo_clip_preserve(cr_);
    cairo_paint_with_alpha(cr_, alpha);
    cairo_restore(cr_);
  }

  void DrawShape(const Node& node) {
    const ShapeStyle& style = node.shape;
    AppendPath(node.path);
    cairo_set_antialias(cr_, style.crisp_edges ? CAIRO_ANTIALIAS_NONE : CAIRO_ANTIALIAS_DEFAULT);
    double alpha = 1.0;
    if (SetSource(style.fill, style.fill_opacity, &alpha)) {
      cairo_set_fill_rule(cr_, style.fill_rule);
      FillPreserve(alpha);
    }
    if (style.stroke_width > 0.0 && SetSource(style.stroke, style.stroke_opacity, &alpha)) {
      cairo_save(cr_);
      // The width is measured on the raster, whatever the transforms.
      if (style.non_scaling_stroke) cairo_identity_matrix(cr_);
      cairo_set_line_width(cr_, style.stroke_width);
      cairo_set_line_join(cr_, style.line_join);
      cairo_set_line_cap(cr_, style.line_cap);
      cairo_set_miter_limit(cr_, style.miter_limit);
      if (alpha >= 1.0) {
        cairo_stroke_preserve(cr_);
      } else {
        cairo_push_group(cr_);
        cairo_stroke_preserve(cr_);
        cairo_pop_group_to_source(cr_);
        cairo_paint_with_alpha(cr_, alpha);
      }
      cairo_restore(cr_);
    }
    cairo_new_path(cr_);
  }

  // The frame and the hex digits of a character no face has; `glyph`
  // holds the character and its place on the base line.
  void DrawHexBox(const HexBoxStyle& box, const cairo_glyph_t& glyph) {
    const auto c = static_cast<char32_t>(glyph.index);
    const int columns = box.Columns(c);
    const double width = box.Width(c);
    const double line = box.pad;
    const double x = glyph.x + 0.5 * box.pad;
    const double y = glyph.y + box.box_descent - box.box_height + 0.5 * box.pad;
    const double w = width - box.pad, h = box.box_height - box.pad;
    cairo_new_path(cr_);
    cairo_rectangle(cr_, x - line / 2, y - line / 2, w + line, h + line);
    cairo_rectangle(cr_, x + line / 2, y + line / 2, w - line, h - line);
    cairo_set_fill_rule(cr_, CAIRO_FILL_RULE_EVEN_ODD);
    cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
    cairo_fill(cr_);
    char digits[8];
    std::snprintf(digits, sizeof(digits), c > 0xffff ? "%06X" : "%04X", c);
    const Face& mini = box.mini_set->faces[box.mini_face];
    cairo_matrix_t font_matrix;
    TextLayout::FontMatrix(mini, box.mini_size, &font_matrix);
    cairo_set_font_face(cr_, mini.cairo_face.get());
    cairo_set_font_matrix(cr_, &font_matrix);
    const double x0 = glyph.x + box.pad * 2;
    const double y0 = glyph.y + box.box_descent - box.pad * 2;
    cairo_glyph_t placed[6];
    int count = 0;
    for (int row = 0; row < box.rows; ++row) {
      const double row_y = y0 - (box.rows - 1 - row) * (box.digit_height + box.pad);
      for (int column = 0; column < columns; ++column) {
        const char digit = digits[row * columns + column];
        const int value = digit <= '9' ? digit - '0' : digit - 'A' + 10;
        placed[count++] = cairo_glyph_t{box.digit_glyphs[value],
                                        x0 + column * (box.digit_width + box.pad), row_y};
      }
    }
    cairo_show_glyphs(cr_, placed, count);
  }

  // A colour glyph keeps its own colours; only the text's opacity applies.
  void DrawColorGlyph(const Face& face, const cairo_glyph_t& glyph, double size, double alpha) {
    double scale = 1.0;
    const ColorGlyph* image = text_.ColorGlyphOf(face, glyph.index, &scale, size);
    if (image == nullptr) return;
    cairo_save(cr_);
    cairo_translate(cr_, glyph.x + image->left * scale, glyph.y - image->top * scale);
    cairo_scale(cr_, scale, scale);
    cairo_set_source_surface(cr_, image->image.get(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr_), CAIRO_FILTER_GOOD);
    cairo_paint_with_alpha(cr_, alpha);
    cairo_restore(cr_);
  }

  void DrawText(const Node& node) {
    const TextRun* run = text_.RunOf(node);
    if (run == nullptr || node.shape.fill.kind != Paint::Kind::kColor) return;
    const TextStyle& style = node.text_style;
    const Rgba& fill = node.shape.fill.color;
    const double alpha = fill.a * node.shape.fill_opacity;
    if (alpha <= 0.0) return;
    cairo_save(cr_);
    cairo_translate(cr_, node.x, node.y);
    if (run->horizontal_scale != 1.0) cairo_scale(cr_, run->horizontal_scale, 1.0);
    cairo_set_source_rgba(cr_, fill.r, fill.g, fill.b, alpha);
    cairo_set_font_options(cr_, text_.options());
    for (const GlyphSegment& segment : run->segments) {
      if (segment.hex_box != nullptr) {
        for (std::size_t i = segment.begin; i < segment.end; ++i) DrawHexBox(*segment.hex_box, run->glyphs[i]);
        continue;
      }
      const Face& face = segment.set->faces[segment.face];
      if (face.color_bitmap) {
        for (std::size_t i = segment.begin; i < segment.end; ++i) {
          DrawColorGlyph(face, run->glyphs[i], style.size, alpha);
        }
        continue;
      }
      cairo_matrix_t font_matrix;
      TextLayout::FontMatrix(face, style.size, &font_matrix);
      cairo_set_font_face(cr_, face.cairo_face.get());
      cairo_set_font_matrix(cr_, &font_matrix);
      cairo_show_glyphs(cr_, run->glyphs.data() + segment.begin,
                        static_cast<int>(segment.end - segment.begin));
    }
    if (style.decoration != 0 && run->primary_set != nullptr && run->width > 0.0) {
      const Face& face = run->primary_set->faces[run->primary_face];
      const Rgba color = style.decoration_color.value_or(fill);
      cairo_set_source_rgba(cr_, color.r, color.g, color.b,
                            color.a * node.shape.fill_opacity);
      cairo_new_path(cr_);
      if (style.decoration & static_cast<unsigned>(TextDecoration::kUnderline)) {
        cairo_rectangle(cr_, 0, -face.underline_position * style.size, run->width,
                        face.underline_thickness * style.size);
      }
      if (style.decoration & static_cast<unsigned>(TextDecoration::kLineThrough)) {
        cairo_rectangle(cr_, 0, -face.strike_position * style.size, run->width,
                        face.strike_thickness * style.size);
      }
      cairo_set_antialias(cr_, CAIRO_ANTIALIAS_DEFAULT);
      cairo_fill(cr_);
    }
    cairo_restore(cr_);
  }

  cairo_t* cr_;
  const TextLayout& text_;
  TileCache* tiles_;
};

}  // namespace

void WarmGlyphDrawing() {
  if (!EnsureCairo()) return;
  static std::once_flag once;
  std::call_once(once, [] {
    using FacePtr = Owned<cairo_font_face_t, cairo_font_face_destroy>;
    using SurfacePtr = Owned<cairo_surface_t, cairo_surface_destroy>;
    using ContextPtr = Owned<cairo_t, cairo_destroy>;
    const FacePtr face(cairo_user_font_face_create());
    cairo_user_font_face_set_render_glyph_func(
        face.get(), [](cairo_scaled_font_t*, unsigned long, cairo_t* cr,
                       cairo_text_extents_t* extents) -> cairo_status_t {
          cairo_rectangle(cr, 0.1, -0.7, 0.4, 0.7);
          cairo_fill(cr);
          extents->x_advance = 0.6;
          return CAIRO_STATUS_SUCCESS;
        });
    const SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16));
    const ContextPtr cr(cairo_create(surface.get()));
    cairo_set_font_face(cr.get(), face.get());
    cairo_set_font_size(cr.get(), 14);
    const Owned<cairo_font_options_t, cairo_font_options_destroy> options(
        cairo_font_options_create());
    cairo_font_options_set_antialias(options.get(), CAIRO_ANTIALIAS_GRAY);
    cairo_set_font_options(cr.get(), options.get());
    const cairo_glyph_t glyph{1, 2.0, 12.0};
    cairo_show_glyphs(cr.get(), &glyph, 1);
  });
}

void DrawDocument(cairo_t* cr, const Document& document, const LaidOutText& text) {
  cairo_save(cr);
  cairo_transform(cr, &document.view_transform);
  TileCache tiles;
  Painter(cr, text.layout(), &tiles).DrawNodes(document.children);
  cairo_restore(cr);
}

}  // namespace scrivette::rastrel::subset
