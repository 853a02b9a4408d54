// End-to-end runs of the built program: each test gets a fresh directory,
// runs build/scrivette as a child process and checks what a user sees:
// standard output, standard error, the exit code and the written files.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/ids.h"
#include "platform/process.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kBinary = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
  std::chrono::milliseconds elapsed{0};
};

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class CaptureE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(kBinary)) << kBinary << " is not built";
    dir_ = fs::temp_directory_path() / ("host-e2e-" + NewHexId());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  platform::ProcessOptions Options(const std::vector<std::string>& args) {
    platform::ProcessOptions options;
    options.file = kBinary;
    options.args = args;
    options.working_directory = dir_.string();
    options.env_overrides = env_;
    return options;
  }

  RunResult Run(const std::vector<std::string>& args) {
    auto start = std::chrono::steady_clock::now();
    platform::ProcessResult result = platform::RunProcess(Options(args), {}, {}, 120s);
    RunResult run;
    run.exit_code = result.exit_code;
    run.out = result.stdout_text;
    run.err = result.stderr_text;
    run.elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return run;
  }

  // Starts the program with a verbose log, waits until the log holds
  // `marker` (the road has reached that step), sends `signal_number` and
  // waits for the program to end.
  RunResult RunAndSignal(std::vector<std::string> args, const std::string& marker,
                         int signal_number) {
    std::string log = Path("signal-" + NewHexId() + ".log");
    // Options go before "--" (or at the end), after any sub-command word.
    auto separator = std::find(args.begin(), args.end(), std::string("--"));
    args.insert(separator, {"--verbose", log});
    auto start = std::chrono::steady_clock::now();
    auto process = platform::Process::Start(Options(args));
    auto deadline = start + 60s;
    while (ReadAll(log).find(marker) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline && !process->HasExited()) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(ReadAll(log).find(marker), std::string::npos) << "never logged: " << marker;
    auto signalled = std::chrono::steady_clock::now();
    kill(process->Pid(), signal_number);
    RunResult run;
    run.exit_code = process->Wait();
    run.out = process->StdoutText();
    run.err = process->StderrText();
    run.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - signalled);
    return run;
  }

  std::string Path(const std::string& name) const { return (dir_ / name).string(); }

  // The document of a --json run: exactly one line on standard output.
  static nlohmann::json OneJsonLine(const std::string& out) {
    EXPECT_FALSE(out.empty());
    EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
    for (unsigned char c : out) EXPECT_LT(c, 0x80) << "non-ASCII byte in " << out;
    return nlohmann::json::parse(out);
  }

  static void ExpectWellFormedSvg(const std::string& path) {
    platform::ProcessOptions xml;
    xml.file = "python3";
    xml.args = {"-c", "import xml.dom.minidom,sys; xml.dom.minidom.parse(sys.argv[1])", path};
    auto parsed = platform::RunProcess(xml);
    EXPECT_EQ(parsed.exit_code, 0) << parsed.stderr_text;
    platform::ProcessOptions rsvg;
    rsvg.file = "rsvg-convert";
    rsvg.args = {path, "-o", path + ".png"};
    auto rendered = platform::RunProcess(rsvg);
    EXPECT_EQ(rendered.exit_code, 0) << rendered.stderr_text;
    EXPECT_GT(fs::file_size(path + ".png"), 100u);
  }

  fs::path dir_;
  std::map<std::string, std::optional<std::string>> env_;
};

