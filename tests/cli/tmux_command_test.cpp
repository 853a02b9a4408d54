/*
 * Tests how a tmux request is turned into an ordinary capture or live-server request, without
 * needing a running tmux. A fake server supplies the panes and a fake console feeds keys to the
 * picker and keeps what it draws. Prepare resolves the pane, by target or by picker, then rewrites
 * the options in place, or returns a message when it refuses. The shell commands it builds are
 * compared as text, and some are also given to the real sh to show that quoting, syntax and
 * line-end handling hold there.
 */
#include "cli/tmux_command.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/process.h"

namespace scrivette {
namespace {

// Serves panes from a plain list that a test fills before the call. A target is found by its exact
// id, so a form such as main:0.1 finds nothing here.
class FakeServer : public TmuxServer {
 public:
  bool IsInstalled() override { return installed; }
  std::optional<TmuxPane> FindPane(const std::string& target) override {
    for (const TmuxPane& pane : panes) {
      if (pane.id == target) return pane;
    }
    return std::nullopt;
  }
  std::vector<TmuxPane> ListPanes() override { return panes; }

  bool installed = true;
  std::vector<TmuxPane> panes;
};

// A console with scripted keys and a screen stored by row. A later write to a row replaces the
// earlier one, so a test sees the final picture and not each redraw, while moves keeps the full
// history of cursor rows.
class FakeConsole : public PanePickerConsole {
 public:
  int WindowWidth() override { return width; }
  int CursorRow() override { return top; }
  void MoveTo(int row) override { row_ = row; moves.push_back(row); }
  void Write(std::string_view text) override {
    std::string line(text);
    // One line end is dropped so that rows compare as bare text; the current row does not advance,
    // so the next row needs its own MoveTo.
    if (!line.empty() && line.back() == '\n') line.pop_back();
    screen[row_] = line;
  }
  Key ReadKey() override {
    // Running out of keys acts as Escape, so a picker that reads more than the test scripted ends
    // instead of looping for ever.
    if (keys.empty()) return Key::kEscape;
    Key key = keys.front();
    keys.pop_front();
    return key;
  }

  int width = 60;
  // The list starts at this row: the heading is on row 3 and the first pane on row 4.
  int top = 3;
  std::deque<Key> keys;
  std::map<int, std::string> screen;
  std::vector<int> moves;

