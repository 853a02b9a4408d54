// The built program driven through a real terminal: a tmux server on a
// private socket (killed when the test ends) runs it in a pane, the test
// types with send-keys and reads the pane back. Also `tmux capture` against
// that server.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ids.h"
#include "live/live_support.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace scrivette {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Goes as it is into ProcessOptions::file but through Quote when it is part of a shell script,
// since a build path may hold spaces or quotes.
const std::string kProgram = std::string(SCRIVETTE_BUILD_DIR) + "/scrivette";

// A file that cannot be opened gives an empty string, not an error, so callers can poll a file
// that does not exist yet and simply try again.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Makes one shell word. A single quote cannot be escaped inside single quotes, so each one closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. The result can be
// quoted again, as the tests do when a script that already holds a quoted path becomes the
// argument of sh -c.
std::string Quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Tests the condition about every 50 ms and once more after the deadline, so a change during the
// last sleep still counts. The timeout is no hard limit: a condition that is running when the
// deadline passes is not interrupted.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return condition();
}

// A tmux server of its own; the session's first pane runs `command`.
class PrivateTmux {
 public:
  // The session starts detached, so the test needs no terminal, and with a fixed size, which the
  // capture tests compare against. Its working directory is the one given, so relative names such
  // as shot.svg or panes-ready land there. The command may not have printed anything when this
  // returns; tests wait for its text first.
  PrivateTmux(const std::string& command, const fs::path& directory, int columns = 100,
              int rows = 30)
      : name_("scv-test-" + NewHexId()) {
    Run({"new-session", "-d", "-x", std::to_string(columns), "-y", std::to_string(rows), "-c",
         directory.string(), command});
  }
  // Ends the panes too, whose scripts finish with a long sleep. A test's PrivateTmux is a local
  // and the fixture owns the directory, so the server is told to stop before the directory goes
  // away.
  ~PrivateTmux() { Run({"kill-server"}); }

  platform::ProcessResult Run(std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.file = "tmux";
    // These must come before the tmux command. The socket name keeps the test away from the user's
    // own server, and the empty configuration keeps the user's key bindings and options from
    // changing what the panes show.
    options.args = {"-L", name_, "-f", "/dev/null"};
    options.args.insert(options.args.end(), args.begin(), args.end());
    // The tests may themselves be started inside a tmux session; its TMUX value is not meant for
    // this server's client.
    options.env_overrides["TMUX"] = std::nullopt;
    return platform::RunProcess(options, {}, {}, 20s);
  }
  // Gives the visible screen as plain text, without colours. A new server numbers its panes from
  // %0, so the default target is the pane that runs the constructor's command.
  std::string Pane(const std::string& target = "%0") {
    return Run({"capture-pane", "-p", "-t", target}).stdout_text;
  }
  // Expands a tmux format for one pane. The line end is cut off so that the value can be compared
  // directly or joined with commas, as ClientEnvironment does.
  std::string Display(const std::string& format, const std::string& target = "%0") {
    std::string text = Run({"display-message", "-p", "-t", target, format}).stdout_text;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  }
  // Each element is an argument of its own: tmux sends a key name such as Enter or F10 as that key
  // and types other text as characters. A command and its Enter therefore have to be separate
  // elements.
  void Keys(std::vector<std::string> keys, const std::string& target = "%0") {
    std::vector<std::string> args = {"send-keys", "-t", target};
    args.insert(args.end(), keys.begin(), keys.end());
    Run(args);
  }
  // Searches the screen as it stands at each poll, so text that has scrolled off is missed and
  // text wrapped over two rows does not match. Callers choose short strings.
  bool WaitForPane(const std::string& text, const std::string& target = "%0",
                   std::chrono::milliseconds timeout = 15s) {
    return WaitUntil([&] { return Pane(target).find(text) != std::string::npos; }, timeout);
  }
  // The value of TMUX for a client of this server.
  std::string ClientEnvironment() { return Display("#{socket_path}") + "," + Display("#{pid}") + ",0"; }

 private:
  // A fresh id for each object, so tests running side by side do not share a server.
  std::string name_;
};

// The picker lists the panes once, when it starts: a script that runs it
// must wait until the test has made the other panes.
std::string AfterPanesAreReady(const std::string& command) {
  // The file name is relative, so this works in a session whose working directory is the one later
  // handed to PanesAreReady.
  return "until [ -e panes-ready ]; do sleep 0.05; done; " + command;
}

