/*
 * Runs real shell commands through PtyRecorder and checks the recorded output, exit code, timing
 * and what is left behind in the process. Commands run on a pseudo-terminal unless a test passes
 * NoPty as the spawn hook, which sends the recorder to its plain process fallback. The forwarding
 * tests also replace standard input and output, while mode bits, paths and command texts are
 * checked as plain values. Environment, descriptors and child processes belong to the whole test
 * process, so small guard classes restore what a test changes.
 */
#include "record/pty_recorder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sstream>
#include <thread>

#include "common/errors.h"
#include "terminal/terminal_emulator.h"
#include "theme/theme.h"

namespace scrivette::record {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Joins the data of all events, because where the output is cut into events depends on timing.
std::string Output(const RecordingSession& recording) {
  std::string out;
  for (const AsciicastEventView e : recording.events) out += e.data;
  return out;
}

// The iterator has a descriptor open on this directory while it runs, so the count includes it.
// That cancels out when two counts are compared.
int CountOpenFds() {
  int count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv, which may invalidate the pointer that getenv
    // returned. An empty optional means the variable was not set, which differs from being set to
    // an empty text.
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class TempDir {
 public:
  TempDir() {
    // The process id keeps test processes running side by side apart, and the counter keeps
    // directories within one process apart.
    path_ = fs::temp_directory_path() /
            ("scrivette-rec-" + std::to_string(getpid()) + "-" + std::to_string(counter_++));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

RecordOptions Options(const std::string& command, int width = 80, int height = 20) {
  RecordOptions options;
  options.command = command;
  options.width = width;
  options.height = height;
  // Merging is off unless a test resets this value to get the automatic setting.
  options.coalesce_ms = 0;
  return options;
}

// Stands in for a system where no pseudo-terminal can be opened.
std::unique_ptr<platform::PtyProcess> NoPty(const platform::PtySpawnOptions&) {
  // This exception type is what makes the recorder fall back to a plain process.
  throw platform::PtyUnavailableError("no pseudo-terminals here");
}

TEST(PtyRecorderTest, ChildSeesSizeTerminalAndNoCiUnlessKept) {
  ScopedEnv ci("CI", "1");
  ScopedEnv tf("TF_BUILD", "True");
  const std::string command = "echo $COLUMNS $LINES; stty size; tty; echo \"[$CI][$TF_BUILD]\"";
  auto recording = PtyRecorder::Record(Options(command, 80, 20));
  std::string out = Output(*recording);
  // From the COLUMNS and LINES variables, width first. The next check is for stty, which asks the
  // terminal itself and prints rows first, hence 20 80.
  EXPECT_NE(out.find("80 20\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("20 80\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  // Both variables are set in this process, so empty brackets show that they were removed for the
  // command.
  EXPECT_NE(out.find("[][]"), std::string::npos) << out;
  EXPECT_EQ(recording->header.width, 80);
  EXPECT_EQ(recording->header.height, 20);
  EXPECT_EQ(recording->exit_code, 0);

  RecordOptions keep = Options(command, 80, 20);
  keep.keep_ci = true;
  EXPECT_NE(Output(*PtyRecorder::Record(keep)).find("[1][True]"), std::string::npos);
}

// The command prints nothing for two seconds. Each start adds a line to the counter file, so a
// recorder that took the silence for a failure and ran the command again would leave two lines.
TEST(PtyRecorderTest, QuietCommandRunsOnceAndIsRecordedInFull) {
  TempDir dir;
  fs::path counter = dir.path() / "runs";
  RecordOptions options =
      Options("echo run >> '" + counter.string() + "'; sleep 2; echo late");
  options.coalesce_ms.reset();  // automatic merging
  auto start = Clock::now();
  auto recording = PtyRecorder::Record(options);
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_NE(Output(*recording).find("late"), std::string::npos);
  std::ifstream in(counter);
  std::string runs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(runs, "run\n");
  ASSERT_TRUE(recording->duration_seconds.has_value());
  EXPECT_GE(*recording->duration_seconds, 2.0);
  EXPECT_EQ(recording->exit_code, 0);
}

TEST(PtyRecorderTest, LargeOutputIsCapturedInFull) {
  auto recording = PtyRecorder::Record(Options("seq 1 200000"));
  std::string expected;
  // The terminal turns each LF of the command into CR LF.
  for (int i = 1; i <= 200000; ++i) expected += std::to_string(i) + "\r\n";
  EXPECT_EQ(Output(*recording), expected);
  double last = 0;
  for (const AsciicastEventView e : recording->events) {
    // Times may repeat but must not go backwards.
    EXPECT_GE(e.time, last);
    last = e.time;
  }
}

// Output goes to the sink, on a terminal and without one; a recorder that
// falls back starts its sink again.
TEST(PtyRecorderTest, EventsGoToTheSinkInsteadOfTheRecording) {
  struct Sink : RecordingEventSink {
    void Begin(const AsciicastHeader& header) override {
      headers.push_back(header.width);
      // Drops what came before a restart, so output holds only the text since the latest Begin.
      // The events counter is not reset.
      output.clear();
    }
    void Add(double, std::string_view type, std::string_view data) override {
      EXPECT_EQ(type, "o");
      output += data;
      ++events;
    }
    std::vector<int> headers;
    std::string output;
    size_t events = 0;
  };
  // Without a terminal the sink sees Begin twice, once for the attempt that fails and once for the
  // fallback, so the width 33 is listed twice. The output is the same on both ways, CR LF
  // included.
  for (bool pty : {true, false}) {
    Sink sink;
    RecordOptions options = Options("printf 'one\\n'; printf two", 33, 5);
    options.event_sink = &sink;
    if (!pty) options.spawn_pty = NoPty;
    auto recording = PtyRecorder::Record(options);
    EXPECT_EQ(sink.output, "one\r\ntwo") << pty;
    EXPECT_TRUE(recording->events.empty()) << pty;
    // Events handed to the sink are still counted although the recording keeps none.
    EXPECT_EQ(recording->GetEventCount(), sink.events) << pty;
    EXPECT_EQ(recording->exit_code, 0) << pty;
    EXPECT_EQ(sink.headers, (pty ? std::vector<int>{33} : std::vector<int>{33, 33}));
  }
}

TEST(PtyRecorderTest, ExitCodeIsKnownWhenOutputEndsWithTheChild) {
  // The end of the output and the exit of the child race with each other, so one lucky run would
  // prove little.
  for (int i = 0; i < 20; ++i) {
    auto recording = PtyRecorder::Record(Options("printf x; exit 3"));
    EXPECT_EQ(Output(*recording), "x");
    EXPECT_EQ(recording->exit_code, 3) << "run " << i;
  }
}

TEST(PtyRecorderTest, CancellationReturnsPartialRecordingPromptlyAndCleanly) {
  int fds_before = CountOpenFds();
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(1s);
    stop.request_stop();
  });
  auto start = Clock::now();
  // This command never ends by itself, so only the stop request can end the recording.
  RecordOptions options = Options("yes");
  options.coalesce_ms.reset();
  auto recording = PtyRecorder::Record(options, stop.get_token());
  auto elapsed = Clock::now() - start;
  canceller.join();
  EXPECT_LT(elapsed, 3s);  // 1 s of recording plus at most 2 s to stop
  EXPECT_GT(recording->GetEventCount(), 0u);
  EXPECT_EQ(Output(*recording).substr(0, 6), "y\r\ny\r\n");
  // A cancelled recording on a terminal has no exit code, unlike the fallback, which reports the
  // signal.
  EXPECT_FALSE(recording->exit_code.has_value());
  EXPECT_EQ(CountOpenFds(), fds_before);
  // waitpid would return a positive id if a child had ended without being collected; 0 or -1 means
  // there is none.
  EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);  // no zombie left
}

// The background sleep inherits the terminal and keeps it open for 30 seconds after the shell is
// gone. The recording has to end with the shell, not with the end of the terminal's output;
// waiting for the latter would break the 5 second limit.
TEST(PtyRecorderTest, BackgroundJobHoldingTheTerminalDoesNotHoldTheRecording) {
  auto start = Clock::now();
  auto recording = PtyRecorder::Record(Options("sleep 30 & echo started"));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_NE(Output(*recording).find("started"), std::string::npos);
  EXPECT_EQ(recording->exit_code, 0);
}

TEST(PtyRecorderTest, RecordAsyncDeliversTheRecordingFromItsOwnThread) {
  auto future = PtyRecorder::RecordAsync(Options("echo async"));
  auto recording = future.get();
  EXPECT_EQ(Output(*recording), "async\r\n");
}

TEST(PtyRecorderTest, StartFailuresReachTheCaller) {
  RecordOptions options = Options("true");
  // The command itself would succeed; only the missing directory makes the start fail.
  options.working_directory = "/nonexistent/scrivette-no-dir";
  EXPECT_THROW(PtyRecorder::Record(options), IoError);
}

// Both replay paths are relative and are resolved against the command's working directory, not
// that of the test process. The folder "saved" does not exist beforehand, so saving has to create
// it.
TEST(PtyRecorderTest, WorkingDirectoryAndRelativeReplayPath) {
  TempDir dir;
  {
    std::ofstream replay(dir.path() / "keys.json");
    // A time counts from the start and a tick from the previous key, so the keys are due at 0.2,
    // 0.25 and 0.3 s.
    replay << R"({"version":"1","replay":[{"time":0.2,"key":"h"},{"tick":0.05,"key":"i"},)"
           << R"({"tick":0.05,"key":"Enter"}]})";
  }
  RecordOptions options = Options("pwd; read line; echo \"got:$line\"");
  options.working_directory = dir.path().string();
  options.replay_path = "keys.json";
  options.replay_save_path = "saved/keys.json";
  auto recording = PtyRecorder::Record(options);
  std::string out = Output(*recording);
  EXPECT_NE(out.find(dir.path().string()), std::string::npos) << out;
  EXPECT_NE(out.find("got:hi"), std::string::npos) << out;
  // The input sent to the child is saved as key events.
  InputReplayData saved = InputReplayFile::ReadData((dir.path() / "saved" / "keys.json").string());
  std::vector<std::string> keys;
  for (const InputEvent& e : saved.replay) keys.push_back(e.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"h", "i", "Enter"}));
  ASSERT_TRUE(saved.total_duration.has_value());
  EXPECT_GT(*saved.total_duration, 0.2);
  // A missing time counts as 0 and fails the comparison instead of throwing.
  EXPECT_GE(saved.replay[0].time.value_or(0), 0.2);
}

// The replay lasts 1.0 s and is given one more second, so the error is due after 2 s. The upper
// bound is far below the 30 s of the command, so Record cannot have waited for it to finish.
TEST(PtyRecorderTest, ReplayThatOutlivesItsDurationTimesOut) {
  TempDir dir;
  fs::path replay = dir.path() / "short.json";
  std::ofstream(replay) << R"({"totalDuration":1.0,"replay":[{"time":0.1,"key":"x"}]})";
  for (bool pty : {true, false}) {
    RecordOptions options = Options("sleep 30");
    options.replay_path = replay.string();
    if (!pty) options.spawn_pty = NoPty;
    auto start = Clock::now();
    try {
      PtyRecorder::Record(options);
      // Reached only if Record returns instead of throwing.
      ADD_FAILURE() << "expected a time-out";
    } catch (const TimeoutError& e) {
      EXPECT_STREQ(e.what(),
                   "Replay did not complete within the expected duration (1.0s + 1s timeout).");
    }
    auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, 2s) << pty;
    EXPECT_LT(elapsed, 6s) << pty;
  }
}

