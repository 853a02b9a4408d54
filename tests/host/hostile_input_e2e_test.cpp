// The built program against extreme sizes, endless input and output paths
// that are not plain files: each run is a child with its own umask and, for
// the memory cases, an address-space limit (ulimit -v); its peak resident
// memory comes from wait4.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ids.h"

#if defined(__SANITIZE_ADDRESS__)
#define SCRIVETTE_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SCRIVETTE_TEST_SANITIZED 1
#endif
#endif

namespace scrivette {
namespace {

namespace fs = std::filesystem;

const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

// What the program takes whatever its input: a tiny cast's run peaks at
// about 16 MB.
constexpr long kFixedBaseKb = 64 * 1024;

// The memory goal for outputs that grow with their input: the peak stays
// within three times the output's bytes plus the fixed base. The address
// sanitizer's shadow memory and quarantine are no measure of the program.
void ExpectPeakWithinThreeTimesOutput(long peak_kb, size_t output_bytes, const std::string& what) {
#ifdef SCRIVETTE_TEST_SANITIZED
  (void)peak_kb;
  (void)output_bytes;
  (void)what;
#else
  EXPECT_LE(peak_kb, 3 * static_cast<long>(output_bytes / 1024) + kFixedBaseKb)
      << what << ": peak " << peak_kb << " KB for " << output_bytes << " bytes of output";
#endif
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteAll(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  long peak_kb = 0;
};

struct RunOptions {
  mode_t umask = 022;
  // Address-space limit in KiB (ulimit -v); 0 for none. Not applied under
  // the address sanitizer, which reserves terabytes of address space.
  long limit_kb = 0;
  // Standard output goes to this file instead of being collected.
  std::string stdout_path;
  // A folder searched for tools before PATH.
  std::string tools;
};

class HostileInputE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built";
    dir_ = fs::temp_directory_path() / ("hostile-e2e-" + NewHexId());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  RunResult Run(const std::vector<std::string>& args, const RunOptions& options = {}) {
    const fs::path out = options.stdout_path.empty() ? dir_ / ".stdout" : fs::path(options.stdout_path);
    const fs::path err = dir_ / ".stderr";
    pid_t pid = ::fork();
    if (pid == 0) {
      ::umask(options.umask);
#ifndef SCRIVETTE_TEST_SANITIZED
      if (options.limit_kb > 0) {
        rlimit limit{static_cast<rlim_t>(options.limit_kb) * 1024,
                     static_cast<rlim_t>(options.limit_kb) * 1024};
        ::setrlimit(RLIMIT_AS, &limit);
      }
#endif
      if (!options.tools.empty()) {
        const char* path = ::getenv("PATH");
        ::setenv("PATH", (options.tools + ":" + (path ? path : "")).c_str(), 1);
      }
      if (::chdir(dir_.c_str()) != 0) ::_exit(126);
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      std::vector<char*> argv{const_cast<char*>(kBinary.c_str())};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(kBinary.c_str(), argv.data());
      ::_exit(127);
    }
    RunResult result;
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peak_kb = usage.ru_maxrss;
    if (options.stdout_path.empty()) result.out = ReadAll(out);
    result.err = ReadAll(err);
    return result;
  }

  // A one-event cast of `width` x `height`.
  std::string Cast(int width, int height, const std::string& events = "[0.1,\"o\",\"hi\"]\n") {
    return "{\"version\": 2, \"width\": " + std::to_string(width) +
           ", \"height\": " + std::to_string(height) + "}\n" + events;
  }

  fs::path dir_;
};

// Inputs that would take gigabytes, and outputs over inputs, are refused
// before anything is allocated or written, with a message that says why.
TEST_F(HostileInputE2E, RefusedBeforeAllocatingOrWriting) {
  WriteAll(dir_ / "huge.cast", Cast(10000, 10000));
  WriteAll(dir_ / "v1.cast", "{\"version\": 1, \"width\": 80, \"height\": 24}\n[0.1,\"o\",\"x\"]\n");
  WriteAll(dir_ / "v3.cast", "{\"version\": 3, \"term\": {\"cols\": 80, \"rows\": 24}}\n");
  WriteAll(dir_ / "e.cast", "{\"version\": 2, \"width\": 1e300, \"height\": 24}\n");
  WriteAll(dir_ / "rec.cast", Cast(20, 3));
  const std::string rec = ReadAll(dir_ / "rec.cast");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"cast", "huge.cast", "-o", "out.svg"},
       "Terminal size 10000x10000 is too large: a screen holds at most 1000000 cells"},
      {{"capture", "-w", "10000", "-h", "10000", "-o", "out.svg", "--", "echo hi"},
       "Terminal size 10000x10000 is too large"},
      {{"capture", "-w", "65535", "-h", "65535", "-o", "out.svg", "--", "echo hi"},
       "Terminal size 65535x65535 is too large"},
      {{"capture", "-w", "70000", "-o", "out.svg", "--", "echo hi"}, "--width must be at most 65535."},
      {{"session", "start", "--width", "5000", "--height", "5000", "--", "true"},
       "Terminal size 5000x5000 is too large"},
      {{"cast", "/dev/zero", "-o", "out.svg"}, "Invalid asciicast: line 1 is longer than 67108864 bytes."},
      {{"cast", "v1.cast", "-o", "out.svg"}, "Unsupported asciicast version 1: only version 2 is supported."},
      {{"cast", "v3.cast", "-o", "out.svg"}, "Unsupported asciicast version 3: only version 2 is supported."},
      {{"cast", "e.cast", "-o", "out.svg"}, "Invalid asciicast: line 1: \"width\" is out of range"},
      {{"cast", "rec.cast", "-o", "out.svg", "--video", "--fps", "1000000"}, "--fps must be at most 1000."},
      {{"cast", "rec.cast", "-o", "rec.cast"},
       "The output 'rec.cast' is the same file as the input 'rec.cast'; choose another path."},
      {{"capture", "--in", "rec.cast", "--save-cast", "./rec.cast", "-o", "out.svg"},
       "The --save-cast file './rec.cast' is the same file as the input 'rec.cast'"},
      {{"capture", "--in", "rec.cast", "--verbose=rec.cast", "-o", "out.svg"},
       "The log file 'rec.cast' is the same file as the input 'rec.cast'"},
  };
  for (const Case& c : cases) {
    RunResult run = Run(c.args, RunOptions{022, 1'500'000, {}, {}});
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(run.exit_code, 1) << line << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << line << "\n" << run.err;
    EXPECT_EQ(run.err.find("bad_alloc"), std::string::npos) << line;
    EXPECT_FALSE(fs::exists(dir_ / "out.svg")) << line;
    EXPECT_LT(run.peak_kb, 400'000) << line << ": peak " << run.peak_kb << " KB";
    EXPECT_EQ(ReadAll(dir_ / "rec.cast"), rec) << line << ": the input was changed";
  }
}

