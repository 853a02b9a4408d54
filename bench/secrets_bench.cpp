// What it measures: the built-in secret scanner (VadorAvaza::Scan, all 465
// rules) on the texts its two callers hand it: a 200x50 screen of terminal
// text scanned in normal mode as the SVG masks do (goal: under 1 ms), one log
// line as the masking logger does (goal: under 20 us), and an 8 MiB mix of
// source code, logs and prose with a few credentials, in MB/s on one core
// (goal: at least 60 MB/s), and the same mix dense with keywords as a worse
// case. Inputs are generated first from fixed seeds, and
// one untimed scan builds the expressions the text needs; only scans are
// timed.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "secrets/vador_avaza.h"

namespace scrivette {
namespace {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint32_t Next() {
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(state_ >> 33);
  }
  uint32_t Below(uint32_t n) { return Next() % n; }
  template <typename T>
  const T& Pick(const std::vector<T>& v) { return v[Below(static_cast<uint32_t>(v.size()))]; }

 private:
  uint64_t state_;
};

const std::vector<std::string> kCommonWords = {
    "the", "of", "and", "a", "to", "in", "is", "you", "that", "it", "he", "was", "for", "on",
    "are", "as", "with", "his", "they", "at", "be", "this", "have", "from", "or", "one", "had",
    "by", "word", "but", "not", "what", "all", "were", "we", "when", "your", "can", "said",
    "there", "use", "an", "each", "which", "she", "do", "how", "their", "if", "will", "up",
    "other", "about", "out", "many", "then", "them", "these", "so", "some", "her", "would",
    "make", "like", "him", "into", "time", "has", "look", "two", "more", "write", "go", "see",
    "number", "no", "way", "could", "people", "my", "than", "first", "water", "been", "call",
    "who", "oil", "its", "now", "find", "long", "down", "day", "did", "get", "come", "made",
    "may", "part", "server", "request", "response", "value", "buffer", "window", "record",
    "file", "build", "test", "error", "list", "table", "line", "page", "data", "system",
};

// Words that are anchors of the rules: keywords of assignments and of the
// generic rules, met in ordinary text now and then.
const std::vector<std::string> kKeywords = {
    "access", "token", "user", "account", "login", "secret", "key", "password", "client",
    "storage", "tenant", "email", "api", "auth", "credential", "home", "users", "curl",
};

const std::vector<std::string> kIdentifiers = {
    "buffer", "count", "index", "result", "options", "config", "request", "response", "session",
    "payload", "item", "node", "value", "name", "size", "offset", "length", "data", "path", "file",
    "line", "width", "height", "parser", "writer", "reader", "stream", "queue", "entry", "state",
};

const std::vector<std::string> kKeywordIdentifiers = {
    "token", "user_id", "api_client", "access_level", "key_size", "secret_store", "account_name",
    "login_time", "email_sender", "auth_handler", "credentials", "tenant_id",
};

// The share, in thousandths, of words and identifiers that are keywords:
// ordinary text names a user or a key now and then; the dense variant is a
// text about credentials, where they come up all the time.
int g_keyword_permille = 20;

const std::string& Word(Rng& rng) {
  if (rng.Below(1000) < static_cast<uint32_t>(g_keyword_permille)) return rng.Pick(kKeywords);
  return rng.Pick(kCommonWords);
}

const std::string& Identifier(Rng& rng) {
  if (rng.Below(1000) < static_cast<uint32_t>(g_keyword_permille) * 5) return rng.Pick(kKeywordIdentifiers);
  return rng.Pick(kIdentifiers);
}

std::string Words(Rng& rng, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += Word(rng);
  }
  return s;
}

std::string SourceLine(Rng& rng) {
  switch (rng.Below(6)) {
    case 0:
      return "  const auto " + Identifier(rng) + " = " + Identifier(rng) + "->Get(" +
             std::to_string(rng.Below(1000)) + ");";
    case 1:
      return "  if (" + Identifier(rng) + ".empty()) return " + Identifier(rng) + ";";
    case 2:
      return "  // " + Words(rng, 8 + static_cast<int>(rng.Below(8)));
    case 3:
      return "def " + Identifier(rng) + "(self, " + Identifier(rng) + ", " +
             Identifier(rng) + "=None):";
    case 4:
      return "    self." + Identifier(rng) + " = " + Identifier(rng) + "[\"" +
             Word(rng) + "\"]";
    default:
      return "  for (size_t i = 0; i < " + Identifier(rng) + ".size(); ++i) {";
  }
}

