// Measures what a flood of output costs the live server and the interactive
// recorder per step: the three layers of one frame and the text layer alone
// (rendered for an 80 x 24 screen of `yes` output), the framing of one event,
// and one 4096-byte read of the recorder (parse, screen copy, host filter).
#include <benchmark/benchmark.h>

#include <string>

#include "live/live_frames.h"
#include "live/live_sse.h"
#include "record/host_terminal_filter.h"
#include "svg/svg_renderer.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

namespace scrivette {
namespace {

std::string YesOutput(size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += "y\r\n";
  out.resize(bytes);
  return out;
}

std::unique_ptr<TerminalEmulator> FloodedScreen() {
  auto emulator = std::make_unique<TerminalEmulator>(80, 24, Theme::Dark());
  emulator->Parser().Process(YesOutput(64 * 1024));
  return emulator;
}

void BM_LiveFrameAllLayers(benchmark::State& state) {
  auto emulator = FloodedScreen();
  live::LayerOptions layers = live::CreateLayerOptions(AppOptions{});
  size_t bytes = 0;
  for (auto _ : state) {
    std::string background = SvgRenderer::Render(emulator->Buffer(), layers.background, false);
    std::string window = SvgRenderer::Render(emulator->Buffer(), layers.window, false);
    std::string text = SvgRenderer::Render(emulator->Buffer(), layers.text, false);
    bytes = background.size() + window.size() + text.size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["layer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_LiveFrameAllLayers)->Unit(benchmark::kMillisecond);

void BM_LiveFrameWindowAndText(benchmark::State& state) {
  auto emulator = FloodedScreen();
  live::LayerOptions layers = live::CreateLayerOptions(AppOptions{});
  for (auto _ : state) {
    std::string window = SvgRenderer::Render(emulator->Buffer(), layers.window, false);
    std::string text = SvgRenderer::Render(emulator->Buffer(), layers.text, false);
    benchmark::DoNotOptimize(window.size() + text.size());
  }
}
BENCHMARK(BM_LiveFrameWindowAndText)->Unit(benchmark::kMillisecond);

void BM_SseEventFraming(benchmark::State& state) {
  auto emulator = FloodedScreen();
  live::LayerOptions layers = live::CreateLayerOptions(AppOptions{});
  std::string text = SvgRenderer::Render(emulator->Buffer(), layers.text, false);
  for (auto _ : state) benchmark::DoNotOptimize(live::FormatSseEvent("text", text).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SseEventFraming);

void BM_RecorderRead(benchmark::State& state) {
  TerminalEmulator emulator(80, 24, Theme::Dark());
  record::HostTerminalSequenceFilter filter(false);
  const std::string chunk = YesOutput(4096);
  for (auto _ : state) {
    emulator.Parser().Process(chunk);
    auto copy = emulator.Buffer().Clone();
    benchmark::DoNotOptimize(copy.get());
    benchmark::DoNotOptimize(filter.Filter(chunk).size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk.size()));
}
BENCHMARK(BM_RecorderRead);

}  // namespace
}  // namespace scrivette

BENCHMARK_MAIN();