void PanesAreReady(const fs::path& directory) { std::ofstream(directory / "panes-ready").put('\n'); }

bool TmuxInstalled() { return platform::FindExecutable("tmux").has_value(); }

// Sorting matters because directory order is unspecified. Names with a timestamp of fixed width
// sort by time, so the interactive test finds its screenshot at index 0 and the later recording at
// index 1.
std::vector<fs::path> FilesStartingWith(const fs::path& directory, const std::string& prefix) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (entry.path().filename().string().starts_with(prefix)) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

class TmuxE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests can rely on tmux being
    // there.
    if (!TmuxInstalled()) GTEST_SKIP() << "tmux is not installed";
  }
  test::TempDir dir_;
};

TEST_F(TmuxE2ETest, InteractiveHotKeysSaveScreenshotsAndRecordingsAndPutTheTerminalBack) {
  // stty -g prints all terminal settings on one line, once before and once after the program;
  // equal files at the end show that raw mode and the like were undone. The final sleep keeps the
  // pane open so that its last screen can still be read.
  std::string script = "stty -g > before.txt; " + Quote(kProgram) +
                       " interactive -o shot.svg -- bash --norc --noprofile; stty -g > after.txt; "
                       "echo SESSION-OVER; sleep 60";
  PrivateTmux tmux("sh -c " + Quote(script), dir_.path());
  ASSERT_TRUE(tmux.WaitForPane("bash-")) << tmux.Pane();
  ASSERT_TRUE(tmux.WaitForPane("F9: Record start   F10: Capture")) << tmux.Pane();

  // The shell drops the empty quotes, so the typed line shows hel''lo and just the output reads
  // hello. Without them, the wait could be met by the echoed command before it ran.
  tmux.Keys({"echo hel''lo", "Enter"});
  ASSERT_TRUE(tmux.WaitForPane("\nhello")) << tmux.Pane();
  tmux.Keys({"F10"});
  ASSERT_TRUE(WaitUntil([&] { return FilesStartingWith(dir_.path(), "shot_").size() == 1; }));
  fs::path screenshot = FilesStartingWith(dir_.path(), "shot_")[0];
  // The file's name can show up in the directory before its content is written, so the content is
  // polled separately.
  EXPECT_TRUE(WaitUntil([&] { return ReadAll(screenshot).find(">hello</text>") != std::string::npos; }))
      << ReadAll(screenshot);
  // shot_yyyyMMdd_HHmmssfff.svg
  EXPECT_EQ(screenshot.filename().string().size(), std::string("shot_20250102_030405678.svg").size());
  ASSERT_TRUE(tmux.WaitForPane("Saved"));

  tmux.Keys({"F9"});
  ASSERT_TRUE(tmux.WaitForPane("Started"));
  tmux.Keys({"echo rec''orded", "Enter"});
  ASSERT_TRUE(tmux.WaitForPane("\nrecorded"));
  ASSERT_TRUE(tmux.WaitForPane("\u25CF REC (F9:End, F12:Pause)")) << tmux.Pane();
  // Taken while recording and compared after F12 has redrawn the overlay with its new label; a
  // cursor left at the overlay would make the two differ.
  const std::string cursor = tmux.Display("#{cursor_x},#{cursor_y}");
  tmux.Keys({"F12"});
  ASSERT_TRUE(tmux.WaitForPane("\u25CF REC (F9:End, F12:Resume)")) << tmux.Pane();
  // The overlay was drawn between cursor save and restore.
  EXPECT_EQ(tmux.Display("#{cursor_x},#{cursor_y}"), cursor);
  tmux.Keys({"F12"});
  ASSERT_TRUE(tmux.WaitForPane("\u25CF REC (F9:End, F12:Pause)"));
  tmux.Keys({"F9"});
  ASSERT_TRUE(WaitUntil([&] { return FilesStartingWith(dir_.path(), "shot_").size() == 2; }));
  fs::path recording = FilesStartingWith(dir_.path(), "shot_")[1];
  // The closing tag is the last thing in an SVG, so once it is there the file can be read for
  // good.
  ASSERT_TRUE(WaitUntil([&] { return ReadAll(recording).find("</svg>") != std::string::npos; }));
  std::string animated = ReadAll(recording);
  EXPECT_NE(animated.find("<animate"), std::string::npos);
  EXPECT_NE(animated.find(">recorded</text>"), std::string::npos);

  tmux.Keys({"exit", "Enter"});
  ASSERT_TRUE(tmux.WaitForPane("SESSION-OVER")) << tmux.Pane();
  EXPECT_NE(tmux.Pane().find("scrivette interactive mode finished"), std::string::npos);
  std::string before = ReadAll(dir_.path() / "before.txt");
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(ReadAll(dir_.path() / "after.txt"), before);
}