TEST(PtyRecorderTest, ReplayFileFailuresReachTheCallerAndEndTheChild) {
  RecordOptions options = Options("sleep 30");
  options.replay_path = "/nonexistent/keys.json";
  auto start = Clock::now();
  // The error has to come out of Record although the command would run for 30 seconds; the time
  // and waitpid checks then show that the call neither waited for it nor left an ended child
  // behind.
  EXPECT_THROW(PtyRecorder::Record(options), IoError);
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);
}

TEST(ProcessFallbackTest, RunsOnlyWithoutPtyWithStderrJoinedAndNoTerminal) {
  std::ostringstream log;
  // The mt sink takes a lock, so more than one thread can log to it.
  auto logger = std::make_shared<spdlog::logger>(
      "test", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_level(spdlog::level::debug);
  // Standard output is a pipe here, so test -t 1 fails and the echo after it runs. The line from
  // standard error must appear in its place between the others.
  RecordOptions options =
      Options("echo out; echo err >&2; test -t 1 || echo \"no \\\"tty\\\"\"; exit 4");
  options.spawn_pty = NoPty;
  options.logger = logger;
  auto recording = PtyRecorder::Record(options);
  // The line ends a terminal would have made of the pipe's LFs.
  EXPECT_EQ(Output(*recording), "out\r\nerr\r\nno \"tty\"\r\n");
  EXPECT_EQ(recording->exit_code, 4);
  EXPECT_NE(log.str().find("PTY backend unavailable. Falling back to process execution."),
            std::string::npos);
  EXPECT_NE(log.str().find("Using process fallback. FileName=/bin/sh Arguments=-c unset CI TF_BUILD;"),
            std::string::npos)
      << log.str();
}

TEST(ProcessFallbackTest, ClearsCiAndCancelsCleanly) {
  ScopedEnv ci("CI", "1");
  RecordOptions options = Options("echo \"[$CI]\"; yes");
  options.spawn_pty = NoPty;
  options.coalesce_ms.reset();
  int fds_before = CountOpenFds();
  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(500ms);
    stop.request_stop();
  });
  auto start = Clock::now();
  auto recording = PtyRecorder::Record(options, stop.get_token());
  canceller.join();
  EXPECT_LT(Clock::now() - start, 3s);
  // Ten bytes: "[]" with its line end makes four, and two lines of y make three each. The empty
  // brackets show that CI is removed on this way too.
  EXPECT_EQ(Output(*recording).substr(0, 10), "[]\r\ny\r\ny\r\n");
  // The shell convention for a process ended by a signal: 128 + 9 = 137.
  EXPECT_EQ(recording->exit_code, 128 + SIGKILL);
  EXPECT_EQ(CountOpenFds(), fds_before);
  EXPECT_LE(waitpid(-1, nullptr, WNOHANG), 0);
}

