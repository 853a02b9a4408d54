// The dispatch of the command handler, with stand-in runners that record
// which subsystem was asked to work.
#include "cli/program.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/errors.h"

namespace scrivette {
namespace {

// Stands in for the subsystems and notes the order in which they are called. The runners hold a
// pointer to this object, so it must stay in place and outlive each Program built from them. The
// exit code 7 differs from the 0 and 1 that Program returns by itself, so a test can tell whose
// code came back.
struct Recorder {
  std::vector<std::string> calls;
  AppOptions last;
  std::optional<std::string> tmux_message;
  CommandKind tmux_rewrite = CommandKind::kCapture;
  int code = 7;

  CommandRunners Runners() {
    CommandRunners r;
    // Makes a runner that logs the given name, keeps a copy of the options and returns the code as
    // it is at the time of the call.
    auto record = [this](const char* name) {
      return [this, name](const AppOptions& o, std::stop_token) {
        calls.push_back(name);
        last = o;
        return code;
      };
    };
    r.session = record("session");
    r.status = record("status");
    r.update = record("update");
    r.batch = record("batch");
    r.live_server = record("live-server");
    r.theme = [this](const AppOptions& o) {
      calls.push_back("theme");
      last = o;
      return code;
    };
    // An empty result means the work goes on with the options rewritten in place, and their new
    // kind picks the next runner. A message means the work stops, and the options are left alone.
    r.prepare_tmux = [this](AppOptions& o) -> std::optional<std::string> {
      calls.push_back("prepare-tmux");
      if (!tmux_message) {
        o.command_kind = tmux_rewrite;
        o.command = "sh -c poll";
      }
      return tmux_message;
    };
    r.capture = [this](AppOptions& o, const std::vector<std::string>&, std::stop_token) {
      calls.push_back("capture");
      last = o;
      return code;
    };
    return r;
  }
};

struct MainRun {
  int code;
  std::string out, err;
};

// Runs one command line against the recorder and returns the exit code with whatever was written
// to the invocation's two streams.
MainRun Main(Recorder& recorder, const std::vector<std::string>& args) {
  Program program(recorder.Runners());
  std::ostringstream out, err;
  cli::Invocation invocation{&out, &err, {}};
  int code = program.Main(args, invocation);
  return {code, out.str(), err.str()};
}

// Several commands share the capture runner, and a bare output option without a command ends there
// too. The tmux case logs two calls, since its preparation turns it into a capture first.
TEST(ProgramTest, DispatchesEachKindToItsRunner) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> calls;
  } cases[] = {
      {{"session", "list"}, {"session"}},
      {{"status"}, {"status"}},
      {{"update", "--check"}, {"update"}},
      {{"theme", "list"}, {"theme"}},
      {{"batch", "markdown"}, {"batch"}},
      {{"tmux", "capture"}, {"prepare-tmux", "capture"}},
      {{"live-server", "8080"}, {"live-server"}},
      {{"capture", "--", "true"}, {"capture"}},
      {{"capture", "--in", "a.cast"}, {"capture"}},
      {{"interactive"}, {"capture"}},
      {{"replay", "r.json", "--", "true"}, {"capture"}},
      {{"cast", "a.cast"}, {"capture"}},
      {{"-o", "a.svg"}, {"capture"}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    MainRun run = Main(recorder, c.args);
    EXPECT_EQ(recorder.calls, c.calls) << c.args[0];
    EXPECT_EQ(run.code, 7) << c.args[0] << ": the runner's code is the exit code";
  }
}

// The kind set by the preparation decides the runner: with kLiveServer the second call goes to the
// live server instead of capture.
TEST(ProgramTest, PreparedTmuxLiveServerGoesToTheLiveServer) {
  Recorder recorder;
  recorder.tmux_rewrite = CommandKind::kLiveServer;
  Main(recorder, {"tmux", "live-server"});
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"prepare-tmux", "live-server"}));
}

