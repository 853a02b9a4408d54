// What it measures: bytes per second of terminal output applied to a screen
// (AnsiParser::Process into a ScreenBuffer), fed in 4 KiB pieces as a pty
// read would deliver them, for six kinds of output: plain ASCII text,
// SGR-heavy compiler logs, a full-screen TUI redraw stream, UTF-8 with wide
// characters, emoji and combining marks, all of them mixed, and bare line
// feeds (every byte scrolls a blank row into the scrollback). Inputs are
// generated first from fixed seeds; only feeding them is timed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "terminal/ansi_parser.h"
#include "terminal/screen_buffer.h"
#include "theme/theme.h"

namespace scrivette {
namespace {

constexpr size_t kStreamBytes = 2 << 20;
constexpr size_t kReadSize = 4096;
constexpr int kWidth = 120;
constexpr int kHeight = 40;

// A small fixed-seed generator, the same sequence on every platform.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

std::string Word(Rng& rng) {
  std::string w;
  const uint32_t len = 2 + rng.Below(9);
  for (uint32_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng.Below(26)));
  return w;
}

std::string PlainText() {
  Rng rng(1);
  std::string out;
  while (out.size() < kStreamBytes) {
    std::string line;
    const uint32_t target = 20 + rng.Below(kWidth - 20);
    while (line.size() < target) line += Word(rng) + ' ';
    out += line + "\r\n";
  }
  return out;
}

std::string CompilerLog() {
  Rng rng(2);
  std::string out;
  const char* kinds[] = {"\x1b[1;31merror: \x1b[0m", "\x1b[1;35mwarning: \x1b[0m",
                         "\x1b[1;36mnote: \x1b[0m"};
  while (out.size() < kStreamBytes) {
    out += "\x1b[1msrc/" + Word(rng) + "/" + Word(rng) + ".cpp:" +
           std::to_string(rng.Below(2000)) + ":" + std::to_string(rng.Below(80)) +
           ": \x1b[0m" + kinds[rng.Below(3)] + "\x1b[1m" + Word(rng) + " " + Word(rng) +
           " '\x1b[01m\x1b[K" + Word(rng) + "\x1b[m\x1b[K' " + Word(rng) + "\x1b[0m\r\n";
    out += "  " + std::to_string(rng.Below(999)) + " | " + Word(rng) + "(" + Word(rng) +
           ", \x1b[38;5;" + std::to_string(rng.Below(256)) + "m" + Word(rng) +
           "\x1b[39m);\r\n      | \x1b[1;32m   ^~~~~~\x1b[0m\r\n";
  }
  return out;
}

std::string TuiRedraw() {
  Rng rng(3);
  std::string out = "\x1b[?1049h\x1b[?25l";
  while (out.size() < kStreamBytes) {
    switch (rng.Below(6)) {
      case 0:  // a status bar
        out += "\x1b[" + std::to_string(kHeight) + ";1H\x1b[7m " + Word(rng) + " " +
               Word(rng) + "\x1b[K\x1b[0m";
        break;
      case 1:  // scroll a list inside a region
        out += "\x1b[3;" + std::to_string(kHeight - 2) + "r\x1b[" +
               std::to_string(kHeight - 2) + ";1H\x1b[2S\x1b[1;" +
               std::to_string(kHeight) + "r";
        break;
      case 2:  // insert and delete lines
        out += "\x1b[" + std::to_string(3 + rng.Below(kHeight - 4)) + ";1H\x1b[" +
               std::to_string(1 + rng.Below(3)) + (rng.Below(2) ? "L" : "M");
        break;
      case 3:  // redraw a few cells here and there
        for (int i = 0; i < 8; ++i) {
          out += "\x1b[" + std::to_string(1 + rng.Below(kHeight)) + ";" +
                 std::to_string(1 + rng.Below(kWidth - 10)) + "H\x1b[38;2;" +
                 std::to_string(rng.Below(256)) + ";" + std::to_string(rng.Below(256)) +
                 ";80m" + Word(rng) + "\x1b[0m";
        }
        break;
      case 4:  // full-width rows
        for (int r = 0; r < 5; ++r) {
          out += "\x1b[" + std::to_string(2 + rng.Below(kHeight - 2)) + ";1H\x1b[4" +
                 std::to_string(rng.Below(8)) + "m" + std::string(kWidth, 'x') + "\x1b[0m";
        }
        break;
      default:  // leave and re-enter the alternate screen now and then
        if (rng.Below(20) == 0) out += "\x1b[?1049l\x1b[?1049h\x1b[2J";
        out += "\x1b[H\x1b[1;34m" + Word(rng) + "\x1b[0m\x1b[K";
        break;
    }
  }
  return out + "\x1b[?1049l\x1b[?25h";
}

std::string Unicode() {
  Rng rng(4);
  const char* pieces[] = {
      "\xE4\xB8\xAD", "\xE6\x96\x87", "\xED\x95\x9C", "\xE3\x81\x82",  // CJK, Hangul, kana
      "\xF0\x9F\x98\x80", "\xF0\x9F\x9A\x80", "\xF0\x9F\xA6\x80",      // emoji
      "e\xCC\x81", "a\xCC\x88", "n\xCC\x83",                           // with marks
      "\xE2\x9D\xA4\xEF\xB8\x8F",                                      // with VS16
      "\xC3\xA9", "\xCE\xB1", "\xD0\xB6", "word ", "\xE2\x94\x80",      // narrow
  };
  std::string out;
  while (out.size() < kStreamBytes) {
    for (int i = 0; i < 30; ++i) out += pieces[rng.Below(16)];
    out += "\r\n";
  }
  return out;
}

void Feed(benchmark::State& state, const std::string& input) {
  const Theme& theme = Theme::Dark();
  for (auto _ : state) {
    state.PauseTiming();
    auto buffer = std::make_unique<ScreenBuffer>(kWidth, kHeight, theme);
    auto parser = std::make_unique<AnsiParser>(*buffer, theme);
    state.ResumeTiming();
    for (size_t i = 0; i < input.size(); i += kReadSize) {
      parser->Process(std::string_view(input).substr(i, kReadSize));
    }
    benchmark::DoNotOptimize(buffer->CursorRow());
    state.PauseTiming();
    parser.reset();
    buffer.reset();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(input.size()));
}

std::string LineFeeds() { return std::string(kStreamBytes, '\n'); }

const std::string& Input(int which) {
  static const std::string inputs[] = {PlainText(), CompilerLog(), TuiRedraw(), Unicode(),
                                       PlainText() + CompilerLog() + TuiRedraw() + Unicode(),
                                       LineFeeds()};
  return inputs[which];
}

void BM_PlainAscii(benchmark::State& s) { Feed(s, Input(0)); }
void BM_SgrCompilerLog(benchmark::State& s) { Feed(s, Input(1)); }
void BM_TuiRedraw(benchmark::State& s) { Feed(s, Input(2)); }
void BM_Utf8WideEmojiMarks(benchmark::State& s) { Feed(s, Input(3)); }
void BM_Mix(benchmark::State& s) { Feed(s, Input(4)); }
void BM_BareLineFeeds(benchmark::State& s) { Feed(s, Input(5)); }

BENCHMARK(BM_PlainAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SgrCompilerLog)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TuiRedraw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Utf8WideEmojiMarks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mix)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareLineFeeds)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace scrivette

BENCHMARK_MAIN();