TEST_F(TmuxE2ETest, RecordingKeyWithAnImageOutputOnlyWarns) {
  std::string script = Quote(kProgram) + " interactive -o x.png -- bash --norc --noprofile; sleep 60";
  PrivateTmux tmux("sh -c " + Quote(script), dir_.path());
  ASSERT_TRUE(tmux.WaitForPane("bash-")) << tmux.Pane();
  tmux.Keys({"F9"});
  ASSERT_TRUE(tmux.WaitForPane("Recording requires SVG or a video output format")) << tmux.Pane();
  tmux.Keys({"exit", "Enter"});
  ASSERT_TRUE(tmux.WaitForPane("scrivette interactive mode finished"));
  // The prefix matches x.png itself as well as any x_ name with a timestamp, so neither a
  // recording nor a picture may have been left behind.
  EXPECT_TRUE(FilesStartingWith(dir_.path(), "x").empty());
}

TEST_F(TmuxE2ETest, ChildMouseTrackingIsOffOnTheHostAfterTheSession) {
  // Turns on button reporting (1000) and SGR coordinates (1006) and exits without turning them
  // off, so the reset afterwards has to come from the program. The sleep leaves time to read the
  // flags while the child still runs.
  const std::string child = "printf '\\033[?1000h\\033[?1006h'; echo MOUSE-ON; sleep 1.5";
  for (bool forward : {true, false}) {
    std::string script = Quote(kProgram) + " interactive -o x.svg --mouse " +
                         (forward ? "true" : "false") + " -- sh -c " + Quote(child) +
                         "; echo SESSION-OVER; sleep 60";
    PrivateTmux tmux("sh -c " + Quote(script), dir_.path());
    ASSERT_TRUE(tmux.WaitForPane("MOUSE-ON")) << tmux.Pane();
    // The flags belong to the host pane. They read 11 when the child's requests are passed on and
    // 00 when --mouse false holds them back.
    EXPECT_EQ(tmux.Display("#{mouse_standard_flag}#{mouse_sgr_flag}"), forward ? "11" : "00")
        << "forward=" << forward;
    ASSERT_TRUE(tmux.WaitForPane("SESSION-OVER"));
    EXPECT_EQ(tmux.Display("#{mouse_standard_flag}#{mouse_sgr_flag}"), "00") << "forward=" << forward;
  }
}

// ---- tmux capture --------------------------------------------------------

platform::ProcessResult RunScrivette(PrivateTmux& tmux, const fs::path& directory,
                                     std::vector<std::string> args,
                                     std::optional<std::string> own_pane = std::nullopt) {
  platform::ProcessOptions options;
  options.file = kProgram;
  options.args = std::move(args);
  options.working_directory = directory.string();
  // The program runs outside the panes, so TMUX is what leads it to the private server. TMUX_PANE
  // names the pane it should take for its own; without a value it has none.
  options.env_overrides["TMUX"] = tmux.ClientEnvironment();
  options.env_overrides["TMUX_PANE"] = own_pane;
  return platform::RunProcess(options, {}, {}, 60s);
}

TEST_F(TmuxE2ETest, CaptureOfATargetPaneGivesItsSizeTextAndColours) {
  PrivateTmux tmux("sh -c " + Quote("printf '\\033[31mred text\\033[0m\\nplain\\n'; sleep 60"),
                   dir_.path(), 72, 12);
  ASSERT_TRUE(tmux.WaitForPane("plain"));
  platform::ProcessResult result =
      RunScrivette(tmux, dir_.path(), {"tmux", "capture", "--target", "%0", "--json", "-o", "x.svg"});
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  nlohmann::json json = nlohmann::json::parse(result.stdout_text);
  EXPECT_EQ(json["screen"]["width"], 72);
  EXPECT_EQ(json["screen"]["height"], 12);
  EXPECT_EQ(json["screen"]["text"], "red text\nplain");
  std::string svg = ReadAll(dir_.path() / "x.svg");
  EXPECT_NE(svg.find(">red text</text>"), std::string::npos);
  // The default theme's red.
  EXPECT_NE(svg.find("{fill:#cd3131}"), std::string::npos) << svg;
}

