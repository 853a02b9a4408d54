/* Plain C interface of libscrivette_rastrel: SVG text in, PNG bytes out.
 *
 * The program loads the library at run time and binds these four functions
 * by name; nothing else is exported. Every function may be called from any
 * number of threads at once. */
#ifndef SCRIVETTE_NATIVE_RASTREL_SCRIVETTE_RASTREL_H_
#define SCRIVETTE_NATIVE_RASTREL_SCRIVETTE_RASTREL_H_

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define SCV_RASTREL_API __declspec(dllexport)
#else
#define SCV_RASTREL_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Status codes of scv_rastrel_render_png. */
enum {
  SCV_RASTREL_OK = 0,
  /* Not valid UTF-8, or not an SVG document that can be drawn. */
  SCV_RASTREL_PARSE_FAILED = 1,
  SCV_RASTREL_ENCODE_FAILED = 2,
  /* The SVG pointer or an out-parameter is null. */
  SCV_RASTREL_NULL_ARGUMENT = 3,
  /* The raster or the PNG block could not be allocated. */
  SCV_RASTREL_OUT_OF_MEMORY = 4
};

/* Renders `svg_length` bytes of UTF-8 SVG text into a PNG. A width or height
 * of 0 or below is "not given" and follows from the document's aspect. On
 * status 0, *png and *png_length receive a block owned by the library that
 * must be given back through scv_rastrel_free_buffer; on any other status
 * neither out-parameter is written. */
SCV_RASTREL_API int32_t scv_rastrel_render_png(const uint8_t* svg,
                                               size_t svg_length,
                                               int32_t width, int32_t height,
                                               uint8_t** png,
                                               size_t* png_length);

/* Releases a block from scv_rastrel_render_png; null or 0 does nothing. */
SCV_RASTREL_API void scv_rastrel_free_buffer(uint8_t* png, size_t png_length);

/* Static version text (not terminated); null when `length` is null. */
SCV_RASTREL_API const uint8_t* scv_rastrel_version(size_t* length);

/* Builds the shared system-font database now, so that the first render does
 * not pay for the font scan. Always returns 0. */
SCV_RASTREL_API int32_t scv_rastrel_warm_system_fonts(void);

#ifdef __cplusplus
}
#endif

#endif /* SCRIVETTE_NATIVE_RASTREL_SCRIVETTE_RASTREL_H_ */
