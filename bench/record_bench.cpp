// Recording overhead: the wall time of recording `seq 1 1000000` in a
// pseudo-terminal against running it plainly into a pipe ("ratio", goal
// below 1.5) and against only draining the same pseudo-terminal without
// recording ("ratio_raw_pty"): the terminal line discipline and the child's
// line-buffered writes to a terminal set a floor no recorder can go below.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

#include "platform/process.h"
#include "platform/pty.h"
#include "record/asciicast.h"
#include "record/pty_recorder.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kCommand = "seq 1 1000000";

double PlainSeconds() {
  scrivette::platform::ProcessOptions options;
  options.file = "/bin/sh";
  options.args = {"-c", kCommand};
  auto start = Clock::now();
  auto result = scrivette::platform::RunProcess(options);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (result.stdout_text.size() < 6888896) throw std::runtime_error("plain run lost output");
  return seconds;
}

double RawPtySeconds() {
  scrivette::platform::PtySpawnOptions options;
  options.application = "/bin/sh";
  options.arguments = {"-c", kCommand};
  options.environment = {{"PATH", "/usr/bin:/bin"}};
  auto start = Clock::now();
  auto pty = scrivette::platform::PtyProcess::Spawn(options);
  char buffer[4096];
  size_t bytes = 0;
  while (true) {
    auto result = pty->Read(buffer, sizeof buffer);
    if (result.status != scrivette::platform::PtyProcess::ReadStatus::kData) break;
    bytes += result.bytes;
  }
  pty->WaitForExit(-1);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (bytes != 6888896 + 1000000) throw std::runtime_error("raw pty lost output");
  return seconds;
}

double RecordSeconds(std::optional<double> coalesce_ms) {
  scrivette::record::RecordOptions options;
  options.command = kCommand;
  options.width = 100;
  options.height = 24;
  options.coalesce_ms = coalesce_ms;
  auto start = Clock::now();
  auto recording = scrivette::record::PtyRecorder::Record(options);
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  size_t bytes = 0;
  for (const auto& event : recording->events) bytes += event.data.size();
  // Each "\n" becomes "\r\n" on the terminal.
  if (bytes != 6888896 + 1000000) throw std::runtime_error("recording lost output");
  return seconds;
}

void RecordingOverhead(benchmark::State& state, std::optional<double> coalesce_ms) {
  double plain = 0;
  double raw = 0;
  double recorded = 0;
  for (auto _ : state) {
    double p = PlainSeconds();
    double w = RawPtySeconds();
    double r = RecordSeconds(coalesce_ms);
    plain += p;
    raw += w;
    recorded += r;
    state.SetIterationTime(r);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["plain_ms"] = benchmark::Counter(plain * 1000 / n);
  state.counters["raw_pty_ms"] = benchmark::Counter(raw * 1000 / n);
  state.counters["record_ms"] = benchmark::Counter(recorded * 1000 / n);
  state.counters["ratio"] = benchmark::Counter(recorded / plain);
  state.counters["ratio_raw_pty"] = benchmark::Counter(recorded / raw);
}

void BM_RecordSeqOneEventPerChunk(benchmark::State& state) { RecordingOverhead(state, 0.0); }
void BM_RecordSeqMergedByFrameRate(benchmark::State& state) {
  RecordingOverhead(state, std::nullopt);
}

BENCHMARK(BM_RecordSeqOneEventPerChunk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RecordSeqMergedByFrameRate)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

// Reading a large asciicast: 200,000 output events of a coloured log line,
// with escapes, as casts of long builds hold them.
void BM_AsciicastRead(benchmark::State& state) {
  std::string cast = "{\"version\": 2, \"width\": 120, \"height\": 40}\n";
  for (int i = 0; i < 200000; ++i) {
    cast += "[" + std::to_string(i * 0.001) +
            ", \"o\", \"\\u001b[32mINFO\\u001b[0m compiling src/module_" + std::to_string(i) +
            ".cpp \\u2192 build/obj_" + std::to_string(i) + ".o\\r\\n\"]\n";
  }
  for (auto _ : state) {
    std::istringstream in(cast);
    auto recording = scrivette::record::AsciicastReader::Read(in);
    benchmark::DoNotOptimize(recording->events.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(cast.size()));
}
BENCHMARK(BM_AsciicastRead)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