 private:
  int row_ = 0;
};

// Builds a pane whose location follows from its id: "%5" loses its percent sign and becomes
// main:0.5. The id must therefore have at least one character.
TmuxPane Pane(std::string id, int width = 80, int height = 24, int history = 0,
              std::string title = "title") {
  return TmuxPane{id, "main:0." + id.substr(1), "bash", std::move(title), width, height, history};
}

// Calls the preparation with a factory that gives the picker its own copy of the console. The
// caller's object keeps its keys and records nothing, so what was drawn must be tested through
// SelectPane directly. With a null console the copy has no keys and would answer Escape.
std::optional<std::string> Prepare(AppOptions& options, FakeServer& server, FakeConsole* console,
                                   bool interactive = true,
                                   std::optional<std::string> own_pane = std::nullopt) {
  return TmuxPreparation::Prepare(
      options, server,
      [console]() -> std::unique_ptr<PanePickerConsole> {
        auto owned = std::make_unique<FakeConsole>();
        if (console != nullptr) *owned = *console;
        return owned;
      },
      interactive, std::move(own_pane));
}

// Builds a request as it looks before preparation. Action 0 leads to a capture, while tests set 1
// for the live server; without a target the picker path is taken.
AppOptions TmuxCapture(std::optional<std::string> target = std::nullopt) {
  AppOptions options;
  options.command_kind = CommandKind::kTmux;
  options.tmux_action = 0;
  options.tmux_target = std::move(target);
  return options;
}

// Each text is quoted, printed by a real sh and compared, so dollar signs, backticks and
// backslashes must come through unexpanded. The empty text must still become a pair of quotes.
TEST(TmuxCommandTest, ShellQuoteReadsBackThroughSh) {
  for (std::string text : {"", "%3", "a'b", "''", "$HOME `x` \"y\" \\z", "main:0.1"}) {
    std::string quoted = TmuxPreparation::ShellQuote(text);
    EXPECT_EQ(quoted.front(), '\'');
    platform::ProcessOptions options;
    options.file = "/bin/sh";
    options.args = {"-c", "printf %s " + quoted};
    EXPECT_EQ(platform::RunProcess(options).stdout_text, text) << quoted;
  }
  // A single quote cannot stand inside single quotes, so the quoting closes, adds the quote within
  // double quotes and opens again.
  EXPECT_EQ(TmuxPreparation::ShellQuote("a'b"), "'a'\"'\"'b'");
}

// A cut title is 32 characters including the dots: 40 letters become 29 plus "...", while exactly
// 32 stay whole. The last case has 31 letters and two accented ones, 33 in all, so it is cut as
// well.
TEST(TmuxCommandTest, TitlesLongerThan32AreCut) {
  struct Case {
    std::string title, shown;
  };
  for (const Case& c : std::vector<Case>{
           {std::string(40, 'x'), std::string(29, 'x') + "..."},
           {std::string(32, 'y'), std::string(32, 'y')},
           {std::string(33, 'z'), std::string(29, 'z') + "..."},
           {"", ""},
           {std::string(31, 'a') + "\u00e9\u00e9", std::string(29, 'a') + "..."}}) {
    EXPECT_EQ(TmuxPreparation::TruncateTitle(c.title), c.shown) << c.title;
  }
}

// History adds a start line to the command: "-S -" asks for everything held, "-S -100" for the
// last 100 lines. The id goes through the shell quoting, as the case with an apostrophe shows.
TEST(TmuxCommandTest, CaptureAndPollingCommands) {
  struct Case {
    std::string id;
    bool history;
    std::optional<int> lines;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {"%3", false, std::nullopt, "tmux capture-pane -p -e -t '%3'"},
           {"%3", true, std::nullopt, "tmux capture-pane -p -e -t '%3' -S -"},
           {"%3", true, 100, "tmux capture-pane -p -e -t '%3' -S -100"},
           {"it's", false, std::nullopt, "tmux capture-pane -p -e -t 'it'\"'\"'s'"}}) {
    EXPECT_EQ(TmuxPreparation::BuildCaptureCommand(c.id, c.history, c.lines), c.expected);
  }
  const std::string capture = "tmux capture-pane -p -e -t '%3'";
  // The pause is one second divided by the rate: 12 gives 0.083 and 4 gives 0.25. A rate of 0.05
  // would mean 20 seconds, but the pause is held to 10.
  EXPECT_EQ(TmuxPreparation::BuildPollingCommand(capture, 12),
            "while :; do captured=$(tmux capture-pane -p -e -t '%3'); printf '\\033[H'; printf '%s' "
            "\"$captured\" | awk '{ printf \"\\033[%d;1H%s\\033[K\", NR, $0 }'; printf '\\033[J'; "
            "sleep 0.083; done");
  EXPECT_NE(TmuxPreparation::BuildPollingCommand(capture, 0.05).find("; sleep 10; done"),
            std::string::npos);
  EXPECT_NE(TmuxPreparation::BuildPollingCommand(capture, 4).find("; sleep 0.25; done"),
            std::string::npos);
  // Both are sh programs.
  for (const std::string& command :
       {TmuxPreparation::BuildPollingCommand(capture, 12), TmuxPreparation::BuildStillCaptureCommand(capture)}) {
    platform::ProcessOptions options;
    options.file = "/bin/sh";
    // With -n the shell checks the syntax without running anything, which matters because the
    // polling loop never ends.
    options.args = {"-n", "-c", command};
    EXPECT_EQ(platform::RunProcess(options).exit_code, 0) << command;
  }
}

// The blank line between a and b is content and stays; the three line ends after b go, so empty
// rows at the bottom of a pane add no height.
TEST(TmuxCommandTest, StillCaptureDropsOnlyTheLineEndsAfterTheLastLine) {
  platform::ProcessOptions options;
  options.file = "/bin/sh";
  options.args = {"-c", TmuxPreparation::BuildStillCaptureCommand("printf 'a\\n\\nb\\n\\n\\n'")};
  EXPECT_EQ(platform::RunProcess(options).stdout_text, "a\n\nb");
}

// The height is the pane's rows plus the history that is really there. With 40 rows and 500 held
// lines, the whole history gives 540, 100 lines give 140, and asking for 900 still gives 540. The
// command keeps the 900 as requested.
TEST(TmuxCommandTest, TargetPaneBecomesACaptureSizedAfterIt) {
  struct Case {
    const char* name;
    std::optional<int> width;  // --width
    bool history;
    std::optional<int> history_lines;
    OutputMode mode;
    int expected_width, expected_height;
    std::string expected_suffix;
  };
  for (const Case& c : std::vector<Case>{
           {"pane_size", std::nullopt, false, std::nullopt, OutputMode::kImage, 120, 40, "'%5'"},
           {"explicit_width", 80, false, std::nullopt, OutputMode::kImage, 80, 40, "'%5'"},
           {"whole_history", std::nullopt, true, std::nullopt, OutputMode::kImage, 120, 540, "'%5' -S -"},
           {"some_history", std::nullopt, true, 100, OutputMode::kImage, 120, 140, "'%5' -S -100"},
           {"more_than_held", std::nullopt, true, 900, OutputMode::kImage, 120, 540, "'%5' -S -900"},
           {"video_polls", std::nullopt, false, std::nullopt, OutputMode::kVideo, 120, 40, "'%5'"}}) {
    FakeServer server;
    server.panes = {Pane("%5", 120, 40, 500)};
    AppOptions options = TmuxCapture("%5");
    if (c.width) {
      options.width = c.width;
      // An explicit width has to clear the automatic flag as well, and it then wins over the
      // pane's 120 columns while the height still comes from the pane.
      options.auto_width = false;
    }
    options.history_specified = c.history;
    options.history = c.history_lines;
    options.mode = c.mode;
    EXPECT_EQ(Prepare(options, server, nullptr), std::nullopt) << c.name;
    EXPECT_EQ(options.command_kind, CommandKind::kCapture) << c.name;
    EXPECT_EQ(options.width, c.expected_width) << c.name;
    EXPECT_EQ(options.height, c.expected_height) << c.name;
    EXPECT_FALSE(options.auto_width);
    EXPECT_FALSE(options.auto_height);
    EXPECT_EQ(options.tmux_target, "%5");
    const std::string capture = "tmux capture-pane -p -e -t " + c.expected_suffix;
    // A video needs the pane read again and again, so it gets the polling loop; an image gets a
    // single read.
    EXPECT_EQ(*options.command, c.mode == OutputMode::kVideo
                                    ? TmuxPreparation::BuildPollingCommand(capture, 12)
                                    : TmuxPreparation::BuildStillCaptureCommand(capture))
        << c.name;
  }
}

// The live server receives its command as separate words for sh -c, not as one command line, and
// takes its size from the pane. History is refused, which is shown by the returned message.
TEST(TmuxCommandTest, LiveServerRepaintsThePaneWithoutTheHostConsole) {
  FakeServer server;
  server.panes = {Pane("%2", 90, 20)};
  AppOptions options = TmuxCapture("%2");
  options.tmux_action = 1;
  options.video_fps = 4;
  EXPECT_EQ(Prepare(options, server, nullptr), std::nullopt);
  EXPECT_EQ(options.command_kind, CommandKind::kLiveServer);
  EXPECT_FALSE(options.use_host_console);
  EXPECT_FALSE(options.resize);
  EXPECT_EQ(options.width, 90);
  EXPECT_EQ(options.height, 20);
  ASSERT_TRUE(options.command_args);
  EXPECT_EQ(*options.command_args,
            (std::vector<std::string>{"sh", "-c",
                                      TmuxPreparation::BuildPollingCommand(
                                          "tmux capture-pane -p -e -t '%2'", 4)}));

  AppOptions history = TmuxCapture("%2");
  history.tmux_action = 1;
  history.history_specified = true;
  EXPECT_EQ(Prepare(history, server, nullptr), "--history is not supported by tmux live-server.");
}

TEST(TmuxCommandTest, RefusalsAndThePicker) {
  FakeServer server;
  server.panes = {Pane("%0"), Pane("%1")};
  FakeConsole console;

  AppOptions missing = TmuxCapture("%9");
  EXPECT_EQ(Prepare(missing, server, &console), "tmux pane not found: %9");

  AppOptions alone = TmuxCapture();
  FakeServer one;
  one.panes = {Pane("%0")};
  // The pane the command runs in is left out of the choice, so a server with just %0 has nothing
  // to offer when %0 is our own.
  EXPECT_EQ(Prepare(alone, one, &console, true, "%0"),
            "No other tmux panes found. Start another pane, or specify a valid --target.");

  AppOptions redirected = TmuxCapture();
  EXPECT_EQ(Prepare(redirected, server, &console, false, "%0"),
            "--target is required when a tmux pane cannot be selected interactively.");

  AppOptions cancelled = TmuxCapture();
  // Keys have to be set before each call, since the picker works on a copy made during it.
  console.keys = {PanePickerConsole::Key::kEscape};
  EXPECT_EQ(Prepare(cancelled, server, &console, true), "Tmux pane selection cancelled.");

  AppOptions picked = TmuxCapture();
  // The selection starts on %0, so one step down and Enter must write %1 into the target.
  console.keys = {PanePickerConsole::Key::kDown, PanePickerConsole::Key::kEnter};
  EXPECT_EQ(Prepare(picked, server, &console, true), std::nullopt);
  EXPECT_EQ(picked.tmux_target, "%1");

  FakeServer absent;
  absent.installed = false;
  AppOptions no_tmux = TmuxCapture("%0");
  EXPECT_EQ(Prepare(no_tmux, absent, &console), std::string(TmuxPreparation::kTmuxMissing));
}

// Selection starts at the first pane and wraps at both ends: Up from the first reaches %3, and
// three steps down come back to %1. Keys without a meaning leave it where it is.
TEST(TmuxCommandTest, PickerRowsKeysAndWrapAround) {
  std::vector<TmuxPane> panes = {
      Pane("%1", 80, 24, 0, std::string(40, 't')),
      TmuxPane{"%2", "work:1.0", "vim", "bad\x1b]0;x\atitle", 120, 40, 0},
      Pane("%3", 100, 30)};
  struct Case {
    const char* name;
    std::vector<PanePickerConsole::Key> keys;
    std::optional<std::string> chosen;
  };
  using Key = PanePickerConsole::Key;
  for (const Case& c : std::vector<Case>{
           {"enter_takes_first", {Key::kEnter}, "%1"},
           {"up_wraps_to_last", {Key::kUp, Key::kEnter}, "%3"},
           {"down_wraps_to_first", {Key::kDown, Key::kDown, Key::kDown, Key::kEnter}, "%1"},
           {"other_keys_do_nothing", {Key::kOther, Key::kDown, Key::kOther, Key::kEnter}, "%2"},
           {"escape_cancels", {Key::kDown, Key::kEscape}, std::nullopt}}) {
    FakeConsole console;
    console.keys.assign(c.keys.begin(), c.keys.end());
    std::optional<TmuxPane> chosen = TmuxPreparation::SelectPane(panes, console);
    EXPECT_EQ(chosen ? std::optional<std::string>(chosen->id) : std::nullopt, c.chosen) << c.name;
    // The cursor ends below the list whatever happened.
    EXPECT_EQ(console.moves.back(), console.top + 4) << c.name;
  }

  FakeConsole console;
  // The step down makes the second row the selected one, and Escape then ends the picker with that
  // picture still on the screen.
  console.keys = {Key::kDown, Key::kEscape};
  TmuxPreparation::SelectPane(panes, console);
  EXPECT_EQ(console.screen[3].rfind("Select a tmux pane (\u2191/\u2193, Enter; Esc to cancel):", 0), 0u);
  // Width 60: rows are padded to 59 characters (or cut to them).
  EXPECT_EQ(console.screen[4], "  main:0.1  bash  80x24   " + std::string(29, 't') + "... ");
  // The marker has moved to this row. The escape and bell characters in the title show as question
  // marks, so a pane title cannot send control sequences to the terminal.
  EXPECT_EQ(console.screen[5].substr(0, 37), "> work:1.0  vim   120x40  bad?]0;x?ti");
  EXPECT_EQ(console.screen[6], "  main:0.3  bash  100x30  title" + std::string(28, ' '));
}

}  // namespace
}  // namespace scrivette