// What the writer writes, the reader reads: a wide screen within the cells.
TEST_F(HostileInputE2E, WideCaptureSavesACastThatReadsBack) {
  RunResult capture = Run({"capture", "-w", "20000", "-h", "3", "--save-cast", "w.cast", "-o", "w.svg",
                           "--", "echo wide"});
  ASSERT_EQ(capture.exit_code, 0) << capture.err;
  RunResult cast = Run({"cast", "w.cast", "-o", "again.svg"});
  EXPECT_EQ(cast.exit_code, 0) << cast.err;
  EXPECT_NE(ReadAll(dir_ / "again.svg").find("wide"), std::string::npos);
}

// A long history (200,000 scrolled-off rows) renders under an address-space
// limit and its still holds every row; the peak is printed for the record.
TEST_F(HostileInputE2E, LongHistoryRendersUnderAMemoryLimit) {
  std::string chunk;
  for (int i = 0; i < 200; ++i) chunk += "y\\r\\n";
  std::string events;
  for (int i = 0; i < 1000; ++i) {
    events += "[" + std::to_string(i / 100.0) + ",\"o\",\"" + chunk + "\"]\n";
  }
  WriteAll(dir_ / "yes.cast", Cast(80, 24, events));
  RunResult run = Run({"cast", "yes.cast", "-o", "yes.svg"}, RunOptions{022, 1'000'000, {}, {}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string svg = ReadAll(dir_ / "yes.svg");
  size_t rows = 0;
  for (size_t at = svg.find(">y</text>"); at != std::string::npos; at = svg.find(">y</text>", at + 1)) {
    ++rows;
  }
  EXPECT_EQ(rows, 200'000u);
  ExpectPeakWithinThreeTimesOutput(run.peak_kb, svg.size(), "still of 200000 rows");
  std::cerr << "peak " << run.peak_kb << " KB for 600000 bytes of output; SVG " << svg.size()
            << " bytes\n";
}

// A still keeps what its screen needs, not the recording: its peak stays
// within three times the program's output above a trivial run's peak (plus
// what a trivial run leaves unfilled: the kept output's block and its
// compressor, the history's first chunk), for a million tiny events, for
// a log in as many distinct true colours as lines and for a capture of
// blank lines alike. A child's peak counts this process as it was when
// forked, so the casts are written without holding them.
TEST_F(HostileInputE2E, StillsOfLongRunsStayWithinThreeTimesTheProgramsOutput) {
  [[maybe_unused]] constexpr long kUnfilledKb = 4 * 1024;
  auto cast_of = [&](const std::string& name, int events, const std::string& data) {
    std::ofstream out(dir_ / name, std::ios::binary);
    out << "{\"version\": 2, \"width\": 80, \"height\": 24}\n";
    for (int i = 0; i < events; ++i) out << "[" << i / 1000.0 << ",\"o\",\"" << data << "\"]\n";
  };
  cast_of("tiny.cast", 1, "hi");
  cast_of("ab.cast", 1'000'000, "ab\\r\\n");
  cast_of("nl.cast", 2'000'000, "\\r\\n");
  // 125,000 lines, each in a colour of its own: about four million bytes.
  size_t colours_output = 0;
  {
    std::ofstream out(dir_ / "colours.cast", std::ios::binary);
    out << "{\"version\": 2, \"width\": 80, \"height\": 24}\n";
    for (int event = 0; event < 1250; ++event) {
      out << "[" << event / 1000.0 << ",\"o\",\"";
      for (int line = event * 100; line < event * 100 + 100; ++line) {
        const std::string sgr = "38;2;" + std::to_string(line >> 16) + ";" +
                                std::to_string((line >> 8) & 255) + ";" + std::to_string(line & 255);
        out << "\\u001b[" << sgr << "mc" << 1'000'000 + line << "\\u001b[0m\\r\\n";
        colours_output += 1 + 1 + sgr.size() + 1 + 8 + 4 + 2;
      }
      out << "\"]\n";
    }
  }
  struct Case {
    std::vector<std::string> trivial;
    std::vector<std::string> args;
    std::string out;
    size_t program_output;  // bytes
    std::string text;       // drawn this many times
    size_t drawn;
  } cases[] = {
      {{"cast", "tiny.cast", "-o", "t.svg"}, {"cast", "ab.cast", "-o", "ab.svg"}, "ab.svg", 4'000'000,
       ">ab</text>", 1'000'000},
      {{"cast", "tiny.cast", "-o", "t.svg"}, {"cast", "nl.cast", "-o", "nl.svg"}, "nl.svg", 4'000'000,
       "<text", 0},
      {{"cast", "tiny.cast", "-o", "t.svg"}, {"cast", "colours.cast", "-o", "colours.svg"}, "colours.svg",
       colours_output, ">c1", 125'000},
      {{"capture", "-o", "t.svg", "--", "echo hi"},
       {"capture", "-o", "blank.svg", "--", "yes '' | head -c 4000000"}, "blank.svg", 4'000'000, "<text",
       0},
  };
  for (const Case& c : cases) {
    RunResult trivial = Run(c.trivial);
    ASSERT_EQ(trivial.exit_code, 0) << trivial.err;
    RunResult run = Run(c.args);
    ASSERT_EQ(run.exit_code, 0) << c.out << ": " << run.err;
    const std::string svg = ReadAll(dir_ / c.out);
    ASSERT_TRUE(svg.ends_with("</svg>")) << c.out;
    size_t drawn = 0;
    for (size_t at = svg.find(c.text); at != std::string::npos; at = svg.find(c.text, at + 1)) ++drawn;
    EXPECT_EQ(drawn, c.drawn) << c.out;
    std::cerr << c.out << ": peak " << run.peak_kb << " KB; a trivial run " << trivial.peak_kb << " KB\n";
#ifndef SCRIVETTE_TEST_SANITIZED
    EXPECT_LE(run.peak_kb, 3 * static_cast<long>(c.program_output / 1024) + trivial.peak_kb + kUnfilledKb)
        << c.out << ": peak " << run.peak_kb << " KB for " << c.program_output
        << " bytes of the program's output; a trivial run " << trivial.peak_kb << " KB";
#endif
  }
}

// The still is the same whether or not the run keeps its recording for
// another output (a saved cast, the JSON document): an earlier screen with
// its history, the alternate screen, colours, a chosen frame, a picture,
// from a cast and from a command.
TEST_F(HostileInputE2E, StillsAreTheSameWhetherOrNotTheRecordingIsKept) {
  std::string history;
  for (int i = 0; i < 3000; ++i) history += "[0,\"o\",\"line " + std::to_string(i) + "\\r\\n\"]\n";
  WriteAll(dir_ / "cleared.cast", Cast(30, 5, history + "[1,\"o\",\"\\u001b[H\\u001b[2J\\u001b[3J\"]\n"));
  WriteAll(dir_ / "alternate.cast",
           Cast(30, 5, "[0,\"o\",\"$ top\\r\\n\"]\n[0.5,\"o\",\"\\u001b[?1049h\\u001b[Hfull\"]\n"
                       "[1,\"o\",\"\\u001b[?1049l\"]\n"));
  WriteAll(dir_ / "colours.cast",
           Cast(30, 5, history + "[1,\"o\",\"\\u001b[1;31mred\\u001b[0m \\u001b[44mblue\"]\n"));
  WriteAll(dir_ / "blanked.cast", Cast(30, 5, "[0,\"o\",\"hello\"]\n[1,\"o\",\"\\r\\u001b[K\"]\n"));
  struct Case {
    std::vector<std::string> input;  // after "capture"
    std::vector<std::string> options;
    std::string extension;
  } cases[] = {
      {{"--in", "cleared.cast"}, {}, "svg"},
      {{"--in", "alternate.cast"}, {}, "svg"},
      {{"--in", "colours.cast"}, {}, "svg"},
      {{"--in", "blanked.cast"}, {}, "svg"},
      {{"--in", "colours.cast"}, {"--frame", "2000"}, "svg"},
      {{"--in", "cleared.cast"}, {}, "png"},
      {{"-w", "30", "-h", "5", "--", "seq 1 3000; printf '\\033[1;31mred\\033[0m'"}, {}, "svg"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "s" + std::to_string(n++);
    auto run = [&](const std::vector<std::string>& head, const std::string& out,
                   const std::vector<std::string>& extra) {
      std::vector<std::string> args = head;
      args.insert(args.end(), {"-o", out});
      args.insert(args.end(), c.options.begin(), c.options.end());
      args.insert(args.end(), extra.begin(), extra.end());
      // A command stays behind "--".
      auto command = std::find(c.input.begin(), c.input.end(), "--");
      args.insert(args.begin() + 1, c.input.begin(), command);
      args.insert(args.end(), command, c.input.end());
      RunResult result = Run(args);
      EXPECT_EQ(result.exit_code, 0) << out << ": " << result.err;
      return ReadAll(dir_ / out);
    };
    const std::string ext = "." + c.extension;
    const std::string streamed = run({"capture"}, name + ext, {});
    ASSERT_FALSE(streamed.empty()) << name;
    EXPECT_TRUE(run({"capture"}, name + "-saved" + ext, {"--save-cast", name + ".cast"}) == streamed) << name;
    EXPECT_TRUE(run({"capture"}, name + "-json" + ext, {"--json"}) == streamed) << name;
    if (c.input[0] == "--in") {
      std::vector<std::string> cast = {"cast", c.input[1], "-o", name + "-cast" + ext};
      cast.insert(cast.end(), c.options.begin(), c.options.end());
      RunResult result = Run(cast);
      EXPECT_EQ(result.exit_code, 0) << result.err;
      EXPECT_TRUE(ReadAll(dir_ / (name + "-cast" + ext)) == streamed) << name;
    }
  }
}

// A long animation (20,000 events, one new line each) renders under an
// address-space limit with every frame in it: frames share the rows they
// have in common, so memory follows what the frames changed.
TEST_F(HostileInputE2E, LongAnimationRendersUnderAMemoryLimit) {
  constexpr int kEvents = 20'000;
  // Lines that differ in more columns than a patch of a row covers, so that
  // each is drawn whole.
  auto line = [](int i) {
    char number[8];
    std::snprintf(number, sizeof number, "%06d", i);
    return std::string("line ") + number + number + number + number;
  };
  std::string events;
  for (int i = 0; i < kEvents; ++i) {
    events += "[" + std::to_string(i / 10.0) + ",\"o\",\"" + line(i) + "\\r\\n\"]\n";
  }
  WriteAll(dir_ / "long.cast", Cast(80, 24, events));
  RunResult run = Run({"cast", "long.cast", "--video", "-o", "long.svg"}, RunOptions{022, 1'000'000, {}, {}});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::string svg = ReadAll(dir_ / "long.svg");
  ASSERT_TRUE(svg.ends_with("</svg>")) << svg.substr(svg.size() - std::min<size_t>(svg.size(), 200));
  // Each line is drawn once, in the definition the frames that show it use.
  for (int i : {0, 1, kEvents / 2, kEvents - 2, kEvents - 1}) {
    const std::string text = ">" + line(i) + "</text>";
    const size_t at = svg.find(text);
    EXPECT_NE(at, std::string::npos) << text;
    EXPECT_EQ(svg.find(text, at + 1), std::string::npos) << text << " is drawn twice";
  }
  ExpectPeakWithinThreeTimesOutput(run.peak_kb, svg.size(), "animation of 20000 events");
  std::cerr << "peak " << run.peak_kb << " KB for an animation of " << kEvents << " events; SVG "
            << svg.size() << " bytes\n";
}

// The first bytes of each format's file.
struct Format {
  const char* extension;
  std::string magic;
};
const Format kFormats[] = {{"svg", "<svg"}, {"png", "\x89PNG"}, {"jpg", "\xFF\xD8"}, {"gif", "GIF8"}};

// Devices, FIFOs and descriptor links are written in place for every format:
// replacing them by a regular file would send the output nowhere.
TEST_F(HostileInputE2E, DevicesFifosAndDescriptorLinksAreWrittenInPlace) {
  WriteAll(dir_ / "rec.cast", Cast(20, 3));
  for (const Format& format : kFormats) {
    const std::string ext = format.extension;
    // A FIFO read by another process.
    const fs::path fifo = dir_ / ("pipe." + ext);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = ReadAll(fifo); });
    RunResult to_fifo = Run({"cast", "rec.cast", "-o", fifo.filename().string()});
    reader.join();
    EXPECT_EQ(to_fifo.exit_code, 0) << ext << ": " << to_fifo.err;
    EXPECT_TRUE(S_ISFIFO(ModeOf(fifo))) << ext << ": the FIFO was replaced";
    EXPECT_TRUE(received.starts_with(format.magic)) << ext << ": nothing came through the FIFO";

    // A link to this process's standard output.
    const fs::path link = dir_ / ("stdout-link." + ext);
    fs::create_symlink("/proc/self/fd/1", link);
    const fs::path captured = dir_ / ("captured." + ext);
    RunResult to_link =
        Run({"cast", "rec.cast", "-o", link.filename().string()}, RunOptions{022, 0, captured.string(), {}});
    EXPECT_EQ(to_link.exit_code, 0) << ext << ": " << to_link.err;
    EXPECT_TRUE(S_ISLNK(ModeOf(link))) << ext << ": the descriptor link was replaced";
    EXPECT_TRUE(ReadAll(captured).starts_with(format.magic)) << ext << ": standard output is empty";
  }
  // /dev/stdout itself (as root it could be renamed over).
  const fs::path captured = dir_ / "dev-stdout.svg";
  RunResult run = Run({"cast", "rec.cast", "-o", "/dev/stdout"}, RunOptions{022, 0, captured.string(), {}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(S_ISLNK(ModeOf("/dev/stdout")));
  EXPECT_TRUE(ReadAll(captured).starts_with("<svg"));
}

// New files follow the umask; a replaced file keeps its mode.
TEST_F(HostileInputE2E, NewFilesFollowTheUmaskAndReplacedFilesKeepTheirMode) {
  WriteAll(dir_ / "rec.cast", Cast(20, 3));
  for (const char* ext : {"svg", "png"}) {
    const std::string name = std::string("kept.") + ext;
    WriteAll(dir_ / name, "old");
    ::chmod((dir_ / name).c_str(), 0600);
    RunResult replace = Run({"cast", "rec.cast", "-o", name});
    EXPECT_EQ(replace.exit_code, 0) << replace.err;
    EXPECT_EQ(ModeOf(dir_ / name) & 0777, 0600u) << name;
    EXPECT_NE(ReadAll(dir_ / name), "old");
    for (mode_t mask : {022, 077}) {
      const std::string fresh = "new-" + std::to_string(mask) + "." + ext;
      const std::string frames = "frames-" + std::to_string(mask) + ext;
      RunResult run = Run({"cast", "rec.cast", "-o", fresh, "--save-frames", frames}, RunOptions{mask, 0, {}, {}});
      EXPECT_EQ(run.exit_code, 0) << run.err;
      EXPECT_EQ(ModeOf(dir_ / fresh) & 0777, 0666u & ~mask) << fresh;
      for (const auto& entry : fs::directory_iterator(dir_ / frames)) {
        EXPECT_EQ(ModeOf(entry.path()) & 0777, 0666u & ~mask) << entry.path();
      }
    }
  }
}

// A link at an output path is replaced, never written through; the default
// log name is created only when nothing is there.
TEST_F(HostileInputE2E, LinksAtOutputPathsAreReplacedNotFollowed) {
  WriteAll(dir_ / "rec.cast", Cast(20, 3));
  WriteAll(dir_ / "victim.txt", "keep");
  for (const char* name : {"link.svg", "link.cast", "link.log"}) {
    fs::create_symlink("victim.txt", dir_ / name);
  }
  RunResult run = Run({"capture", "--in", "rec.cast", "-o", "link.svg", "--save-cast", "link.cast",
                       "--verbose", "link.log"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(ReadAll(dir_ / "victim.txt"), "keep");
  for (const char* name : {"link.svg", "link.cast", "link.log"}) {
    EXPECT_TRUE(S_ISREG(ModeOf(dir_ / name))) << name;
    EXPECT_FALSE(ReadAll(dir_ / name).empty()) << name;
  }

  // Links under every default log name of the next few seconds.
  const std::time_t now = std::time(nullptr);
  for (std::time_t t = now - 2; t < now + 20; ++t) {
    char name[64];
    std::tm tm{};
    ::localtime_r(&t, &tm);
    std::strftime(name, sizeof name, "scrivette_%Y%m%d%H%M%S.log", &tm);
    fs::create_symlink("victim.txt", dir_ / name);
  }
  RunResult default_log = Run({"capture", "--in", "rec.cast", "-o", "x.svg", "--verbose"});
  EXPECT_NE(default_log.exit_code, 0);
  EXPECT_NE(default_log.err.find("it already exists"), std::string::npos) << default_log.err;
  EXPECT_EQ(ReadAll(dir_ / "victim.txt"), "keep");
}

// Every name the file system allows works; a target that cannot be created
// fails before the command runs, saying so.
TEST_F(HostileInputE2E, TargetNamesAreCheckedBeforeRecording) {
  WriteAll(dir_ / "plain.txt", "a file, not a folder");
  const std::string longest = std::string(251, 'n') + ".svg";
  RunResult ok = Run({"capture", "-w", "20", "-h", "3", "-o", longest, "--", "echo long"});
  EXPECT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_TRUE(fs::exists(dir_ / longest));

  struct Case {
    std::string output;
    std::string message;
  } cases[] = {
      {std::string(252, 'n') + ".svg", "File name too long"},
      {"plain.txt/x.png", "Not a directory"},
      {"plain.txt/x.jpg", "Not a directory"},
      {".", "it is a directory"},
  };
  for (const Case& c : cases) {
    RunResult run = Run({"capture", "-w", "20", "-h", "3", "-o", c.output, "--", "touch ran"});
    EXPECT_EQ(run.exit_code, 1) << c.output;
    EXPECT_NE(run.err.find("Could not write '" + c.output + "'"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("librsvg"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(dir_ / "ran")) << c.output << ": the command ran";
  }
}

// File names are shown with their control characters escaped.
TEST_F(HostileInputE2E, ControlCharactersInNamesAreEscaped) {
  WriteAll(dir_ / "rec.cast", Cast(20, 3));
  const std::string name = "a\x1b[31mb\x07\xc2\x9b" "c.svg";
  RunResult run = Run({"cast", "rec.cast", "-o", name});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::exists(dir_ / name));
  EXPECT_NE(run.err.find("Generated: a\\x1b[31mb\\x07\\xc2\\x9bc.svg"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\x1b'), std::string::npos);
  EXPECT_EQ(run.err.find('\x07'), std::string::npos);
}

// A tool that fails leaves the user's earlier file as it was (the tool here
// empties its output before failing, as rsvg-convert does).
TEST_F(HostileInputE2E, AFailingToolKeepsTheEarlierFile) {
  WriteAll(dir_ / "rec.cast", Cast(20, 3));
  RunResult first = Run({"cast", "rec.cast", "-o", "keep.png"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const std::string good = ReadAll(dir_ / "keep.png");
  const fs::path tools = dir_ / "tools";
  fs::create_directories(tools);
  WriteAll(tools / "rsvg-convert",
           "#!/bin/sh\nfor last; do :; done\n: > \"$last\"\necho 'cannot draw' >&2\nexit 3\n");
  fs::permissions(tools / "rsvg-convert", fs::perms::owner_all);
  RunResult failing = Run({"cast", "rec.cast", "--svg-converter", "rsvg-convert", "-o", "keep.png"},
                          RunOptions{022, 0, {}, tools.string()});
  EXPECT_EQ(failing.exit_code, 1) << failing.err;
  EXPECT_NE(failing.err.find("rsvg-convert exited with code 3."), std::string::npos) << failing.err;
  EXPECT_TRUE(ReadAll(dir_ / "keep.png") == good) << "the earlier picture was changed";
  for (const auto& entry : fs::directory_iterator(dir_)) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".scv-")) << entry.path();
  }
}

}  // namespace
}  // namespace scrivette
