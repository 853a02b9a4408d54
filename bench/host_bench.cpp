// Masking of a capture's embedded and JSON outputs: the cost of
// CaptureMasker::MaskRecording on 8 MB of coloured output (escape
// sequences every few characters, one event per line), as MB/s of output,
// with --mask strings only and with the built-in secret scanner (automatic
// masking, the default). Goal: at least 20 MB/s with the scanner, so that
// masking never takes longer than rendering the picture it comes with.
#include <benchmark/benchmark.h>

#include <string>

#include "host/capture_masking.h"
#include "secrets/vador_avaza_scanner.h"

namespace {

const scrivette::RecordingSession& Output() {
  static const scrivette::RecordingSession* recording = [] {
    auto* r = new scrivette::RecordingSession(120, 40);
    size_t bytes = 0;
    for (int i = 0; bytes < 8 * 1024 * 1024; ++i) {
      std::string line = "\x1b[32m" + std::to_string(i) + "\x1b[0m  building module_" +
                         std::to_string(i % 977) + " \x1b[1mok\x1b[0m (hunter2 elsewhere)\r\n";
      bytes += line.size();
      r->events.push_back({i * 0.001, "o", std::move(line)});
    }
    return r;
  }();
  return *recording;
}

double Megabytes(const scrivette::RecordingSession& recording) {
  double bytes = 0;
  for (const auto& event : recording.events) bytes += static_cast<double>(event.data.size());
  return bytes / (1024 * 1024);
}

void MaskStringsOnly(benchmark::State& state) {
  scrivette::host::CaptureMasker masker({"hunter2"}, false, nullptr);
  const auto& recording = Output();
  for (auto _ : state) benchmark::DoNotOptimize(masker.MaskRecording(recording));
  state.counters["MB_per_s"] = benchmark::Counter(Megabytes(recording) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

void WithSecretScanner(benchmark::State& state) {
  scrivette::host::CaptureMasker masker({"hunter2"}, true, &scrivette::BuiltInVadorAvazaScanner());
  const auto& recording = Output();
  for (auto _ : state) benchmark::DoNotOptimize(masker.MaskRecording(recording));
  state.counters["MB_per_s"] = benchmark::Counter(Megabytes(recording) * static_cast<double>(state.iterations()),
                                                  benchmark::Counter::kIsRate);
}

BENCHMARK(MaskStringsOnly)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(WithSecretScanner)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