// Rows of the screen a recording leaves, trailing blanks removed.
std::vector<std::string> ScreenRows(const RecordingSession& recording) {
  TerminalEmulator emulator(recording.header.width, recording.header.height, Theme::Dark());
  // Replay takes the index of the last event to apply. Converting to int before subtracting gives
  // -1 for an empty recording rather than a huge unsigned number.
  ScreenBuffer& screen = emulator.Replay(recording, static_cast<int>(recording.events.size()) - 1);
  std::vector<std::string> rows;
  for (int row = 0; row < recording.header.height; ++row) {
    std::string text;
    // The cells are joined as text, so the blanks to the right of a line have to be cut
    // afterwards. Empty rows at the bottom are dropped as well, but those between lines stay.
    for (int col = 0; col < recording.header.width; ++col) text += screen.GetCell(row, col).Text();
    while (!text.empty() && text.back() == ' ') text.pop_back();
    rows.push_back(text);
  }
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  return rows;
}

// Without a terminal between them, the plain process and the screen still
// meet as through one: lines start at the left edge, and a replayed Enter
// ends the line a program is reading.
TEST(ProcessFallbackTest, OutputAndReplayedEnterBehaveAsOnATerminal) {
  TempDir dir;
  fs::path keys = dir.path() / "keys.json";
  // The keys are due at 0.2, 0.21 and 0.22 s, inside the total of 0.3 s.
  std::ofstream(keys) << R"({"replay":[{"time":0.2,"key":"o"},{"tick":0.01,"key":"k"},)"
                      << R"({"tick":0.01,"key":"Enter"}],"totalDuration":0.3})";
  struct Case {
    std::string command;
    std::optional<std::string> replay;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; printf 'a\r\nb\n'", std::nullopt, {"out", "err", "a", "b"}},
      {"read line; echo \"got [$line]\"", keys.string(), {"got [ok]"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    RecordOptions options = Options(c.command, 20, 6);
    options.spawn_pty = NoPty;
    options.replay_path = c.replay;
    auto start = Clock::now();
    auto recording = PtyRecorder::Record(options);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(recording->exit_code, 0);
    EXPECT_EQ(ScreenRows(*recording), c.rows) << Output(*recording);
  }
  // Only CR is changed, to the LF that a program reading lines waits for; the arrow sequence
  // passes through as it is.
  EXPECT_EQ(PtyRecorder::TranslateFallbackInput("a\rb\x1b[A\r"), "a\nb\x1b[A\n");
  // Each LF gets a CR in front, even where one is already there, so CR LF becomes CR CR LF as on a
  // real terminal. The extra CR does not show on the screen, because the cursor is already at the
  // left edge.
  EXPECT_EQ(PtyRecorder::TranslateFallbackOutput("\n\nx\r\n"), "\r\n\r\nx\r\r\n");
}

TEST(PtyRecorderTest, WindowsConsoleModes) {
  struct Case {
    uint32_t old_mode;
    bool keep_mouse;
    uint32_t expected;
  } cases[] = {
      // Default console input: processed, line, echo, mouse, quick-edit...
      {0x01F7, false, 0x03E0},
      // Mouse input kept as it was: on stays on, off stays off.
      {0x01F7, true, 0x03F0},
      {0x0007, true, 0x02C0},
      // Quick-edit and extended flags are set, not only VT input.
      {0x0000, false, 0x02C0},
  };
  for (const Case& c : cases) {
    // In the first row 0x01F7 loses 0x17 (processed, line, echo and mouse) and gains 0x200 for VT
    // input, which gives 0x03E0. With keep_mouse the bit 0x10 stays, hence 0x03F0.
    EXPECT_EQ(PtyRecorder::RawConsoleInputMode(c.old_mode, c.keep_mouse), c.expected)
        << std::hex << c.old_mode << " keep_mouse=" << c.keep_mouse;
  }
  // An output mode that already has the bits gives nothing to change.
  EXPECT_EQ(PtyRecorder::VtConsoleOutputMode(0x000F), 0x000Fu);
  // 0x0003 gains 0x0004 and 0x0008, the bits for VT processing and for leaving out the automatic
  // return at a newline.
  EXPECT_EQ(PtyRecorder::VtConsoleOutputMode(0x0003), 0x000Fu);
}

TEST(PtyRecorderTest, ShellCommandAndPaths) {
  EXPECT_EQ(PtyRecorder::BuildShellCommand("ls -l", false), "unset CI TF_BUILD; ls -l");
  EXPECT_EQ(PtyRecorder::BuildShellCommand("ls -l", true), "ls -l");
  using Shell = PtyRecorder::ShellFamily;
  EXPECT_EQ(PtyRecorder::BuildShellCommand(Shell::kWindows, "X", false),
            "set \"CI=\" && set \"TF_BUILD=\" && X");
  EXPECT_EQ(PtyRecorder::BuildShellCommand(Shell::kWindows, "X", true), "X");
  // The whole command goes into one pair of quotes as the last argument, and the quotes inside it
  // are not escaped.
  EXPECT_EQ(PtyRecorder::BuildWindowsPtyArguments("echo \"a b\" && dir"),
            (std::vector<std::string>{"/d", "/s", "/c", "\"echo \"a b\" && dir\""}));
  // The redirection stands outside the quotes, so it applies to the whole command and not just to
  // its last part.
  EXPECT_EQ(PtyRecorder::BuildWindowsFallbackArguments("echo hi"), "/d /s /c \"echo hi\" 2>&1");
  EXPECT_EQ(PtyRecorder::BuildWindowsFallbackArguments(
                PtyRecorder::BuildShellCommand(Shell::kWindows, "echo hi", false)),
            "/d /s /c \"set \"CI=\" && set \"TF_BUILD=\" && echo hi\" 2>&1");
  // A missing path stays missing, and blank or absolute paths are returned unchanged; only the
  // relative one is joined to the base.
  EXPECT_EQ(PtyRecorder::ResolveRuntimePath(std::nullopt, "/base"), std::nullopt);
  EXPECT_EQ(PtyRecorder::ResolveRuntimePath("  ", "/base"), "  ");
  EXPECT_EQ(PtyRecorder::ResolveRuntimePath("/abs/x.json", "/base"), "/abs/x.json");
  EXPECT_EQ(PtyRecorder::ResolveRuntimePath("sub/x.json", "/base"), "/base/sub/x.json");

  // Set to a different number first, to show that the requested width replaces an inherited value.
  ScopedEnv columns("COLUMNS", "999");
  auto env = PtyRecorder::BuildEnvironment(132, 43);
  EXPECT_EQ(env["COLUMNS"], "132");
  EXPECT_EQ(env["LINES"], "43");
  EXPECT_EQ(env["PATH"], getenv("PATH"));

  auto spawn = PtyRecorder::BuildOptions(*spdlog::default_logger(), "echo hi", 90, 30, false, "/tmp");
  EXPECT_EQ(spawn.application, "/bin/sh");
  EXPECT_EQ(spawn.arguments, (std::vector<std::string>{"-c", "unset CI TF_BUILD; echo hi"}));
  EXPECT_EQ(spawn.columns, 90);
  EXPECT_EQ(spawn.rows, 30);
  EXPECT_EQ(spawn.working_directory, "/tmp");
}

}  // namespace
}  // namespace scrivette::record

