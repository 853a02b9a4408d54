// Throughput of the conversion routes. The screen is a 100 x 30 terminal
// with coloured runs on every row, like the SVG renderer writes it.
//
//   ScreenToPng/<route>     one screen to PNG; counter svg_bytes
//   AnimationToMp4/<route>  100 frames to an MP4; counter fps
//
// The rasterizer library is looked for next to the build's outputs; without
// it its routes are skipped with a message.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "common/ids.h"
#include "convert/app_paths.h"
#include "convert/svg_converter.h"

namespace scrivette::convert {
namespace {

namespace fs = std::filesystem;
using Mode = SvgConverterMode;

constexpr int kColumns = 100;
constexpr int kRows = 30;
constexpr int kFrames = 100;

// One screen: each row has four coloured runs; `frame` moves the content so
// that every frame differs.
std::string ScreenSvg(int frame) {
  static const char* kColours[] = {"#cdd6f4", "#f38ba8", "#a6e3a1", "#89b4fa", "#f9e2af"};
  const double cell_w = 8.4;
  const double cell_h = 17;
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                    std::to_string(int(kColumns * cell_w)) + "\" height=\"" +
                    std::to_string(int(kRows * cell_h)) +
                    "\"><style>text{font-family:monospace;font-size:14px;white-space:pre}</style>"
                    "<rect width=\"100%\" height=\"100%\" fill=\"#1e1e2e\"/>";
  for (int row = 0; row < kRows; ++row) {
    svg += "<text y=\"" + std::to_string(int((row + 1) * cell_h - 4)) + "\">";
    for (int run = 0; run < 4; ++run) {
      std::string words;
      for (int c = 0; c < kColumns / 4; ++c) {
        words += static_cast<char>('a' + (row * 7 + run * 3 + c + frame) % 26);
      }
      svg += "<tspan x=\"" + std::to_string(run * (kColumns / 4) * cell_w) + "\" fill=\"" +
             kColours[(row + run + frame) % 5] + "\">" + words + "</tspan>";
    }
    svg += "</text>";
  }
  svg += "</svg>";
  return svg;
}

bool UseRastrel() {
  AppPaths::SetAssetDirectoriesForTesting(std::vector<std::string>{SCRIVETTE_BUILD_DIR});
  static const bool available = SvgConverter::IsRastrelAvailable();
  return available;
}

// A scratch directory removed at the end of the benchmark.
struct Scratch {
  Scratch() : path(fs::temp_directory_path() / ("scv-bench-" + NewHexId())) {
    fs::create_directories(path);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void ScreenToPng(benchmark::State& state, Mode route) {
  if (route == Mode::kRastrel && !UseRastrel()) {
    state.SkipWithError("libscrivette_rastrel.so is not built; in-process route skipped");
    return;
  }
  const std::string svg = ScreenSvg(0);
  Scratch scratch;
  const std::string svg_path = (scratch.path / "screen.svg").string();
  std::ofstream(svg_path) << svg;
  const std::string png_path = (scratch.path / "screen.png").string();
  for (auto _ : state) {
    if (route == Mode::kFfmpeg) {
      SvgConverter::ConvertSvgToImage(svg_path, png_path, Mode::kFfmpeg, "ffmpeg", std::nullopt,
                                      std::nullopt, nullptr, nullptr, {});
    } else {
      benchmark::DoNotOptimize(
          SvgConverter::RenderSvgToPng(svg, route, std::nullopt, std::nullopt, nullptr, {}));
    }
  }
  state.counters["svg_bytes"] = static_cast<double>(svg.size());
}

void AnimationToMp4(benchmark::State& state, Mode route, bool frame_files) {
  if (route == Mode::kRastrel && !UseRastrel()) {
    state.SkipWithError("libscrivette_rastrel.so is not built; in-process route skipped");
    return;
  }
  std::vector<std::shared_ptr<const std::string>> frames;
  size_t svg_bytes = 0;
  for (int i = 0; i < kFrames; ++i) {
    frames.push_back(std::make_shared<const std::string>(ScreenSvg(i)));
    svg_bytes += frames.back()->size();
  }
  Scratch scratch;
  const std::string output = (scratch.path / "out.mp4").string();
  const fs::path frames_dir = scratch.path / "frames";
  if (frame_files) {
    fs::create_directories(frames_dir);
    for (int i = 0; i < kFrames; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "frame-%04d.svg", i);
      std::ofstream(frames_dir / name) << *frames[i];
    }
  }
  for (auto _ : state) {
    if (frame_files) {
      SvgConverter::ConvertFramesToVideo(frames_dir.string(), 10, output, route, "ffmpeg",
                                         std::nullopt, std::nullopt, nullptr, nullptr, {});
    } else {
      SvgConverter::ConvertSvgFramesToVideo(SvgFramesFromList(frames), 10, output, route, "ffmpeg",
                                            std::nullopt, std::nullopt, nullptr, nullptr, {});
    }
  }
  state.counters["fps"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(),
                                             benchmark::Counter::kIsRate);
  state.counters["svg_bytes_per_frame"] = static_cast<double>(svg_bytes) / kFrames;
}

BENCHMARK_CAPTURE(ScreenToPng, rastrel_in_process, Mode::kRastrel)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScreenToPng, rsvg_convert_spawned, Mode::kRsvgConvert)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(ScreenToPng, ffmpeg_svg_decoder, Mode::kFfmpeg)->Unit(benchmark::kMillisecond);

BENCHMARK_CAPTURE(AnimationToMp4, rastrel_in_memory, Mode::kRastrel, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(AnimationToMp4, rsvg_convert_in_memory, Mode::kRsvgConvert, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(AnimationToMp4, rastrel_frame_files, Mode::kRastrel, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(AnimationToMp4, rsvg_convert_frame_files, Mode::kRsvgConvert, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();
BENCHMARK_CAPTURE(AnimationToMp4, ffmpeg_frame_files, Mode::kFfmpeg, true)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace
}  // namespace scrivette::convert

BENCHMARK_MAIN();
