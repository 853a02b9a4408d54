// Measures SVG-to-PNG throughput for a real 100 x 30 scrivette still
// (tests/data/rastrel/screen_100x30.svg: cell backgrounds, about 3000
// characters of coloured, bold and underlined runs, box drawing, wide
// characters): the rasterizer library bound through dlopen as the program
// binds it, against
// rsvg-convert started as a process per image with the SVG on its standard
// input. Prints both rates and their ratio. A third benchmark times the PNG
// encoder alone on the same screen, to show how a render splits between
// drawing and encoding.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "rastrel/png_encoder.h"
#include "rastrel/render_test_support.h"
#include "rastrel/scrivette_rastrel.h"

extern char** environ;

namespace {

using scrivette::rastrel::testing::FreeFunction;
using scrivette::rastrel::testing::RenderFunction;

// The still sits next to this file's folder in the source tree.
const std::string& ScreenSvg() {
  static const std::string svg = [] {
    const std::filesystem::path source(__FILE__);
    std::ifstream file(source.parent_path().parent_path() / "tests/data/rastrel/screen_100x30.svg",
                       std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }();
  return svg;
}

struct Library {
  RenderFunction render = nullptr;
  FreeFunction release = nullptr;
};

const Library& LoadLibrary() {
  static const Library library = [] {
    Library lib;
    void* handle = ::dlopen(RASTREL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return lib;
    lib.render = reinterpret_cast<RenderFunction>(::dlsym(handle, "scv_rastrel_render_png"));
    lib.release = reinterpret_cast<FreeFunction>(::dlsym(handle, "scv_rastrel_free_buffer"));
    // The program warms the fonts when it probes the library, before the
    // first frame; so does this.
    auto warm = reinterpret_cast<int32_t (*)()>(::dlsym(handle, "scv_rastrel_warm_system_fonts"));
    if (warm != nullptr) warm();
    return lib;
  }();
  return library;
}

void BM_RastrelLibrary(benchmark::State& state) {
  const Library& lib = LoadLibrary();
  if (lib.render == nullptr || lib.release == nullptr) {
    state.SkipWithError("libscrivette_rastrel.so could not be loaded");
    return;
  }
  const std::string& svg = ScreenSvg();
  if (svg.empty()) {
    state.SkipWithError("tests/data/rastrel/screen_100x30.svg could not be read");
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::uint8_t* png = nullptr;
    std::size_t length = 0;
    if (lib.render(reinterpret_cast<const std::uint8_t*>(svg.data()), svg.size(), 0, 0, &png,
                   &length) != 0) {
      state.SkipWithError("render failed");
      return;
    }
    bytes = length;
    lib.release(png, length);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RastrelLibrary)->Unit(benchmark::kMillisecond)->UseRealTime();

// The straight-alpha rows of the rendered screen, as the encoder reads them.
class DecodedRows : public scrivette::rastrel::RowSource {
 public:
  explicit DecodedRows(const scrivette::rastrel::testing::DecodedPng& image) : image_(image) {}
  void FillRow(std::uint32_t y, std::uint8_t* rgba) override {
    const std::size_t row = std::size_t{image_.width} * 4;
    std::memcpy(rgba, image_.rgba.data() + y * row, row);
  }

 private:
  const scrivette::rastrel::testing::DecodedPng& image_;
};

void BM_PngEncodeOnly(benchmark::State& state) {
  const Library& lib = LoadLibrary();
  if (lib.render == nullptr) {
    state.SkipWithError("libscrivette_rastrel.so could not be loaded");
    return;
  }
  const auto rendered = scrivette::rastrel::testing::RenderWith(lib.render, lib.release, ScreenSvg());
  if (!rendered.decoded) {
    state.SkipWithError("render failed");
    return;
  }
  DecodedRows rows(rendered.image);
  std::size_t bytes = 0;
  for (auto _ : state) {
    scrivette::rastrel::PngBuffer png;
    if (scrivette::rastrel::EncodePng(rendered.image.width, rendered.image.height, rows, &png) !=
        scrivette::rastrel::EncodeResult::kOk) {
      state.SkipWithError("encode failed");
      return;
    }
    benchmark::DoNotOptimize(png.data());
    bytes = png.size();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PngEncodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

// One rsvg-convert run: SVG on stdin, PNG read from stdout; false on failure.
bool RunRsvgConvert(const std::string& svg, std::size_t* png_bytes) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return false;
  if (::pipe2(out, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  char arg0[] = "rsvg-convert";
  char* argv[] = {arg0, nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "rsvg-convert", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return false;
  }
  // Write from another thread so that neither pipe can fill up and stall.
  std::thread writer([&] {
    std::size_t at = 0;
    while (at < svg.size()) {
      const ssize_t n = ::write(in[1], svg.data() + at, svg.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::vector<char> buffer(1 << 16);
  std::size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(out[0], buffer.data(), buffer.size());
    if (n <= 0) break;
    total += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  *png_bytes = total;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && total > 0;
}

void BM_RsvgConvertProcess(benchmark::State& state) {
  const std::string& svg = ScreenSvg();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!RunRsvgConvert(svg, &bytes)) {
      state.SkipWithError("rsvg-convert is not available or failed");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["png_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RsvgConvertProcess)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints the usual table, then the two rates side by side.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.iterations == 0) continue;
      // Adjusted real time is per iteration, in the run's time unit; the
      // multiplier is that unit's count per second.
      rates_[run.benchmark_name()] =
          benchmark::GetTimeUnitMultiplier(run.time_unit) / run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto library = rates_.find("BM_RastrelLibrary/real_time");
    const auto process = rates_.find("BM_RsvgConvertProcess/real_time");
    if (library == rates_.end() || process == rates_.end()) return;
    std::printf("SVG %zu bytes, 100x30 screen\n", ScreenSvg().size());
    std::printf("library:      %.1f PNG/s\n", library->second);
    std::printf("rsvg-convert: %.1f PNG/s\n", process->second);
    std::printf("ratio:        %.1fx (target at least 5x)\n", library->second / process->second);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
