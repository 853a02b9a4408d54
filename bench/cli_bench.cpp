// What the command line costs at start-up: building the tree, parsing a long
// capture line into AppOptions, and rendering the coloured help. Every run
// of the program pays one of these before any work starts.
#include <benchmark/benchmark.h>

#include "cli/help_formatter.h"
#include "cli/scrivette_command_line.h"

namespace scrivette {
namespace {

int Nothing(AppOptions&, const cli::ParseResult&, cli::Invocation&) { return 0; }

// Twenty options of every kind, as a documentation author might write them.
const std::vector<std::string> kCaptureLine = {
    "capture", "-o", "x.svg", "--format", "png", "-w", "80", "-h", "24", "--theme", "nord", "--window", "macos",
    "--margin", "10", "--padding", "5", "--font", "Mono", "--fontsize", "14", "--mask", "a", "b", "--fps", "10",
    "--timing", "realtime", "--sleep", "1", "--fadeout", "1", "--coalesce-ms", "auto", "--size", "800x",
    "--crop-top", "1", "--crop-left", "2", "--no-colorenv", "--", "git", "log", "--oneline"};

void BM_CreateCommandLine(benchmark::State& state) {
  for (auto _ : state) {
    auto command_line = ScrivetteCommandLine::Create(Nothing);
    benchmark::DoNotOptimize(command_line.get());
  }
}
BENCHMARK(BM_CreateCommandLine);

// Tree, rewrite, parse and mapping: the whole start-up of a capture.
void BM_ParseCaptureLine(benchmark::State& state) {
  for (auto _ : state) {
    auto command_line = ScrivetteCommandLine::Create(Nothing);
    cli::ParseResult parse = command_line->Parse(kCaptureLine);
    AppOptions options;
    std::string error;
    bool ok = command_line->TryCreateOptions(
        parse, {.kind = CommandKind::kCapture, .command = command_line->capture_command_argument()}, options, &error);
    if (!ok) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(options);
  }
}
BENCHMARK(BM_ParseCaptureLine);

void BM_ColoredCaptureHelp(benchmark::State& state) {
  auto command_line = ScrivetteCommandLine::Create(Nothing);
  cli::ParseResult parse = command_line->Parse({"capture", "--help"});
  for (auto _ : state) {
    std::string help = AnsiHelpFormatter::Colorize(ScrivetteCommandLine::FormatHelp(parse, 0));
    benchmark::DoNotOptimize(help);
  }
}
BENCHMARK(BM_ColoredCaptureHelp);

void BM_BashCompletionScript(benchmark::State& state) {
  auto command_line = ScrivetteCommandLine::Create(Nothing);
  for (auto _ : state) {
    std::string script = ScrivetteCommandLine::NormalizeGeneratedCompletionScript(
        "bash", ScrivetteCommandLine::GenerateCompletionScript(command_line->root(), "bash"));
    benchmark::DoNotOptimize(script);
  }
}
BENCHMARK(BM_BashCompletionScript);

}  // namespace
}  // namespace scrivette

BENCHMARK_MAIN();