// A pane full to its last row: the capture's final line end must not
// scroll its first line away.
TEST_F(TmuxE2ETest, CaptureOfAFullPaneKeepsItsFirstLine) {
  // There is no line end after last: in five rows it would scroll the pane itself and first would
  // be gone before the capture.
  PrivateTmux tmux("sh -c " + Quote("printf 'first\\n2\\n3\\n4\\nlast'; sleep 60"), dir_.path(), 40, 5);
  ASSERT_TRUE(tmux.WaitForPane("last"));
  platform::ProcessResult result =
      RunScrivette(tmux, dir_.path(), {"tmux", "capture", "--target", "%0", "--json", "-o", "y.svg"});
  ASSERT_EQ(result.exit_code, 0) << result.stderr_text;
  nlohmann::json json = nlohmann::json::parse(result.stdout_text);
  EXPECT_EQ(json["screen"]["text"], "first\n2\n3\n4\nlast");
}

TEST_F(TmuxE2ETest, CaptureRefusals) {
  PrivateTmux tmux("sh -c 'sleep 60'", dir_.path());
  // The pane prints nothing to wait for, so an answer with a pane id stands for a server that is
  // up.
  ASSERT_TRUE(WaitUntil([&] { return !tmux.Display("#{pane_id}").empty(); }));
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> own_pane;
    std::string message;
  };
  // The server has the single pane %0. Naming it as the program's own leaves no other to offer,
  // and %77 does not exist.
  const std::vector<Case> cases = {
      // No terminal to choose a pane on (standard input is /dev/null here).
      {{"tmux", "capture", "-o", "a.svg"}, std::nullopt,
       "--target is required when a tmux pane cannot be selected interactively."},
      {{"tmux", "capture", "-o", "a.svg"}, "%0",
       "No other tmux panes found. Start another pane, or specify a valid --target."},
      {{"tmux", "capture", "--target", "%77", "-o", "a.svg"}, std::nullopt,
       "tmux pane not found: %77"},
  };
  for (const Case& c : cases) {
    platform::ProcessResult result = RunScrivette(tmux, dir_.path(), c.args, c.own_pane);
    EXPECT_EQ(result.exit_code, 1) << c.message;
    EXPECT_EQ(result.stderr_text, c.message + "\n");
    EXPECT_FALSE(fs::exists(dir_.path() / "a.svg"));
  }
}

TEST_F(TmuxE2ETest, PanePickerListsTheOtherPanesAndCapturesTheChosenOne) {
  std::string script =
      AfterPanesAreReady(Quote(kProgram) + " tmux capture -o picked.svg; echo PICKER-EXIT=$?; sleep 60");
  PrivateTmux tmux("sh -c " + Quote(script), dir_.path(), 120, 20);
  tmux.Run({"split-window", "-d", "-t", "%0", "sh -c " + Quote("echo pick-me; sleep 60")});
  tmux.Run({"split-window", "-d", "-t", "%0", "sh -c " + Quote("echo not-me; sleep 60")});
  PanesAreReady(dir_.path());
  ASSERT_TRUE(tmux.WaitForPane("Select a tmux pane")) << tmux.Pane();
  // The list runs in the server's pane order, without the picker's own pane.
  std::vector<std::string> offered;
  std::istringstream ids(tmux.Run({"list-panes", "-a", "-F", "#{pane_id}"}).stdout_text);
  for (std::string id; std::getline(ids, id);) {
    if (id != "%0") offered.push_back(id);
  }
  ASSERT_EQ(offered.size(), 2u);
  ASSERT_TRUE(tmux.WaitForPane("> ")) << tmux.Pane();
  // Up on the first row selects the last one.
  tmux.Keys({"Up"});
  // The exit line appears after the program has ended, so picked.svg can then be read without
  // polling.
  tmux.Keys({"Enter"});
  ASSERT_TRUE(tmux.WaitForPane("PICKER-EXIT=0")) << tmux.Pane();
  // Ids follow creation, so %1 shows pick-me and %2 not-me. The listing follows the layout
  // instead, where a later split of %0 can come before an earlier one, so the expected text
  // depends on which id is last.
  const std::string expected = offered.back() == "%1" ? ">pick-me</text>" : ">not-me</text>";
  const std::string other = offered.back() == "%1" ? ">not-me</text>" : ">pick-me</text>";
  std::string svg = ReadAll(dir_.path() / "picked.svg");
  EXPECT_NE(svg.find(expected), std::string::npos) << svg;
  EXPECT_EQ(svg.find(other), std::string::npos);
}