TEST_F(CaptureE2E, JsonDocumentAndSvgOfACompletedCapture) {
  std::string out = Path("t.svg");
  RunResult run = Run({"capture", "--json", "-o", out, "--", "printf 'h\\303\\251 <&>\\n'"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with(
      R"({"schemaVersion":1,"status":"completed","exitCode":0,"durationMs":)"))
      << run.out;
  EXPECT_NE(run.out.find(R"("screen":{"width":100,"height":24,"text":"h\u00E9 \u003C\u0026\u003E","truncated":false},)"
                         R"("artifact":{"path":")" + out + R"(","format":"svg"},"frames":[]})" "\n"),
            std::string::npos)
      << run.out;
  nlohmann::json doc = OneJsonLine(run.out);
  EXPECT_GT(doc["durationMs"].get<double>(), 0);
  EXPECT_EQ(run.err, "Generated: " + out + "\n");

  ExpectWellFormedSvg(out);
  std::string svg = ReadAll(out);
  // 100 x 24 cells of 8.4 x 18 px inside the default padding of 8.
  EXPECT_TRUE(svg.starts_with(R"(<svg xmlns="http://www.w3.org/2000/svg" width="856" height="448" viewBox="0 0 856 448")"))
      << svg.substr(0, 200);
  EXPECT_NE(svg.find(R"(<rect width="840" height="432" fill="#1e1e1e"/>)"), std::string::npos);
  EXPECT_NE(svg.find(">h\xC3\xA9 &lt;&amp;&gt;</text>"), std::string::npos);
}

TEST_F(CaptureE2E, TimeoutEndsTheRecordingWithAPartialPicture) {
  std::string out = Path("p.svg");
  RunResult run = Run({"capture", "--json", "--timeout", "1", "-o", out, "--", "echo hi; sleep 30"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The command would run for 30 s; the time-out ends it long before.
  EXPECT_LT(run.elapsed, 15s);
  EXPECT_GE(run.elapsed, 900ms);
  EXPECT_EQ(run.err, "Generated (partial): " + out + "\n");
  nlohmann::json doc = OneJsonLine(run.out);
  EXPECT_EQ(doc["status"], "partial");
  EXPECT_EQ(doc["screen"]["text"], "hi");
  EXPECT_NE(ReadAll(out).find(">hi</text>"), std::string::npos);
}

TEST_F(CaptureE2E, InterruptDuringRecordingWritesThePartialPicture) {
  std::string out = Path("int.svg");
  RunResult run = RunAndSignal({"-o", out, "--", "echo started; sleep 30"},
                               "preview=started", SIGINT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_LT(run.elapsed, 15s);
  EXPECT_NE(run.err.find("Generated (partial): " + out), std::string::npos) << run.err;
  EXPECT_NE(ReadAll(out).find(">started</text>"), std::string::npos);
}

TEST_F(CaptureE2E, TerminationRequestDuringRecordingAlsoEndsPartial) {
  std::string out = Path("term.svg");
  RunResult run = RunAndSignal({"capture", "--json", "-o", out, "--", "echo started; sleep 30"},
                               "preview=started", SIGTERM);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(OneJsonLine(run.out)["status"], "partial");
}

TEST_F(CaptureE2E, SignalGraceEndsAStuckRunWith130Or143) {
  // Reading a named pipe that nobody writes blocks until the grace period
  // after the signal runs out.
  std::string fifo = Path("input.cast");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    int signal_number;
    int exit_code;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    RunResult run = RunAndSignal({"cast", fifo, "-o", Path("stuck.svg")},
                                 "Input source: asciicast file.", c.signal_number);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    // The grace period runs from the signal.
    EXPECT_GE(run.elapsed, 1900ms);
    EXPECT_LT(run.elapsed, 15s);
    EXPECT_FALSE(fs::exists(Path("stuck.svg")));
  }
}

TEST_F(CaptureE2E, VerboseLogMasksTheMaskStrings) {
  std::string log = Path("v.log");
  std::string out = Path("m.svg");
  RunResult run = Run({"--verbose", log, "--mask", "hunter2", "-o", out, "--", "echo hunter2"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::string content = ReadAll(log);
  ASSERT_FALSE(content.empty());
  EXPECT_EQ(content.find("hunter2"), std::string::npos) << content;
  EXPECT_EQ(ReadAll(out).find("hunter2"), std::string::npos);
  std::regex line_re(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] .*)");
  std::istringstream lines(content);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) {
    if (line.starts_with("[")) {
      EXPECT_TRUE(std::regex_match(line, line_re)) << line;
    }
    all.push_back(line);
  }
  ASSERT_GE(all.size(), 4u);
  EXPECT_NE(all[0].find("] Application started. Version="), std::string::npos);
  EXPECT_NE(content.find("] Input source: PTY command. Command=echo ******* Width=100 Height=24\n"),
            std::string::npos);
  EXPECT_NE(content.find("] Output file written: " + out + "\n"), std::string::npos);
}

TEST_F(CaptureE2E, StandardOutputCarriesOnlyTheSvg) {
  RunResult run = Run({"--stdout", "--", "echo to-stdout"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("<svg ")) << run.out.substr(0, 100);
  EXPECT_TRUE(run.out.ends_with("</svg>") || run.out.ends_with("</svg>\n"));
  EXPECT_NE(run.out.find(">to-stdout</text>"), std::string::npos);
  EXPECT_EQ(run.err, "Generated: (stdout)\n");
  EXPECT_FALSE(fs::exists(Path("output.svg")));
}

TEST_F(CaptureE2E, ColourOverridesReachTheCommandUnlessSwitchedOff) {
  env_["TERM"] = "dumb";
  env_["COLORTERM"] = std::nullopt;
  env_["FORCE_COLOR"] = std::nullopt;
  const std::string command = "echo \"[$TERM][$COLORTERM][$FORCE_COLOR]\"";
  RunResult run = Run({"capture", "--json", "-o", Path("env.svg"), "--", command});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(OneJsonLine(run.out)["screen"]["text"], "[xterm-256color][truecolor][3]");
  run = Run({"capture", "--json", "--no-colorenv", "-o", Path("env.svg"), "--", command});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(OneJsonLine(run.out)["screen"]["text"], "[dumb][][]");
}

TEST_F(CaptureE2E, NoInputSourceIsAUsageFailure) {
  std::string log = Path("v.log");
  RunResult run = Run({"-o", Path("x.svg"), "--verbose", log});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err,
            "No input source specified.\n"
            "Usage:\n"
            "  scrivette \"your-command with args\" [options]\n"
            "  scrivette [options] -- your-command with args\n"
            "  scrivette cast path/to/file.cast [options]\n"
            "For more details, see --help.\n");
  EXPECT_NE(ReadAll(log).find("] Unhandled exception occurred: No input source specified."),
            std::string::npos);
}

TEST_F(CaptureE2E, VideoModeWritesAnAnimatedSvg) {
  std::string out = Path("anim.svg");
  RunResult run = Run({"--video", "-o", out, "--", "echo first; sleep 0.3; echo second"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ExpectWellFormedSvg(out);
  std::string svg = ReadAll(out);
  EXPECT_TRUE(svg.find("<animate") != std::string::npos || svg.find("<set") != std::string::npos);
  EXPECT_NE(svg.find(">first</text>"), std::string::npos);
  EXPECT_NE(svg.find(">second</text>"), std::string::npos);
}

// Without a keyboard (standard input at its end) the interactive session
// ends at once instead of waiting for the program, and nothing is saved.
TEST_F(CaptureE2E, InteractiveCaptureWithoutAKeyboardEndsWithItsInput) {
  RunResult run = Run({"-i", "-o", Path("x.svg"), "--", "sh", "-c", "sleep 20"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_LT(run.elapsed, 15s);
  EXPECT_NE(run.out.find("scrivette interactive mode finished\n"), std::string::npos) << run.out;
  // Standard output is no terminal: no clearing and no overlay.
  EXPECT_EQ(run.out.find("\x1b[2J"), std::string::npos);
  for (const auto& entry : fs::directory_iterator(fs::path(Path("x.svg")).parent_path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("x")) << entry.path();
  }
}

TEST_F(CaptureE2E, OutputWithoutExtensionIsAnSvgFile) {
  RunResult run = Run({"capture", "--json", "-o", Path("shot"), "--", "echo shot"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(OneJsonLine(run.out)["artifact"]["format"], "svg");
  EXPECT_TRUE(ReadAll(Path("shot")).starts_with("<svg "));
}

TEST_F(CaptureE2E, UnwritableOutputFailsWithTheMessageAndExitCode1) {
  std::ofstream(Path("blocker")) << "a file, not a directory";
  std::string log = Path("v.log");
  RunResult run = Run({"--verbose", log, "-o", Path("blocker/sub/x.svg"), "--", "echo hi"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("blocker"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Generated"), std::string::npos);
  // The log is complete: the environment was restored after the failure.
  std::string content = ReadAll(log);
  EXPECT_NE(content.find("Unhandled exception occurred: "), std::string::npos);
  EXPECT_NE(content.find("Restored temporary environment variable overrides."), std::string::npos);
}

TEST_F(CaptureE2E, SavedCastRendersTheSameScreen) {
  std::string cast = Path("saved.cast");
  RunResult first = Run({"capture", "--json", "--save-cast", cast, "-o", Path("a.svg"), "--",
                         "printf 'one\\ntwo\\n'"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  RunResult second = Run({"capture", "--json", "--in", cast, "-o", Path("b.svg")});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  nlohmann::json a = OneJsonLine(first.out), b = OneJsonLine(second.out);
  EXPECT_EQ(b["screen"], a["screen"]);
  EXPECT_TRUE(b["exitCode"].is_null());
  EXPECT_TRUE(b["durationMs"].is_null());
}

TEST_F(CaptureE2E, CastRecordedByAsciinema) {
  if (!platform::FindExecutable("asciinema")) GTEST_SKIP() << "asciinema is not installed";
  std::string cast = Path("rec.cast");
  platform::ProcessOptions rec;
  rec.file = "asciinema";
  rec.args = {"rec", "-q", "--overwrite", "-c",
              "printf 'hello \\033[31mcast\\033[0m\\n'; sleep 0.2; echo 'second <line>'", cast};
  rec.working_directory = dir_.string();
  auto recorded = platform::RunProcess(rec, {}, {}, 60s);
  ASSERT_EQ(recorded.exit_code, 0) << recorded.stderr_text;

  std::string svg = Path("cast.svg");
  RunResult run = Run({"cast", cast, "-o", svg});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "Generated: " + svg + "\n");
  ExpectWellFormedSvg(svg);
  std::string text = ReadAll(svg);
  EXPECT_NE(text.find(">cast</text>"), std::string::npos);
  EXPECT_NE(text.find(">second &lt;line&gt;</text>"), std::string::npos);

  run = Run({"capture", "--json", "--in", cast, "-o", Path("cast2.svg")});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  nlohmann::json doc = OneJsonLine(run.out);
  EXPECT_EQ(doc["status"], "completed");
  EXPECT_EQ(doc["screen"]["text"], "hello cast\nsecond <line>");
  EXPECT_EQ(doc["screen"]["width"], 80);
  EXPECT_TRUE(doc["exitCode"].is_null());
}

TEST_F(CaptureE2E, EmbeddedLogsStopAtTheEmbeddingLine) {
  std::string svg = Path("logs.svg");
  RunResult run = Run({"--embed-logs", "-o", svg, "--", "echo hi"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // --embed-logs alone writes no log file.
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().filename().string().starts_with("scrivette_")) << entry.path();
  std::string text = ReadAll(svg);
  // The longest Base64 run in the document is the embedded log.
  std::regex base64_re("[A-Za-z0-9+/]{200,}={0,2}");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(text, m, base64_re));
  auto decoded = base64::Decode(m.str());
  ASSERT_TRUE(decoded);
  EXPECT_NE(decoded->find("] [Debug] Application started."), std::string::npos);
  EXPECT_TRUE(decoded->ends_with("] [Debug] Embedding verbose logs in SVG metadata.\n")) << *decoded;
}

// The metadata blocks of an SVG, decoded, by id.
std::map<std::string, std::string> MetadataBlocks(const std::string& svg) {
  // Scanned by hand: std::regex recurses once per character matched, and a
  // block of embedded logs is long enough to overflow the stack.
  std::map<std::string, std::string> blocks;
  const std::string open = "<metadata id=\"";
  for (size_t at = svg.find(open); at != std::string::npos; at = svg.find(open, at)) {
    at += open.size();
    size_t id_end = svg.find('"', at);
    size_t body = svg.find('>', id_end);
    size_t close = svg.find("</metadata>", body);
    if (id_end == std::string::npos || body == std::string::npos || close == std::string::npos) break;
    auto decoded = base64::Decode(svg.substr(body + 1, close - body - 1));
    blocks[svg.substr(at, id_end - at)] = decoded ? *decoded : std::string("(not Base64)");
    at = close;
  }
  return blocks;
}

TEST_F(CaptureE2E, MaskStringsStayHiddenInEveryOutputButTheSavedRecordings) {
  // Typed one key at a time (echoed by the terminal), printed with a colour
  // change inside, printed whole.
  std::string keys = Path("keys.json");
  {
    std::ofstream out(keys);
    out << R"({"totalDuration":0.6,"replay":[)";
    double time = 0.2;
    for (char c : std::string("hunter2")) {
      out << R"({"time":)" << time << R"(,"key":")" << c << R"("},)";
      time += 0.02;
    }
    out << R"({"time":)" << time << R"(,"key":"Enter"}]})";
  }
  std::string svg = Path("m.svg");
  std::string frames = Path("frames");
  RunResult run = Run({"capture", "--json", "--mask", "hunter2", "--embed-cast",
                       "--embed-logs", "--replay", keys, "--save-cast", Path("raw.cast"), "--save-frames", frames, "-o", svg, "--",
                       "read x; printf 'hun\\033[1mter2\\033[0m\\n'; echo \"[$x]\""});
  ASSERT_EQ(run.exit_code, 0) << run.err;

  nlohmann::json doc = OneJsonLine(run.out);
  std::string text = doc["screen"]["text"];
  EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
  EXPECT_NE(text.find("[*******]"), std::string::npos) << text;

  std::string picture = ReadAll(svg);
  EXPECT_EQ(picture.find("hunter2"), std::string::npos);
  auto blocks = MetadataBlocks(picture);
  ASSERT_EQ(blocks.size(), 2u);
  for (const auto& [id, content] : blocks) {
    EXPECT_EQ(content.find("hunter2"), std::string::npos) << id << ":\n" << content;
  }
  EXPECT_NE(blocks["scrivette-asciicast"].find("[*******]"), std::string::npos);

  int frame_files = 0;
  for (const auto& entry : fs::directory_iterator(frames)) {
    ++frame_files;
    EXPECT_EQ(ReadAll(entry.path()).find("hunter2"), std::string::npos) << entry.path();
  }
  EXPECT_GT(frame_files, 0);

  // Keys typed at the terminal (here: standard input) are embedded masked.
  platform::ProcessOptions typed_run =
      Options({"--embed-replay", "--mask", "hunter2", "--replay-save", Path("saved.json"), "-o",
               Path("r.svg"), "--", "read x; echo \"[$x]\""});
  typed_run.pipe_stdin = true;
  auto typed_result = platform::RunProcess(typed_run, "hunter2\r", {}, 60s);
  ASSERT_EQ(typed_result.exit_code, 0) << typed_result.stderr_text;
  std::string typed_picture = ReadAll(Path("r.svg"));
  EXPECT_EQ(typed_picture.find("hunter2"), std::string::npos);
  blocks = MetadataBlocks(typed_picture);
  ASSERT_EQ(blocks.count("scrivette-replay"), 1u);
  nlohmann::json replay = nlohmann::json::parse(blocks["scrivette-replay"]);
  std::string typed;
  for (const auto& event : replay["replay"]) typed += event["key"].get<std::string>();
  EXPECT_EQ(typed, "*******Enter") << blocks["scrivette-replay"];

  // The recordings kept for a later run are raw, and for their owner only.
  for (const std::string name : {"raw.cast", "saved.json"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(fs::status(Path(name)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_NE(ReadAll(Path("raw.cast")).find("[hunter2]"), std::string::npos);
  EXPECT_NE(ReadAll(Path("saved.json")).find(R"("key": "u")"), std::string::npos);
}

// The secret scanner's findings are hidden wherever --mask strings are,
// unless automatic masking is switched off.
TEST_F(CaptureE2E, ScannerFindingsStayHiddenInTheJsonTextAndTheEmbeddedCast) {
  const std::string token = "xoxb-259687393984-7946498928829-p3Oyy3ioeDQ3hbMwt8cz4XsK";
  for (bool automatic : {true, false}) {
    SCOPED_TRACE(automatic);
    std::string svg = Path(automatic ? "auto.svg" : "plain.svg");
    RunResult run = Run({"capture", "--json", "--embed-cast", "--mask-auto", automatic ? "true" : "false",
                         "-o", svg, "--", "echo token " + token});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    std::string text = OneJsonLine(run.out)["screen"]["text"];
    std::string cast = MetadataBlocks(ReadAll(svg))["scrivette-asciicast"];
    if (automatic) {
      EXPECT_EQ(text, "token " + std::string(token.size(), '*'));
      EXPECT_EQ(cast.find("p3Oyy3io"), std::string::npos) << cast;
      EXPECT_EQ(ReadAll(svg).find("p3Oyy3io"), std::string::npos);
    } else {
      EXPECT_EQ(text, "token " + token);
      EXPECT_NE(cast.find(token), std::string::npos) << cast;
    }
  }
}

TEST_F(CaptureE2E, NumbersTooLargeForTheirUnitsAreBoundedOrRefused) {
  // A cast whose last event lies four months after its first.
  std::string far = Path("far.cast");
  std::ofstream(far) << R"({"version":2,"width":20,"height":3})" << "\n"
                     << R"([0.1,"o","start\r\n"])" << "\n"
                     << R"([1e7,"o","end"])" << "\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_part;
    std::string out_file;  // written exactly when the exit code is 0
  };
  const Case cases[] = {
      // Ten billion seconds is a time-out that never fires, not one that
      // fires at once.
      {{"capture", "--json", "--timeout", "1e10", "-o", Path("t.svg"), "--", "sleep 0.3; echo done"},
       0, "Generated: ", "t.svg"},
      {{"capture", "--fps", "1e300", "-o", Path("f.gif"), "--", "echo hi"}, 1,
       "--fps must be at most 1000.", "f.gif"},
      {{"capture", "--fps", "1000", "-o", Path("ok.svg"), "--", "echo hi"}, 0, "Generated: ", "ok.svg"},
      {{"cast", far, "-o", Path("far.gif")}, 1,
       "The video would have 120000001 frames (10000000 seconds at 12 frames per second); the "
       "limit is 100000 frames. Lower the rate with --fps or choose a shorter span with --time "
       "START-END.",
       "far.gif"},
      {{"cast", far, "--save-frames", Path("far-frames"), "-o", Path("far.svg")}, 1,
       "the limit is 100000 frames", "far.svg"},
      {{"cast", far, "--time", "0-1", "-o", Path("near.gif")}, 0, "Generated: ", "near.gif"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[2]);
    RunResult run = Run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    EXPECT_EQ(fs::exists(Path(c.out_file)), c.exit_code == 0) << c.out_file;
    EXPECT_LT(run.elapsed, 20s);
  }
  EXPECT_FALSE(fs::exists(Path("far-frames")) && !fs::is_empty(Path("far-frames")));
  EXPECT_NE(ReadAll(Path("t.svg")).find(">done</text>"), std::string::npos);
}

// With no pseudo-terminal to be had the command runs as a plain process with
// its error output joined in, and the screen still reads as a terminal's
// would: every line starts at the left edge, and a replayed Enter ends the
// line the program reads (nothing echoes the typed keys, as no terminal
// stands between).
TEST_F(CaptureE2E, PlainProcessWithoutAPseudoTerminalBehavesAsOnATerminal) {
  env_["LD_PRELOAD"] = SCRIVETTE_NO_PTY_PRELOAD;
  // A sanitized program wants its runtime loaded before anything preloaded.
  const char* asan = getenv("ASAN_OPTIONS");
  env_["ASAN_OPTIONS"] =
      std::string(asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
      "verify_asan_link_order=0";
  std::string keys = Path("keys.json");
  std::ofstream(keys) << R"({"replay":[{"time":0.3,"key":"o"},{"tick":0.01,"key":"k"},)"
                      << R"({"tick":0.01,"key":"Enter"}]})";
  struct Case {
    std::vector<std::string> args;
    std::string screen;
  };
  const Case cases[] = {
      {{"--", "echo out; echo err >&2; printf 'a\\r\\nb\\n'"}, "out\nerr\na\nb"},
      {{"--replay", keys, "--", "read line; echo \"got [$line]\""}, "got [ok]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    std::string log = Path("fallback.log");
    std::vector<std::string> args = {"capture", "--json", "--timeout", "20", "--verbose", log,
                                     "-w", "20", "-h", "6", "-o", Path("plain.svg")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = Run(args);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(ReadAll(log).find("Using process fallback."), std::string::npos) << ReadAll(log);
    nlohmann::json doc = OneJsonLine(run.out);
    // A read that never ended would be cut off by the time-out as "partial".
    EXPECT_EQ(doc["status"], "completed");
    EXPECT_EQ(doc["screen"]["text"], c.screen);
    EXPECT_NE(run.err.find("Generated: " + Path("plain.svg")), std::string::npos) << run.err;
  }
}

TEST_F(CaptureE2E, InputFilesThatCannotBeUsedAreNamedWithLineAndExpectation) {
  fs::create_directories(Path("folder"));
  auto utf16 = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  std::ofstream(Path("bad.cast")) << R"({"version": 2, "width": 20, "height": 3})" << "\n"
                                  << R"([0.1, "o", "a"])" << "\n"
                                  << R"([0.2, "o", "b"})" << "\n";
  std::ofstream(Path("bad.json")) << "{\"replay\": [\n  {\"time\": 0.1, \"key\": \"a\"},\n"
                                     "  {\"time\": \"later\", \"key\": \"b\"}\n]}\n";
  std::ofstream(Path("u16.cast"), std::ios::binary)
      << utf16(R"({"version": 2, "width": 20, "height": 3})" "\r\n" R"([0.1, "o", "wide text"])" "\r\n");
  std::ofstream(Path("u16.json"), std::ios::binary)
      << utf16(R"({"replay": [{"time": 0.2, "key": "o"}, {"tick": 0.01, "key": "k"}, )"
               R"({"tick": 0.01, "key": "Enter"}], "totalDuration": 0.3})");
  std::ofstream(Path("u16.rsp"), std::ios::binary) << utf16("--width 30\n# a comment\n--json\n");
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string err_part;
  };
  const Case cases[] = {
      {{"replay", Path("folder"), "--", "true"}, 1,
       "Could not read the replay file '" + Path("folder") + "': it is a directory, not a file.\n"},
      {{"capture", "--in", Path("folder"), "-o", Path("x.svg")}, 1,
       "Could not read the asciicast file '" + Path("folder") + "': it is a directory, not a file.\n"},
      {{"cast", Path("missing.cast"), "-o", Path("x.svg")}, 1,
       "Could not read the asciicast file '" + Path("missing.cast") + "': No such file or directory.\n"},
      {{"cast", Path("bad.cast"), "-o", Path("x.svg")}, 1,
       Path("bad.cast") + ": Invalid asciicast: line 3, column 15 is not valid JSON (unexpected '}'); "
                          "expected an event, a JSON array such as [0.5, \"o\", \"text\"].\n"},
      {{"replay", Path("bad.json"), "--", "true"}, 1,
       Path("bad.json") + ": Invalid replay file: line 3: \"time\" of event 2 is not a number; "
                          "expected seconds as a number.\n"},
      {{"@" + Path("folder"), "-o", Path("x.svg"), "--", "true"}, 1,
       "Response file '" + Path("folder") + "' is a directory, not a file."},
      {{"cast", Path("u16.cast"), "-o", Path("u16.svg")}, 0, "Generated: "},
      {{"replay", Path("u16.json"), "-o", Path("typed.svg"), "--", "read x; echo \"got $x\""}, 0,
       "Generated: "},
      {{"capture", "@" + Path("u16.rsp"), "-o", Path("rsp.svg"), "--", "echo $COLUMNS"}, 0,
       "Generated: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult run = Run(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.err_part), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("exception"), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(Path("x.svg")));
  }
  EXPECT_NE(ReadAll(Path("u16.svg")).find(">wide text</text>"), std::string::npos);
  EXPECT_NE(ReadAll(Path("typed.svg")).find(">got ok</text>"), std::string::npos);
  // The response file's options were taken: 30 columns, and the JSON
  // document on standard output.
  RunResult rsp = Run({"capture", "@" + Path("u16.rsp"), "-o", Path("rsp.svg"), "--", "echo $COLUMNS"});
  EXPECT_EQ(OneJsonLine(rsp.out)["screen"]["text"], "30");
}

TEST_F(CaptureE2E, RasterImagesThroughTheConverters) {
  fs::path temp = dir_ / "tmp";
  fs::create_directories(temp);
  env_["TMPDIR"] = temp.string();
  struct Case {
    const char* name;
    std::string magic;
  };
  const Case cases[] = {
      {"shot.png", "\x89PNG"},
      {"shot.jpg", "\xFF\xD8\xFF"},
      {"shot.webp", "RIFF"},
  };
  for (const auto& c : cases) {
    RunResult run = Run({"-o", Path(c.name), "--", "echo image"});
    ASSERT_EQ(run.exit_code, 0) << c.name << ": " << run.err;
    EXPECT_TRUE(ReadAll(Path(c.name)).starts_with(c.magic)) << c.name;
    EXPECT_NE(run.err.find("Generated: " + Path(c.name)), std::string::npos);
  }
  // The intermediate SVGs of the image road are gone.
  for (const auto& entry : fs::directory_iterator(temp))
    EXPECT_FALSE(entry.path().extension() == ".svg") << entry.path();
}

TEST_F(CaptureE2E, EmbeddedReplayLeavesNoTemporaryFileUnlessOneWasNamed) {
  fs::path temp = dir_ / "tmp";
  fs::create_directories(temp);
  env_["TMPDIR"] = temp.string();
  RunResult run = Run({"--embed-replay", "-o", Path("r.svg"), "--", "echo hi"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(fs::is_empty(temp));

  std::string named = Path("input.json");
  run = Run({"capture", "--embed-replay", "--replay-save", named, "-o", Path("r2.svg"), "--",
             "echo hi"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  ASSERT_TRUE(fs::exists(named));
  std::string encoded = base64::Encode(ReadAll(named));
  EXPECT_NE(ReadAll(Path("r2.svg")).find(encoded), std::string::npos);
}

TEST_F(CaptureE2E, InterruptWhileReadingALargeCastEndsCanceledWithoutOutput) {
  // About 40 MB of full-screen redraws: reading it takes far longer than the
  // moment the signal arrives.
  std::string cast = Path("large.cast");
  {
    std::ofstream out(cast, std::ios::binary);
    out << R"({"version": 2, "width": 80, "height": 24})" << "\n";
    std::string row(70, 'x');
    for (int i = 0; i < 200000; ++i) {
      out << "[" << i / 1000.0 << R"(, "o", "\u001b[H)";
      for (int r = 0; r < 2; ++r) out << row << i << R"(\r\n)";
      out << "\"]\n";
    }
  }
  std::string svg = Path("large.svg");
  RunResult run = RunAndSignal({"cast", cast, "-o", svg}, "Input source: asciicast file.", SIGINT);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.err, "Canceled.\n");
  EXPECT_FALSE(fs::exists(svg));
  for (const auto& entry : fs::directory_iterator(dir_))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".large.svg")) << entry.path();
}

TEST_F(CaptureE2E, VideoWithJsonListsFramesSavedBesideTheOutput) {
  std::string out = Path("demo.gif");
  RunResult run = Run({"capture", "--json", "-o", out, "--",
                       "for i in 1 2 3; do echo $i; sleep 0.4; done"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(ReadAll(out).starts_with("GIF8"));
  nlohmann::json doc = OneJsonLine(run.out);
  EXPECT_EQ(doc["artifact"]["format"], "gif");
  auto frames = doc["frames"];
  ASSERT_GE(frames.size(), 2u);
  ASSERT_LE(frames.size(), 12u);
  std::regex dir_re(R"(\.demo\.gif\.frames-[0-9a-f]{32})");
  fs::path first = frames[0]["path"].get<std::string>();
  EXPECT_TRUE(std::regex_match(first.parent_path().filename().string(), dir_re))
      << first.string();
  EXPECT_EQ(first.parent_path().parent_path(), dir_);
  EXPECT_EQ(first.filename(), "frame-0000.svg");
  EXPECT_EQ(frames[0]["timeMs"], 0);
  // At most 11 frames over the run: the rate is min(12, 11 / duration).
  double duration_s = doc["durationMs"].get<double>() / 1000;
  double rate = std::min(12.0, 11.0 / duration_s);
  fs::path second = frames[1]["path"].get<std::string>();
  int number = std::stoi(second.stem().string().substr(6));
  EXPECT_NEAR(frames[1]["timeMs"].get<double>(), number * 1000.0 / rate, 1e-6);
  for (const auto& frame : frames) EXPECT_TRUE(fs::exists(frame["path"].get<std::string>()));
}

TEST_F(CaptureE2E, EmptyRecordingWithSavedFramesGivesOneStaticFrame) {
  std::string frames = Path("frames");
  RunResult run = Run({"-o", Path("out.mp4"), "--save-frames", frames, "--", "true"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(frames)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"frame-0000.svg"});
  EXPECT_TRUE(ReadAll(frames + "/frame-0000.svg").starts_with("<svg "));
  EXPECT_GT(fs::file_size(Path("out.mp4")), 0u);
}

TEST_F(CaptureE2E, MissingConverterFailsBeforeRecording) {
  // A PATH without ffmpeg: JPEG needs it, so nothing may be recorded.
  fs::create_directories(dir_ / "bin");
  fs::create_symlink("/bin/sh", dir_ / "bin" / "sh");
  env_["PATH"] = (dir_ / "bin").string();
  std::string marker = Path("ran");
  RunResult run = Run({"-o", Path("x.jpg"), "--", "touch " + marker});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.err.find("ffmpeg"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace scrivette
