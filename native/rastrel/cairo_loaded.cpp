// The shared library's way to cairo (see cairo_library.h): one jump for
// each cairo function the library calls, through a slot that the load
// fills in. A jump rather than a wrapper, so that every signature is
// passed through as it is. The slots are hidden, like the jumps, so that
// nothing of this leaves the library.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "rastrel/cairo_library.h"
#include "rastrel/png_encoder.h"
#include "rastrel/render.h"

// Every cairo function the library calls; the link fails on one missing
// here, since the library is linked without cairo.
#define SCRIVETTE_CAIRO_FUNCTIONS(X) \
  X(cairo_clip) \
  X(cairo_clip_preserve) \
  X(cairo_close_path) \
  X(cairo_create) \
  X(cairo_curve_to) \
  X(cairo_destroy) \
  X(cairo_fill) \
  X(cairo_fill_preserve) \
  X(cairo_font_face_destroy) \
  X(cairo_font_face_status) \
  X(cairo_font_options_create) \
  X(cairo_font_options_destroy) \
  X(cairo_font_options_set_antialias) \
  X(cairo_font_options_set_hint_metrics) \
  X(cairo_font_options_set_hint_style) \
  X(cairo_format_stride_for_width) \
  X(cairo_ft_font_face_create_for_pattern) \
  X(cairo_ft_scaled_font_lock_face) \
  X(cairo_ft_scaled_font_unlock_face) \
  X(cairo_get_matrix) \
  X(cairo_get_source) \
  X(cairo_get_target) \
  X(cairo_glyph_free) \
  X(cairo_identity_matrix) \
  X(cairo_image_surface_create) \
  X(cairo_image_surface_create_for_data) \
  X(cairo_image_surface_get_data) \
  X(cairo_image_surface_get_height) \
  X(cairo_image_surface_get_stride) \
  X(cairo_image_surface_get_width) \
  X(cairo_line_to) \
  X(cairo_matrix_init) \
  X(cairo_matrix_init_identity) \
  X(cairo_matrix_init_rotate) \
  X(cairo_matrix_init_scale) \
  X(cairo_matrix_init_translate) \
  X(cairo_matrix_invert) \
  X(cairo_matrix_multiply) \
  X(cairo_matrix_rotate) \
  X(cairo_matrix_transform_point) \
  X(cairo_matrix_translate) \
  X(cairo_move_to) \
  X(cairo_new_path) \
  X(cairo_paint_with_alpha) \
  X(cairo_path_extents) \
  X(cairo_pattern_add_color_stop_rgba) \
  X(cairo_pattern_create_for_surface) \
  X(cairo_pattern_create_linear) \
  X(cairo_pattern_destroy) \
  X(cairo_pattern_set_extend) \
  X(cairo_pattern_set_filter) \
  X(cairo_pattern_set_matrix) \
  X(cairo_pop_group_to_source) \
  X(cairo_push_group) \
  X(cairo_rectangle) \
  X(cairo_restore) \
  X(cairo_save) \
  X(cairo_scale) \
  X(cairo_scaled_font_create) \
  X(cairo_scaled_font_destroy) \
  X(cairo_scaled_font_extents) \
  X(cairo_scaled_font_glyph_extents) \
  X(cairo_scaled_font_text_to_glyphs) \
  X(cairo_set_antialias) \
  X(cairo_set_fill_rule) \
  X(cairo_set_font_face) \
  X(cairo_set_font_matrix) \
  X(cairo_set_font_options) \
  X(cairo_set_font_size) \
  X(cairo_set_line_cap) \
  X(cairo_set_line_join) \
  X(cairo_set_line_width) \
  X(cairo_set_miter_limit) \
  X(cairo_set_source) \
  X(cairo_set_source_rgba) \
  X(cairo_set_source_surface) \
  X(cairo_show_glyphs) \
  X(cairo_status) \
  X(cairo_stroke_preserve) \
  X(cairo_surface_destroy) \
  X(cairo_surface_flush) \
  X(cairo_surface_mark_dirty) \
  X(cairo_surface_set_user_data) \
  X(cairo_surface_status) \
  X(cairo_transform) \
  X(cairo_translate) \
  X(cairo_user_font_face_create) \
  X(cairo_user_font_face_set_render_glyph_func)

extern "C" {
#define X(name) __attribute__((visibility("hidden"))) void* scrivette_cairo_slot_##name;
SCRIVETTE_CAIRO_FUNCTIONS(X)
#undef X
}

#define X(name)                                  \
  asm(".pushsection .text\n"                     \
      ".globl " #name "\n"                       \
      ".hidden " #name "\n"                      \
      ".type " #name ", @function\n"             \
      #name ":\n"                                \
      "  jmp *scrivette_cairo_slot_" #name "(%rip)\n" \
      ".size " #name ", . - " #name "\n"         \
      ".popsection\n");
SCRIVETTE_CAIRO_FUNCTIONS(X)
#undef X

namespace scrivette::rastrel {
namespace {

struct CairoLoad {
  std::once_flag once;
  bool loaded = false;
  std::atomic<bool> settled{false};
};

CairoLoad& Load() {
  static CairoLoad load;
  return load;
}

// Kept for the life of the process: cairo's objects outlive any render
// that could tell when they are all gone.
bool LoadCairo() {
  void* library = dlopen(SCRIVETTE_CAIRO_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = dlerror();
    std::fprintf(stderr, "scrivette_rastrel: cannot load %s: %s\n", SCRIVETTE_CAIRO_LIBRARY,
                 reason != nullptr ? reason : "unknown reason");
    return false;
  }
  struct Slot {
    const char* name;
    void** address;
  };
  static constexpr Slot kSlots[] = {
#define X(name) {#name, &scrivette_cairo_slot_##name},
      SCRIVETTE_CAIRO_FUNCTIONS(X)
#undef X
  };
  for (const Slot& slot : kSlots) {
    *slot.address = dlsym(library, slot.name);
    if (*slot.address == nullptr) {
      std::fprintf(stderr, "scrivette_rastrel: %s has no %s\n", SCRIVETTE_CAIRO_LIBRARY,
                   slot.name);
      return false;
    }
  }
  return true;
}

}  // namespace

void StartLoadingCairo() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  try {
    std::thread([] {
      // The same thread then readies what a first render would otherwise
      // wait for on its own thread: its raster's pages, then the encoder's
      // helpers.
      if (!EnsureCairo()) return;
      ReadyFirstRaster();
      StartEncoderHelpers();
    }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the first render loads it.
  }
}

bool EnsureCairo() {
  CairoLoad& load = Load();
  std::call_once(load.once, [&load] {
    load.loaded = LoadCairo();
    load.settled.store(true, std::memory_order_release);
  });
  return load.loaded;
}

bool CairoSettled() { return Load().settled.load(std::memory_order_acquire); }

}  // namespace scrivette::rastrel
