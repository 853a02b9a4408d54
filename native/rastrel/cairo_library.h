// How the rasterizer reaches cairo.
//
// Loading cairo with the shared library costs about as much as building the
// font database (it brings pixman and Debian's X11 libraries along), and
// the program waits for the library before anything else of a capture can
// start. So the shared library does not link cairo: its calls go through
// jumps filled in when cairo is loaded, which happens on a thread of its own
// started by the font warm-up, while the program reads its input and the
// font database is built. The static library the tests use links cairo as
// usual, and there both functions below do nothing.
#ifndef SCRIVETTE_NATIVE_RASTREL_CAIRO_LIBRARY_H_
#define SCRIVETTE_NATIVE_RASTREL_CAIRO_LIBRARY_H_

namespace scrivette::rastrel {

// Starts loading cairo on a thread of its own, once; returns at once. The
// font warm-up calls it first thing.
void StartLoadingCairo();

// Loads cairo if no caller has, waiting for a load in progress. False when
// it cannot be loaded; nothing of cairo may be called then.
bool EnsureCairo();

// Whether a load has ended (loaded or failed), so that EnsureCairo returns
// at once; never waits. A render that would wait uses the time for work
// that needs no cairo.
bool CairoSettled();

}  // namespace scrivette::rastrel

#endif  // SCRIVETTE_NATIVE_RASTREL_CAIRO_LIBRARY_H_