namespace scrivette::record {
namespace {

// Points one of this process's standard descriptors elsewhere for a test.
class RedirectFd {
 public:
  RedirectFd(int target, int replacement) : target_(target) {
    // Text still buffered in stdout is written to the old target before the switch; otherwise it
    // would end up in the test's pipe.
    fflush(stdout);
    // Keeps the original open under another number. The replacement is duplicated and still has to
    // be closed by the caller.
    saved_ = dup(target);
    dup2(replacement, target);
  }
  ~RedirectFd() {
    // Flushes again while the replacement is in place, so that its text does not leak to the
    // restored target.
    fflush(stdout);
    dup2(saved_, target_);
    close(saved_);
  }

 private:
  int target_;
  int saved_;
};

std::string DrainFd(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Gives up after 200 ms without data. This ends the loop when another writer still holds the
    // descriptor open and no end of file will come.
    if (poll(&p, 1, 200) <= 0) break;
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

TEST(ForwardedRecordingTest, HostInputReachesChildWithoutEchoAndOutputIsMirrored) {
  TempDir dir;
  int input[2], output[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(pipe(output), 0);
  // Nine bytes: five letters, three for the arrow sequence and the LF. They fit into the pipe, so
  // writing before there is a reader does not block.
  ASSERT_EQ(write(input[1], "typed\x1b[A\n", 9), 9);
  // With the last writer closed, the recorder sees the end of its input after this line.
  close(input[1]);
  std::unique_ptr<RecordingSession> recording;
  {
    RedirectFd in(STDIN_FILENO, input[0]);
    RedirectFd out(STDOUT_FILENO, output[1]);
    RecordOptions options = Options("read line; echo \"got:$line\"");
    options.forward_console = true;
    options.replay_save_path = (dir.path() / "typed.json").string();
    recording = PtyRecorder::Record(options);
  }
  close(input[0]);
  // No writer is left after this, so DrainFd meets the end of the pipe instead of waiting for its
  // time limit.
  close(output[1]);
  std::string mirrored = DrainFd(output[0]);
  close(output[0]);
  std::string out = Output(*recording);
  EXPECT_NE(out.find("got:typed\x1b[A"), std::string::npos) << out;
  // Echo on the child's terminal is off: the typed line appears only in the
  // command's answer.
  EXPECT_EQ(out.find("typed"), out.find("got:typed") + 4) << out;
  EXPECT_EQ(mirrored, out);
  // Not a terminal: no mouse-tracking reset is written.
  EXPECT_EQ(mirrored.find("\x1b[?1000l"), std::string::npos);

  InputReplayData saved = InputReplayFile::ReadData((dir.path() / "typed.json").string());
  std::vector<std::string> keys;
  for (const InputEvent& e : saved.replay) keys.push_back(e.key);
  // The typed LF is saved as Enter, and the three bytes of the arrow as one key.
  EXPECT_EQ(keys, (std::vector<std::string>{"t", "y", "p", "e", "d", "ArrowUp", "Enter"}));
}

TEST(ForwardedRecordingTest, HostOutputThatStopsReadingDoesNotHoldACancelledRecording) {
  int output[2];
  ASSERT_EQ(pipe(output), 0);  // nobody reads: it fills after 64 KiB
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (bool pty : {true, false}) {
    std::unique_ptr<RecordingSession> recording;
    std::stop_source stop;
    std::thread canceller([&] {
      std::this_thread::sleep_for(1s);
      stop.request_stop();
    });
    auto start = Clock::now();
    {
      RedirectFd in(STDIN_FILENO, devnull);
      RedirectFd out(STDOUT_FILENO, output[1]);
      // Almost 7 MB of output, far more than the pipe can hold, so forwarding is stuck when the
      // stop request arrives. The read end stays open, so the writes block rather than fail.
      RecordOptions options = Options("seq 1 1000000");
      options.forward_console = true;
      if (!pty) options.spawn_pty = NoPty;
      recording = PtyRecorder::Record(options, stop.get_token());
    }
    canceller.join();
    EXPECT_LT(Clock::now() - start, 4s) << pty;
    EXPECT_GT(recording->GetEventCount(), 0u) << pty;
    // Empties the pipe so that the second round, without a terminal, starts with room and fills it
    // by its own output.
    DrainFd(output[0]);
  }
  close(devnull);
  close(output[0]);
  close(output[1]);
}

TEST(ForwardedRecordingTest, HostTerminalGetsMouseTrackingSwitchedOffAtTheEnd) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  // The other end can be opened only after grantpt and unlockpt. O_NOCTTY on both opens keeps the
  // new terminal from becoming the controlling terminal of the test process.
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    RedirectFd in(STDIN_FILENO, devnull);
    RedirectFd out(STDOUT_FILENO, slave);
    // The doubled backslash leaves the octal escape for the shell's printf to turn into ESC.
    RecordOptions options = Options("printf '\\033[?1000h\\033[?1006hmouse on'");
    options.forward_console = true;
    auto recording = PtyRecorder::Record(options);
    // The recording holds the command's own output only; the reset is sent to the host and not
    // recorded.
    EXPECT_EQ(Output(*recording), "\x1b[?1000h\x1b[?1006hmouse on");
  }
  // Read while the slave is still open, so the loop ends by its time limit.
  std::string host = DrainFd(master);
  // Comparing the full text shows that the reset comes once, after the last output.
  EXPECT_EQ(host, "\x1b[?1000h\x1b[?1006hmouse on" + std::string(PtyRecorder::kMouseTrackingReset));
  close(devnull);
  close(slave);
  close(master);
}

}  // namespace
}  // namespace scrivette::record
