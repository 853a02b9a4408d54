#include "rastrel/render.h"

#include <cairo.h>
#include <dlfcn.h>
#include <glib.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <type_traits>

#include "rastrel/cairo_library.h"
#include "rastrel/font_database.h"
#include "rastrel/mapped_block.h"
#include "rastrel/owned.h"
#include "rastrel/png_encoder.h"
#include "rastrel/subset_draw.h"
#include "rastrel/subset_tree.h"
#include "rastrel/unicode.h"

namespace scrivette::rastrel {
namespace {


// The general renderer is librsvg, loaded when the first document that
// needs it comes: with the stack below it (pango, harfbuzz, gdk-pixbuf,
// gio, ICU) loading it costs more than drawing a whole screen, and the
// stills scrivette writes never need it.
struct GeneralRenderer {
  decltype(&rsvg_handle_new_from_data) new_from_data = nullptr;
  decltype(&rsvg_handle_set_dpi) set_dpi = nullptr;
  decltype(&rsvg_handle_get_intrinsic_dimensions) get_intrinsic_dimensions = nullptr;
  decltype(&rsvg_handle_render_document) render_document = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

// Null when the library or one of its functions cannot be found; such a
// machine draws only what the subset reader takes.
const GeneralRenderer* LoadGeneralRenderer() {
  static const GeneralRenderer* const loaded = []() -> const GeneralRenderer* {
    // Kept for the life of the process, like the font database.
    void* library = dlopen(SCRIVETTE_RSVG_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static GeneralRenderer renderer;
    auto bind = [library](auto* slot, const char* name) {
      *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(library, name));
      return *slot != nullptr;
    };
    // dlsym on the library's handle also finds what its dependencies
    // (gobject here) define.
    if (!bind(&renderer.new_from_data, "rsvg_handle_new_from_data") ||
        !bind(&renderer.set_dpi, "rsvg_handle_set_dpi") ||
        !bind(&renderer.get_intrinsic_dimensions, "rsvg_handle_get_intrinsic_dimensions") ||
        !bind(&renderer.render_document, "rsvg_handle_render_document") ||
        !bind(&renderer.object_unref, "g_object_unref") ||
        !bind(&renderer.error_free, "g_error_free")) {
      return nullptr;
    }
    return &renderer;
  }();
  return loaded;
}

class HandlePtr {
 public:
  HandlePtr(const GeneralRenderer& renderer, RsvgHandle* handle)
      : renderer_(renderer), handle_(handle) {}
  ~HandlePtr() {
    if (handle_ != nullptr) renderer_.object_unref(handle_);
  }
  HandlePtr(const HandlePtr&) = delete;
  HandlePtr& operator=(const HandlePtr&) = delete;
  RsvgHandle* get() const { return handle_; }
  bool operator==(std::nullptr_t) const { return handle_ == nullptr; }

 private:
  const GeneralRenderer& renderer_;
  RsvgHandle* handle_;
};
using SurfacePtr = Owned<cairo_surface_t, cairo_surface_destroy>;
using ContextPtr = Owned<cairo_t, cairo_destroy>;

std::optional<RootLength> ToRootLength(gboolean present, const RsvgLength& length) {
  if (!present) return std::nullopt;
  LengthUnit unit = LengthUnit::kPx;
  switch (length.unit) {
    case RSVG_UNIT_PERCENT: unit = LengthUnit::kPercent; break;
    case RSVG_UNIT_PX: unit = LengthUnit::kPx; break;
    case RSVG_UNIT_EM: unit = LengthUnit::kEm; break;
    case RSVG_UNIT_EX: unit = LengthUnit::kEx; break;
    case RSVG_UNIT_IN: unit = LengthUnit::kIn; break;
    case RSVG_UNIT_CM: unit = LengthUnit::kCm; break;
    case RSVG_UNIT_MM: unit = LengthUnit::kMm; break;
    case RSVG_UNIT_PT: unit = LengthUnit::kPt; break;
    case RSVG_UNIT_PC: unit = LengthUnit::kPc; break;
    default: return std::nullopt;  // a unit this build does not know
  }
  return RootLength{length.length, unit};
}

// Hands the raster to the encoder row by row as straight RGBA.
class CairoRows final : public RowSource {
 public:
  CairoRows(const unsigned char* data, int stride, std::uint32_t width)
      : data_(data), stride_(stride), width_(width) {}
  void FillRow(std::uint32_t y, std::uint8_t* rgba) override {
    const unsigned char* row = data_ + std::size_t{y} * static_cast<std::size_t>(stride_);
    UnpremultiplyArgb32Row(reinterpret_cast<const std::uint32_t*>(row), width_, rgba);
  }