// A message from the preparation ends the command, so no capture call follows it in the log.
TEST(ProgramTest, TmuxMessageIsOneLineOnStandardErrorAndExitOne) {
  Recorder recorder;
  recorder.tmux_message = "No tmux pane found.";
  MainRun run = Main(recorder, {"tmux", "capture"});
  EXPECT_EQ(run.code, 1);
  EXPECT_EQ(run.err, "No tmux pane found.\n");
  EXPECT_EQ(recorder.calls, (std::vector<std::string>{"prepare-tmux"}));
}

TEST(ProgramTest, BareCapturePrintsHelpWithoutRunningAnything) {
  Recorder recorder;
  // The help text goes to the standard output of the process, so it is caught there and not in the
  // invocation's stream.
  testing::internal::CaptureStdout();
  MainRun run = Main(recorder, {"capture"});
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(run.code, 0);
  EXPECT_TRUE(recorder.calls.empty());
  // Standard output is not a terminal here: plain text, no colours.
  EXPECT_EQ(printed.rfind("Description:\n  Capture terminal output as SVG.\n", 0), 0u) << printed;
}

// An exception from a runner becomes exit code 1 with its type and text in red. A cancellation
// also gives 1 but prints nothing.
TEST(ProgramTest, EscapingFailuresAreReportedInRed) {
  Recorder recorder;
  CommandRunners runners = recorder.Runners();
  runners.status = [](const AppOptions&, std::stop_token) -> int { throw InvalidDataError("bad status data"); };
  Program program(runners);
  std::ostringstream out, err;
  cli::Invocation invocation{&out, &err, {}};
  EXPECT_EQ(program.Main({"status"}, invocation), 1);
  EXPECT_EQ(err.str(), "\x1b[31mUnhandled exception: scrivette::InvalidDataError: bad status data\x1b[0m\n");

  // The runner is replaced before a second Program is built, so the first one plays no part in
  // this check.
  runners.status = [](const AppOptions&, std::stop_token) -> int { throw OperationCanceled(); };
  Program canceled(runners);
  std::ostringstream out2, err2;
  cli::Invocation invocation2{&out2, &err2, {}};
  EXPECT_EQ(canceled.Main({"status"}, invocation2), 1);
  EXPECT_EQ(err2.str(), "");
}

// The default status runner is called directly, without Program, and must report and return 1
// instead of throwing.
TEST(ProgramTest, DefaultRunnersSayWhatIsMissing) {
  CommandRunners runners = DefaultRunners();
  testing::internal::CaptureStderr();
  int code = runners.status(AppOptions{}, {});
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err, "scrivette: the status command is not available in this build.\n");
}

}  // namespace
}  // namespace scrivette

namespace scrivette {
namespace {

// Each case against colour has one cause: redirected output, a non-empty no_color, or a terminal
// name that is dumb, empty or unset. An empty no_color counts as unset, so the third case keeps
// colour.
TEST(ProgramColoursTest, ColourDecision) {
  struct Case {
    bool redirected;
    const char* no_color;
    const char* term;
    bool expected;
  } cases[] = {
      {true, nullptr, "xterm", false},  {false, "1", "xterm", false},  {false, "", "xterm", true},
      {false, nullptr, "dumb", false},  {false, nullptr, "", false},   {false, nullptr, nullptr, false},
      {false, nullptr, "screen", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Program::SupportsAnsiColors(c.redirected, c.no_color, c.term), c.expected)
        << c.redirected << " " << (c.no_color ? c.no_color : "(unset)") << " " << (c.term ? c.term : "(unset)");
  }
}

// Three lines fit a window of three rows and overflow one of two. With an unknown height there is
// no pager.
TEST(ProgramColoursTest, PagerOnlyWhenTallerThanTheWindow) {
  std::string three_lines = "a\nb\nc";
  EXPECT_FALSE(Program::NeedsPager(three_lines, 3));
  EXPECT_TRUE(Program::NeedsPager(three_lines, 2));
  EXPECT_FALSE(Program::NeedsPager(three_lines, std::nullopt));
  EXPECT_TRUE(Program::NeedsPager("a\nb\nc\n", 3));  // the trailing LF makes a fourth piece
}

}  // namespace
}  // namespace scrivette
