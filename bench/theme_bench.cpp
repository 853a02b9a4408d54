// Theme resolution builds a fresh catalog every time (every built-in and
// installed manifest is read and validated again), so its cost is paid per
// render; chrome expansion runs once per document or frame.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "common/ids.h"
#include "platform/paths.h"
#include "theme/catalog.h"
#include "theme/theme.h"

namespace {

using scrivette::ThemeCatalog;

// An empty data directory so that only the built-in themes are loaded.
void UseEmptyDataHome() {
  static const std::filesystem::path dir =
      scrivette::platform::TempDirectory() / ("scv-theme-bench-" + scrivette::NewHexId());
  setenv("XDG_DATA_HOME", dir.c_str(), 1);
}

void BM_CatalogConstruction(benchmark::State& state) {
  UseEmptyDataHome();
  for (auto _ : state) {
    ThemeCatalog catalog;
    benchmark::DoNotOptimize(catalog.Themes().size());
  }
}
BENCHMARK(BM_CatalogConstruction);

void BM_ThemeResolve(benchmark::State& state) {
  UseEmptyDataHome();
  for (auto _ : state) benchmark::DoNotOptimize(scrivette::Theme::Resolve("tokyo-night"));
}
BENCHMARK(BM_ThemeResolve);

void BM_ChromeRenderWindows(benchmark::State& state) {
  UseEmptyDataHome();
  ThemeCatalog catalog;
  scrivette::ChromeDefinition chrome =
      *catalog.ResolveChrome(catalog.Resolve("windows"), "chrome.json");
  for (auto _ : state)
    benchmark::DoNotOptimize(chrome.Render(20, 20, 554, 300, 594, 340, "#0c0c0c"));
}
BENCHMARK(BM_ChromeRenderWindows);

}  // namespace

BENCHMARK_MAIN();