 private:
  const unsigned char* data_;
  int stride_;
  std::uint32_t width_;
};

// Encodes the drawn raster and hands the PNG block out.
RenderStatus Encode(cairo_surface_t* surface, const PixelSize& size, std::uint8_t** png,
                    std::size_t* png_length) {
  cairo_surface_flush(surface);
  PngBuffer encoded;
  {
    CairoRows rows(cairo_image_surface_get_data(surface),
                   cairo_image_surface_get_stride(surface), size.width);
    switch (EncodePng(size.width, size.height, rows, &encoded)) {
      case EncodeResult::kOk: break;
      case EncodeResult::kOutOfMemory: return RenderStatus::kOutOfMemory;
      case EncodeResult::kFailed: return RenderStatus::kEncodeFailed;
    }
  }
  // An exact-size block, so that the length the caller hands back to the
  // release function is the length of the allocation.
  const std::size_t encoded_length = encoded.size();
  std::uint8_t* block = encoded.Release();
  if (block == nullptr) return RenderStatus::kOutOfMemory;
  *png = block;
  *png_length = encoded_length;
  return RenderStatus::kOk;
}

// The spare raster: one huge page, a screen of up to about 1000 x 500
// pixels. Mapping it can take milliseconds when the machine has no huge
// page at hand, which the thread that readies it absorbs: for the first
// render of the process whichever thread comes first, the render itself
// while it waits for cairo or cairo's loader once cairo is in place.
constexpr std::size_t kSpareRasterBytes = kHugePageBytes;

struct SpareRasterSlot {
  std::mutex mutex;
  std::condition_variable made;
  bool making = false;
  // A render has asked for its raster: a spare for the first render would
  // come too late.
  bool first_taken = false;
  MappedBlock block;
};

SpareRasterSlot& SpareRaster() {
  static SpareRasterSlot slot;
  return slot;
}

// A zeroed block of at least `bytes`: the spare when it is big enough
// (waiting for it while another thread maps it, which ends sooner than
// mapping another), else a fresh one.
MappedBlock RasterBlock(std::size_t bytes) {
  SpareRasterSlot& spare = SpareRaster();
  {
    std::unique_lock lock(spare.mutex);
    spare.first_taken = true;
    if (bytes <= kSpareRasterBytes) spare.made.wait(lock, [&spare] { return !spare.making; });
    if (!spare.block.empty() && spare.block.size() >= bytes) return std::move(spare.block);
  }
  return MappedBlock::Map(bytes);
}

void ReadySpare(bool only_for_first_render) {
  SpareRasterSlot& spare = SpareRaster();
  {
    std::lock_guard lock(spare.mutex);
    if (spare.making || !spare.block.empty()) return;
    if (only_for_first_render && spare.first_taken) return;
    spare.making = true;
  }
  MappedBlock block = MappedBlock::Map(kSpareRasterBytes);
  {
    std::lock_guard lock(spare.mutex);
    spare.block = std::move(block);
    spare.making = false;
  }
  spare.made.notify_all();
}

// The pixels of a raster live in a block of their own with all its pages
// in place: touching a fresh allocation page by page costs a fault for
// each page, more than drawing a small screen. The pages come zeroed
// (transparent black).
SurfacePtr CreateMappedSurface(const PixelSize& size) {
  const int width = static_cast<int>(size.width);
  const int height = static_cast<int>(size.height);
  const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
  if (stride <= 0) return nullptr;
  auto block = std::make_unique<MappedBlock>(
      RasterBlock(static_cast<std::size_t>(stride) * static_cast<std::size_t>(height)));
  if (block->empty()) return nullptr;
  SurfacePtr surface(cairo_image_surface_create_for_data(block->data(), CAIRO_FORMAT_ARGB32,
                                                         width, height, stride));
  static cairo_user_data_key_t key;
  const auto release = [](void* owned) { delete static_cast<MappedBlock*>(owned); };
  if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS ||
      cairo_surface_set_user_data(surface.get(), &key, block.get(), release) !=
          CAIRO_STATUS_SUCCESS) {
    return nullptr;
  }
  block.release();  // the surface unmaps it when it is destroyed
  return surface;
}

// A transparent raster of the pixel size, and a context on it that scales
// the document size onto it. Only a scale: a pixel size of another aspect
// than the document's stretches the drawing instead of letterboxing it.
RenderStatus CreateRaster(const DocumentSize& doc, const PixelSize& size, SurfacePtr* surface,
                          ContextPtr* cr) {
  *surface = CreateMappedSurface(size);
  if (*surface == nullptr) return RenderStatus::kOutOfMemory;
  cr->reset(cairo_create(surface->get()));
  if (cairo_status(cr->get()) == CAIRO_STATUS_NO_MEMORY) return RenderStatus::kOutOfMemory;
  const float scale_x = static_cast<float>(size.width) / doc.width;
  const float scale_y = static_cast<float>(size.height) / doc.height;
  cairo_scale(cr->get(), scale_x, scale_y);
  return RenderStatus::kOk;
}

// The documents scrivette writes, drawn without the general renderer.
// nullopt when the document or one of its characters is outside what the
// subset drawing handles; nothing has been drawn then.
std::optional<RenderStatus> RenderSubset(std::string_view svg, std::int32_t width,
                                         std::int32_t height, std::uint8_t** png,
                                         std::size_t* png_length) {
  // Everything up to the text layout needs no fonts: while the font
  // database is still being built on another thread, it is done first.
  const std::optional<subset::Document> document = subset::ReadDocument(svg);
  if (!document) return std::nullopt;
  subset::AskForFonts(*document);
  const PixelSize size =
      ComputePixelSize(width, height, document->size.width, document->size.height);
  SurfacePtr surface;
  ContextPtr cr;
  std::optional<RenderStatus> raster_status;
  if (size.width == 0 || size.height == 0) {
    raster_status = RenderStatus::kOutOfMemory;
  } else if (const RenderStatus status = CreateRaster(document->size, size, &surface, &cr);
             status != RenderStatus::kOk) {
    raster_status = status;
  }

  // The layout waits for the font database while it is being built; the
  // encoder's threads and buffers are readied first.
  if (!raster_status) ReadyEncoder(size.width, size.height);
  subset::LaidOutText text;
  if (!text.LayOut(*document, SharedFontDatabase())) return std::nullopt;
  // A document the subset cannot lay out goes to the general renderer
  // whatever its size, so a raster failure counts only once it is known to
  // be drawn here.
  if (raster_status) return raster_status;
  subset::DrawDocument(cr.get(), *document, text);
  if (cairo_status(cr.get()) == CAIRO_STATUS_NO_MEMORY) return RenderStatus::kOutOfMemory;
  cr.reset();
  return Encode(surface.get(), size, png, png_length);
}

RenderStatus RenderGeneral(const std::uint8_t* svg, std::size_t length, std::int32_t width,
                           std::int32_t height, std::uint8_t** png, std::size_t* png_length) {
  // Its text layout takes fontconfig's current configuration, which the
  // shared database becomes once built.
  SharedFontDatabase();
  const GeneralRenderer* rsvg = LoadGeneralRenderer();
  if (rsvg == nullptr) return RenderStatus::kParseFailed;
  GError* raw_error = nullptr;
  HandlePtr handle(*rsvg, rsvg->new_from_data(svg, length, &raw_error));
  if (raw_error != nullptr) rsvg->error_free(raw_error);
  if (handle == nullptr) return RenderStatus::kParseFailed;
  rsvg->set_dpi(handle.get(), kDotsPerInch);

  gboolean has_width = FALSE, has_height = FALSE, has_view_box = FALSE;
  RsvgLength doc_width{}, doc_height{};
  RsvgRectangle view_box{};
  rsvg->get_intrinsic_dimensions(handle.get(), &has_width, &doc_width,
                                       &has_height, &doc_height,
                                       &has_view_box, &view_box);
  const std::optional<DocumentSize> doc = ResolveDocumentSize(
      ToRootLength(has_width, doc_width), ToRootLength(has_height, doc_height),
      has_view_box ? std::optional<ViewBox>(ViewBox{view_box.width, view_box.height})
                   : std::nullopt);
  if (!doc) return RenderStatus::kParseFailed;

  const PixelSize size = ComputePixelSize(width, height, doc->width, doc->height);
  if (size.width == 0 || size.height == 0) return RenderStatus::kOutOfMemory;

  SurfacePtr surface;
  {
    ContextPtr cr;
    if (const RenderStatus status = CreateRaster(*doc, size, &surface, &cr);
        status != RenderStatus::kOk) {
      return status;
    }
    const RsvgRectangle viewport{0.0, 0.0, doc->width, doc->height};
    GError* render_error = nullptr;
    const gboolean drawn =
        rsvg->render_document(handle.get(), cr.get(), &viewport, &render_error);
    if (render_error != nullptr) rsvg->error_free(render_error);
    if (cairo_status(cr.get()) == CAIRO_STATUS_NO_MEMORY) return RenderStatus::kOutOfMemory;
    // The parser resolves references and limits only while drawing; a
    // document that trips them is as unusable as one that does not parse.
    if (!drawn) return RenderStatus::kParseFailed;
  }
  return Encode(surface.get(), size, png, png_length);
}

// Which routes a render may take, and which one drew.
struct RouteChoice {
  bool allow_subset = true;
  bool drawn_by_subset = false;
};

RenderStatus Render(const std::uint8_t* svg, std::size_t length,
                    std::int32_t width, std::int32_t height,
                    std::uint8_t** png, std::size_t* png_length, RouteChoice* route) {
  // An empty text is not a document; asking the parser would only print a
  // warning about it.
  if (length == 0) return RenderStatus::kParseFailed;
  if (route->allow_subset) {
    const std::optional<RenderStatus> status = RenderSubset(
        std::string_view(reinterpret_cast<const char*>(svg), length), width, height, png,
        png_length);
    if (status) {
      route->drawn_by_subset = true;
      return *status;
    }
  }
  return RenderGeneral(svg, length, width, height, png, png_length);
}

RenderStatus RenderChecked(const std::uint8_t* svg, std::size_t length,
                           std::int32_t width, std::int32_t height,
                           std::uint8_t** png, std::size_t* png_length,
                           RouteChoice* route) noexcept {
  if (svg == nullptr || png == nullptr || png_length == nullptr) {
    return RenderStatus::kNullArgument;
  }
  // Also refuses a gzip-compressed document, which the parser would
  // otherwise inflate on its own.
  if (!unicode::IsValidUtf8(svg, length)) {
    // NUL bytes are refused too; XML does not allow them, so such a text
    // could not parse anyway.
    return RenderStatus::kParseFailed;
  }
  // A render that comes while cairo is still loading readies meanwhile what
  // it needs next and needs no cairo for: the pages of its raster (most
  // likely the spare's size) and its encoder.
  if (!CairoSettled()) ReadyFirstRaster();
  if (!CairoSettled()) ReadyEncoderAhead();
  // Without cairo nothing can be drawn: the render fails as an encode that
  // could not be made, the reason (cairo's loader message) printed already.
  if (!EnsureCairo()) return RenderStatus::kEncodeFailed;
  try {
    return Render(svg, length, width, height, png, png_length, route);
  } catch (const std::bad_alloc&) {
    return RenderStatus::kOutOfMemory;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "scrivette_rastrel: internal failure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "scrivette_rastrel: internal failure\n");
  }
  std::abort();
}

}  // namespace

void ReadySpareRaster() { ReadySpare(false); }

void ReadyFirstRaster() { ReadySpare(true); }

std::optional<double> AbsolutePixels(const RootLength& length) {
  switch (length.unit) {
    case LengthUnit::kPercent: return std::nullopt;
    case LengthUnit::kPx: return length.value;
    case LengthUnit::kEm: return length.value * kDefaultFontSize;
    case LengthUnit::kEx: return length.value * kDefaultFontSize / 2.0;
    case LengthUnit::kIn: return length.value * kDotsPerInch;
    case LengthUnit::kCm: return length.value * kDotsPerInch / 2.54;
    case LengthUnit::kMm: return length.value * kDotsPerInch / 25.4;
    case LengthUnit::kPt: return length.value * kDotsPerInch / 72.0;
    case LengthUnit::kPc: return length.value * kDotsPerInch / 6.0;
  }
  return std::nullopt;
}

std::optional<DocumentSize> ResolveDocumentSize(
    const std::optional<RootLength>& width,
    const std::optional<RootLength>& height,
    const std::optional<ViewBox>& view_box) {
  // An absent or relative side is kept as NaN: it says nothing about the
  // document's own size.
  const double nan = std::nan("");
  const double w = width ? AbsolutePixels(*width).value_or(nan) : nan;
  const double h = height ? AbsolutePixels(*height).value_or(nan) : nan;
  const bool has_w = !std::isnan(w);
  const bool has_h = !std::isnan(h);
  const bool usable_box = view_box && view_box->width > 0 && view_box->height > 0;
  double dw = kDefaultDocumentSide;
  double dh = kDefaultDocumentSide;
  if (has_w && has_h) {
    dw = w;
    dh = h;
  } else if (usable_box) {
    if (has_w) {
      dw = w;
      dh = w * view_box->height / view_box->width;
    } else if (has_h) {
      dh = h;
      dw = h * view_box->width / view_box->height;
    } else {
      dw = view_box->width;
      dh = view_box->height;
    }
  } else {
    if (has_w) dw = w;
    if (has_h) dh = h;
  }
  const auto fw = static_cast<float>(dw);
  const auto fh = static_cast<float>(dh);
  if (!std::isfinite(fw) || !std::isfinite(fh) || fw <= 0.0f || fh <= 0.0f) {
    return std::nullopt;
  }
  return DocumentSize{fw, fh};
}

RenderStatus RenderSvgToPng(const std::uint8_t* svg, std::size_t length,
                            std::int32_t width, std::int32_t height,
                            std::uint8_t** png, std::size_t* png_length) noexcept {
  RouteChoice route;
  return RenderChecked(svg, length, width, height, png, png_length, &route);
}

#ifdef SCRIVETTE_RASTREL_ROUTE_CONTROL
RenderStatus RenderSvgToPng(const std::uint8_t* svg, std::size_t length,
                            std::int32_t width, std::int32_t height,
                            std::uint8_t** png, std::size_t* png_length,
                            DrawRoute route, DrawRoute* drawn_by) noexcept {
  RouteChoice choice;
  choice.allow_subset = route != DrawRoute::kGeneral;
  const RenderStatus status = RenderChecked(svg, length, width, height, png, png_length, &choice);
  if (drawn_by != nullptr) {
    *drawn_by = choice.drawn_by_subset ? DrawRoute::kSubset : DrawRoute::kGeneral;
  }
  return status;
}
#endif  // SCRIVETTE_RASTREL_ROUTE_CONTROL

}  // namespace scrivette::rastrel