std::string LogLine(Rng& rng) {
  static const std::vector<std::string> levels = {"INFO", "DEBUG", "WARN", "ERROR"};
  std::string line = "2025-03-04 05:" + std::to_string(10 + rng.Below(50)) + ":" +
                     std::to_string(10 + rng.Below(50)) + "." + std::to_string(100 + rng.Below(900)) +
                     " " + rng.Pick(levels) + " ";
  switch (rng.Below(5)) {
    case 0:
      return line + "GET https://api.example.com/v1/" + Identifier(rng) + "?page=" +
             std::to_string(rng.Below(100)) + " 200 " + std::to_string(rng.Below(900)) + "ms";
    case 1:
      return line + "worker " + std::to_string(rng.Below(64)) + " read " +
             std::to_string(rng.Below(65536)) + " bytes from /home/runner/work/app/data.bin";
    case 2:
      return line + "user " + Word(rng) + " logged in from 10.0." + std::to_string(rng.Below(255)) +
             "." + std::to_string(rng.Below(255));
    case 3:
      return line + "Scrivette.PtyRecorder: " + Words(rng, 6);
    default:
      return line + "retrying " + Identifier(rng) + " after timeout (attempt " +
             std::to_string(rng.Below(5)) + ")";
  }
}

std::string Credential(Rng& rng) {
  static const std::vector<std::string> forms = {
      "export GITHUB_TOKEN=ghp_0123456789abcdefghijklmnopqrstuvwxyz",
      "DATABASE_URL=postgres://admin:s3cretpass@db.example.com:5432/app",
      "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
      "password = \"hunter2hunter2\"",
      "curl -H \"Authorization: Bearer abcdefgh12345678\" https://api.example.com",
      "slack: xoxb-1234567890-1234567890123-AbCdEfGhIjKlMnOpQrStUvWx",
  };
  (void)rng;
  return rng.Pick(forms);
}

std::string MixedText(size_t bytes, uint64_t seed) {
  Rng rng(seed);
  std::string text;
  text.reserve(bytes + 256);
  while (text.size() < bytes) {
    uint32_t kind = rng.Below(1000);
    if (kind < 2) {
      text += Credential(rng);
    } else if (kind < 400) {
      text += SourceLine(rng);
    } else if (kind < 750) {
      text += LogLine(rng);
    } else {
      text += Words(rng, 10 + static_cast<int>(rng.Below(10)));
    }
    text += '\n';
  }
  return text;
}

// A screen as the masks scan it: 50 rows of at most 200 columns, trailing
// blanks removed, one line feed between rows.
std::string ScreenText() {
  Rng rng(42);
  std::string text;
  for (int row = 0; row < 50; ++row) {
    std::string line;
    switch (rng.Below(4)) {
      case 0: line = LogLine(rng); break;
      case 1: line = SourceLine(rng); break;
      case 2: line = "user@host:~/projects/app$ ls -la " + Identifier(rng); break;
      default: line = Words(rng, 25); break;
    }
    if (row == 20) line = "export GITHUB_TOKEN=ghp_0123456789abcdefghijklmnopqrstuvwxyz";
    if (line.size() > 200) line.resize(200);
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (row) text += '\n';
    text += line;
  }
  return text;
}

void Run(benchmark::State& state, const std::string& text) {
  std::vector<VadorAvazaFinding> findings;
  VadorAvaza::Scan(text, &findings, VadorAvazaScanMode::kNormal);
  size_t found = 0;
  for (auto _ : state) {
    findings.clear();
    found = VadorAvaza::Scan(text, &findings, VadorAvazaScanMode::kNormal);
    benchmark::DoNotOptimize(findings.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
  state.counters["findings"] = static_cast<double>(found);
}

void BM_Screen200x50(benchmark::State& state) {
  static const std::string text = ScreenText();
  Run(state, text);
}
BENCHMARK(BM_Screen200x50)->Unit(benchmark::kMicrosecond);

void BM_LogLine(benchmark::State& state) {
  static const std::string text =
      "[2025-03-04 05:06:07.123] Scrivette.PtyRecorder: read 4096 bytes from the pty of "
      "/bin/sh -c 'make test' (exit code 0, 12 events, user time 0.42 s)";
  Run(state, text);
}
BENCHMARK(BM_LogLine)->Unit(benchmark::kMicrosecond);

void BM_Mixed8MiB(benchmark::State& state) {
  static const std::string text = MixedText(8 << 20, 2024);
  Run(state, text);
}
BENCHMARK(BM_Mixed8MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same mix with a keyword in every sixth word of prose and most
// identifiers named after credentials: nearly every line wakes some rule.
void BM_KeywordDense8MiB(benchmark::State& state) {
  static const std::string text = [] {
    int saved = g_keyword_permille;
    g_keyword_permille = 160;
    std::string t = MixedText(8 << 20, 2024);
    g_keyword_permille = saved;
    return t;
  }();
  Run(state, text);
}
BENCHMARK(BM_KeywordDense8MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace scrivette

BENCHMARK_MAIN();
