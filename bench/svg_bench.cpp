// Measures the SVG writers on their two heavy inputs: a still of a full
// 200 x 60 screen drawn with its 10,000 scrollback rows, and an animated SVG
// of a 2,000-event recording (typing at a prompt, command output, scrolling).
// Inputs are generated first from a fixed seed; only the render is timed.
// Counters report the output size and cells drawn per second.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "svg/animated_svg_renderer.h"
#include "svg/svg_renderer.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

namespace scrivette {
namespace {

constexpr int kWidth = 200;
constexpr int kHeight = 60;
constexpr int kScrollbackRows = 10000;

// One line of mixed content: coloured words, blanks, box drawing, blocks.
std::string Line(std::mt19937& rng, int width) {
  static const char* kWords[] = {"build", "src/svg/layout.cpp", "ok", "warning:",
                                 "│", "──", "█▌", "漢字", "0.125s", "PASS"};
  std::string line;
  int used = 0;
  while (used < width - 24) {
    int colour = static_cast<int>(rng() % 8);
    const char* word = kWords[rng() % std::size(kWords)];
    line += "\x1b[3" + std::to_string(colour) + (rng() % 5 == 0 ? ";1m" : "m");
    line += word;
    line += "\x1b[0m ";
    used += 20;
  }
  return line;
}

SvgRenderOptions Options() {
  SvgRenderOptions o;
  o.terminal_theme = Theme::Dark();
  return o;
}

void BM_StillWithScrollback(benchmark::State& state) {
  std::mt19937 rng(42);
  TerminalEmulator emulator(kWidth, kHeight, Theme::Dark());
  for (int i = 0; i < kScrollbackRows + kHeight - 1; ++i) {
    emulator.Parser().Process(Line(rng, kWidth) + "\r\n");
  }
  const ScreenBuffer& screen = emulator.Buffer();
  SvgRenderOptions o = Options();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = SvgRenderer::Render(screen, o, true);
    bytes = svg.size();
    benchmark::DoNotOptimize(svg.data());
  }
  const double cells = static_cast<double>(screen.TotalHeight()) * kWidth;
  state.counters["rows"] = screen.TotalHeight();
  state.counters["output_bytes"] = static_cast<double>(bytes);
  state.counters["cells_per_s"] = benchmark::Counter(
      cells * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StillWithScrollback)->Unit(benchmark::kMillisecond);

RecordingSession TwoThousandEvents() {
  std::mt19937 rng(7);
  AsciicastHeader header;
  header.width = 120;
  header.height = 40;
  RecordingSession rec(header);
  double t = 0;
  int events = 0;
  while (events < 2000) {
    rec.AddEvent(t, "\x1b[32m$\x1b[0m ");
    ++events;
    std::string command = "make test --jobs=" + std::to_string(rng() % 16);
    for (char c : command) {
      if (events >= 2000) break;
      t += 0.05 + (rng() % 10) * 0.01;
      rec.AddEvent(t, std::string(1, c));
      ++events;
    }
    for (int i = 0; i < 8 && events < 2000; ++i) {
      t += 0.02;
      rec.AddEvent(t, "\r\n" + Line(rng, 120));
      ++events;
    }
    t += 0.3;
    if (events < 2000) {
      rec.AddEvent(t, "\r\n");
      ++events;
    }
  }
  return rec;
}

void BM_AnimatedRecording(benchmark::State& state) {
  RecordingSession rec = TwoThousandEvents();
  SvgRenderOptions o = Options();
  size_t bytes = 0;
  for (auto _ : state) {
    std::string svg = AnimatedSvgRenderer::Render(rec, o);
    bytes = svg.size();
    benchmark::DoNotOptimize(svg.data());
  }
  state.counters["events"] = static_cast<double>(rec.events.size());
  state.counters["output_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_AnimatedRecording)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scrivette

BENCHMARK_MAIN();
