// The program's side of the rasterizer library: found and loaded at run
// time (never linked), its four exports bound by name on first use, native
// status codes turned into errors. Everything here works, or fails in a
// defined way, when the library is absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scrivette::convert {

class RastrelNative {
 public:
  RastrelNative() = delete;

  static constexpr std::string_view kLibraryName = "scrivette_rastrel";

  enum class Platform { kLinux, kMacOs, kWindows };
#if defined(_WIN32)
  static constexpr Platform kCurrentPlatform = Platform::kWindows;
#elif defined(__APPLE__)
  static constexpr Platform kCurrentPlatform = Platform::kMacOs;
#else
  static constexpr Platform kCurrentPlatform = Platform::kLinux;
#endif

  // "lib" + name + ".so"; "lib" + name + ".dylib" on macOS; name + ".dll" on
  // Windows.
  static std::string GetPlatformLibraryFileName(std::string_view name,
                                                Platform platform = kCurrentPlatform);

  // Loads the library: first from the asset directories (a file that exists
  // but does not load is passed over), then by the loader's default search.
  // Any other name is left to the default loading (null answer).
  static void* ResolveNativeLibrary(std::string_view library_name);

  // PNG bytes of the SVG text; absent sizes are passed as -1.
  static std::string RenderToPng(std::string_view svg, std::optional<int32_t> width,
                                 std::optional<int32_t> height);

  // The library's version text, or none when it cannot be loaded or reports
  // nothing useful.
  static std::optional<std::string> TryGetVersion();

  // Returns for 0; raises the error that belongs to any other status.
  static void ThrowForStatus(int32_t status);

  // Builds the library's font database now; returns the library's status.
  static int32_t WarmSystemFonts();

  // Loads the library and binds its warm-up export now (a library that
  // cannot be loaded fails here, as WarmSystemFonts does), then builds the
  // font database on a thread of its own: reading the input and writing the
  // SVG overlap with it, and the first render waits for it. Later calls do
  // nothing more; the thread is joined when the program ends.
  static void StartWarmingSystemFonts();

  // Starts loading the library on the warm-up thread and returns at once;
  // the thread then builds the font database as StartWarmingSystemFonts
  // has it do. A later StartWarmingSystemFonts, or the first use of an
  // export, waits for that load instead of loading again. Does nothing
  // once the warm-up thread runs.
  static void StartLoadingAsync();

  // Forgets the loaded library and bound exports so that a test can load
  // another candidate. The old library stays mapped.
  static void ResetForTesting();
};

}  // namespace scrivette::convert