// Gives the text between the quotes, or an empty string without the attribute. Two images lacking
// it would compare equal, hence the extra check for a non-empty value in the live server test.
std::string ViewBox(const std::string& svg) {
  const std::string key = "viewBox=\"";
  size_t at = svg.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return svg.substr(at, svg.find('"', at) - at);
}

// The live server repaints a pane of its own choosing in a loop, without
// the terminal it was started from, until Ctrl+C.
TEST_F(TmuxE2ETest, LiveServerServesAPane) {
  PrivateTmux tmux("sh -c " + Quote("printf 'served pane\\n'; sleep 60"), dir_.path(), 50, 8);
  ASSERT_TRUE(tmux.WaitForPane("served pane"));
  const int port = live::test::FreePort();
  platform::ProcessOptions options;
  options.file = kProgram;
  options.args = {"tmux", "live-server", "--target", "%0", "127.0.0.1:" + std::to_string(port)};
  options.env_overrides["TMUX"] = tmux.ClientEnvironment();
  options.env_overrides["TMUX_PANE"] = std::nullopt;
  auto process = platform::Process::Start(options);
  std::string snapshot;
  // The server may not be listening yet, so each try fetches again. The snapshot keeps the whole
  // response, with the status line checked below.
  ASSERT_TRUE(WaitUntil([&] {
    snapshot = live::test::Get(port, "/snapshot.svg");
    return snapshot.find(">served pane</text>") != std::string::npos;
  })) << snapshot;
  EXPECT_NE(snapshot.find("HTTP/1.1 200 OK"), std::string::npos);
  // The pane's size (a still capture of the pane has it), not the default
  // 100 by 24 of a run without a terminal.
  platform::ProcessResult still =
      RunScrivette(tmux, dir_.path(), {"tmux", "capture", "--target", "%0", "-o", "still.svg"});
  ASSERT_EQ(still.exit_code, 0) << still.stderr_text;
  EXPECT_EQ(ViewBox(snapshot), ViewBox(ReadAll(dir_.path() / "still.svg")));
  EXPECT_NE(ViewBox(snapshot), "");
  // The signal Ctrl+C sends. Exit code 0 shows that the program handled it and shut down by
  // itself.
  kill(process->Pid(), SIGINT);
  EXPECT_EQ(process->Wait(), 0) << process->StderrText();
  EXPECT_NE(process->StderrText().find("Live terminal: http://127.0.0.1:" + std::to_string(port) + "/"),
            std::string::npos);
}

TEST_F(TmuxE2ETest, EscapeCancelsThePanePicker) {
  std::string script =
      AfterPanesAreReady(Quote(kProgram) + " tmux capture -o picked.svg; echo PICKER-EXIT=$?; sleep 60");
  PrivateTmux tmux("sh -c " + Quote(script), dir_.path(), 120, 20);
  tmux.Run({"split-window", "-d", "-t", "%0", "sh -c 'sleep 60'"});
  PanesAreReady(dir_.path());
  ASSERT_TRUE(tmux.WaitForPane("Select a tmux pane")) << tmux.Pane();
  tmux.Keys({"Escape"});
  ASSERT_TRUE(tmux.WaitForPane("PICKER-EXIT=1")) << tmux.Pane();
  EXPECT_NE(tmux.Pane().find("Tmux pane selection cancelled."), std::string::npos);
  EXPECT_FALSE(fs::exists(dir_.path() / "picked.svg"));
}

}  // namespace
}  // namespace scrivette
