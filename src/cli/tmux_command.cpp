/*
 * Turns a tmux pane into an ordinary capture or live-server command by rewriting the options.
 * Prepare finds the pane, either from the given target or through a menu, takes missing dimensions
 * from it and stores a shell command that prints the pane once or keeps repainting it. tmux is
 * queried through TmuxServer and the menu is drawn through PanePickerConsole, so the steps in
 * Prepare and SelectPane depend on neither a real tmux nor a real terminal. The last Prepare
 * supplies the real ones. Failures come back as text, and an empty result means the options are
 * ready.
 */
#include "cli/tmux_command.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/errors.h"
#include "common/numbers.h"
#include "common/text.h"
#include "platform/process.h"
#include "platform/terminal_mode.h"

namespace scrivette {
namespace {

// The pane fields, title last so that a tab inside it stays in it.
constexpr std::string_view kPaneFormat =
    "#{pane_id}\t#{pane_width}\t#{pane_height}\t#{history_size}\t"
    "#{session_name}:#{window_index}.#{pane_index}\t#{pane_current_command}\t#{pane_title}";
// Has to match the number of fields in kPaneFormat, and ParsePaneLine reads them by position. A
// new field belongs before the title, with the indexes there adjusted.
constexpr size_t kPaneFields = 7;

// Cuts off six fields at tabs and takes whatever is left as the title, tabs included. A line with
// fewer than six tabs, an empty id or a size that is no number yields nothing.
std::optional<TmuxPane> ParsePaneLine(std::string_view line) {
  std::vector<std::string_view> fields;
  while (fields.size() + 1 < kPaneFields) {
    size_t tab = line.find('\t');
    if (tab == std::string_view::npos) return std::nullopt;
    fields.push_back(line.substr(0, tab));
    line.remove_prefix(tab + 1);
  }
  fields.push_back(line);
  TmuxPane pane;
  pane.id = std::string(fields[0]);
  if (pane.id.empty() || !numbers::TryParseInt(fields[1], pane.width) ||
      !numbers::TryParseInt(fields[2], pane.height) || !numbers::TryParseInt(fields[3], pane.history_lines)) {
    return std::nullopt;
  }
  pane.location = std::string(fields[4]);
  pane.command = std::string(fields[5]);
  pane.title = std::string(fields[6]);
  return pane;
}

// Lines that do not parse are dropped without a word, so one odd line does not cost the rest of
// the list. The last line may lack its line end: substr then takes all that remains and the loop
// stops.
std::vector<TmuxPane> ParsePaneLines(std::string_view text) {
  std::vector<TmuxPane> panes;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (auto pane = ParsePaneLine(line)) panes.push_back(std::move(*pane));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return panes;
}

class InstalledTmux : public TmuxServer {
 public:
  bool IsInstalled() override { return platform::FindExecutable("tmux").has_value(); }

  // Lets tmux itself resolve the target, so every form of target it understands works. A failing
  // exit code is taken as "no such pane".
  std::optional<TmuxPane> FindPane(const std::string& target) override {
    platform::ProcessResult result =
        Run({"display-message", "-p", "-t", target, std::string(kPaneFormat)});
    if (result.exit_code != 0) return std::nullopt;
    std::vector<TmuxPane> panes = ParsePaneLines(result.stdout_text);
    if (panes.empty()) return std::nullopt;
    return panes.front();
  }

  std::vector<TmuxPane> ListPanes() override {
    platform::ProcessResult result = Run({"list-panes", "-a", "-F", std::string(kPaneFormat)});
    // No server running is no pane, not a failure.
    if (result.exit_code != 0) return {};
    return ParsePaneLines(result.stdout_text);
  }

 private:
  // The arguments stay separate list items, so a target needs no shell quoting here, unlike in
  // BuildCaptureCommand.
  static platform::ProcessResult Run(std::vector<std::string> args) {
    platform::ProcessOptions options;
    options.file = "tmux";
    options.args = std::move(args);
    return platform::RunProcess(options);
  }
};

// The process's terminal, keys read one at a time without echo.
class TerminalPickerConsole : public PanePickerConsole {
 public:
  // Changing the terminal mode from a background process group would stop the process with
  // SIGTTOU, so the mode is left alone then and mode_ stays null.
  TerminalPickerConsole() {
    if (platform::IsForegroundProcessGroup(STDIN_FILENO)) {
      mode_ = platform::TerminalModeScope::TryEnableCbreak(STDIN_FILENO);
    }
  }

  // Falls back to 80 columns when standard output is no terminal or reports a width of zero.
  int WindowWidth() override {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
  }

  void ReserveRows(int rows) override {
    if (rows <= 0) return;
    // Line ends scroll the terminal when the list would not fit below the
    // cursor; coming back up leaves the cursor where the list starts.
    Write(std::string(static_cast<size_t>(rows), '\n') + "\x1b[" + std::to_string(rows) + "A");
  }

  // Asks the terminal where its cursor is and turns the one-based answer into a zero-based row:
  // ESC[12;1R gives 11. Without a usable answer the result is 0, the top row.
  int CursorRow() override {
    Write("\x1b[6n");
    // The answer is ESC [ row ; column R.
    std::string answer;
    // A terminal that never answers must not hang the menu: each byte may take one second at most,
    // and the answer is cut at 32 bytes.
    while (answer.size() < 32) {
      char c = 0;
      if (!ReadByte(c, 1000)) break;
      answer += c;
      if (c == 'R') break;
    }
    // Searching from the back skips keys typed before the answer arrived, which end up in the same
    // input.
    size_t open = answer.rfind("\x1b[");
    size_t semicolon = answer.find(';', open == std::string::npos ? 0 : open);
    int row = 0;
    if (open != std::string::npos && semicolon != std::string::npos &&
        numbers::TryParseInt(std::string_view(answer).substr(open + 2, semicolon - open - 2), row) &&
        row > 0) {
      return row - 1;
    }
    return 0;
  }

  // Rows are zero-based in this interface and one-based in the sequence, the reverse of CursorRow.
  void MoveTo(int row) override { Write("\x1b[" + std::to_string(row + 1) + ";1H"); }

  // A write may take only part of the text, so the loop goes on with the rest.
  void Write(std::string_view text) override {
    while (!text.empty()) {
      ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw IoError(std::string("Writing to the terminal failed: ") + std::strerror(errno));
      text.remove_prefix(static_cast<size_t>(n));
    }
  }

  // The Escape key and the arrow keys both begin with the byte ESC. Only time tells them apart:
  // when nothing follows within 50 ms, it was the key alone.
  Key ReadKey() override {
    char c = 0;
    // A terminal that went away cancels the choice.
    if (!ReadByte(c, -1)) return Key::kEscape;
    if (c == '\r' || c == '\n') return Key::kEnter;
    if (c != '\x1b') return Key::kOther;
    char next = 0;
    if (!ReadByte(next, 50)) return Key::kEscape;
    // Arrow keys arrive as ESC [ A or, in the terminal's application mode, as ESC O A; both forms
    // are understood.
    if (next != '[' && next != 'O') return Key::kOther;
    char final_byte = 0;
    if (!ReadByte(final_byte, 50)) return Key::kOther;
    if (final_byte == 'A') return Key::kUp;
    if (final_byte == 'B') return Key::kDown;
    // The rest of a longer sequence (F keys, modified arrows).
    while ((final_byte >= '0' && final_byte <= '9') || final_byte == ';') {
      // Reads on to the closing letter, as in ESC[1;5A, so that the remaining bytes are not taken
      // for further keys.
      if (!ReadByte(final_byte, 50)) break;
    }
    return Key::kOther;
  }

 private:
  // False covers a timeout, an error and the end of the input alike. A negative timeout waits
  // without limit.
  static bool ReadByte(char& c, int timeout_ms) {
    while (true) {
      pollfd ready{STDIN_FILENO, POLLIN, 0};
      int polled = ::poll(&ready, 1, timeout_ms);
      if (polled < 0 && errno == EINTR) continue;
      if (polled <= 0) return false;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return n == 1;
    }
  }

  std::unique_ptr<platform::TerminalModeScope> mode_;
};

// Pane titles and commands come from whatever runs in the panes; control
// characters in them must not reach the user's terminal as sequences.
std::string Printable(std::string_view text) {
  std::string out;
  size_t pos = 0;
  char32_t cp = 0;
  while (text::NextCodePoint(text, pos, cp)) {
    // The last range holds the C1 controls, among them 0x9B, which can open a sequence without an
    // ESC. A tab also becomes a question mark, which keeps the columns aligned.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      out += '?';
    } else {
      text::AppendUtf8(out, cp);
    }
  }
  return out;
}

// Counts UTF-16 units, not screen columns. Padding and cutting both use this measure, so they
// agree with each other.
size_t Width(std::string_view text) { return text::Utf16Length(text); }

std::string PadTo(std::string text, size_t width) {
  size_t length = Width(text);
  if (length < width) text.append(width - length, ' ');
  return text;
}

std::string SizeText(const TmuxPane& pane) {
  return std::to_string(pane.width) + "x" + std::to_string(pane.height);
}

}  // namespace

std::string TmuxPreparation::ShellQuote(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted ' is
      // added and the quote is opened again: it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

std::string TmuxPreparation::TruncateTitle(std::string_view title) {
  if (Width(title) <= 32) return std::string(title);
  // Keeps 29 units and adds three dots, which makes exactly the limit of 32. The helper returns
  // bytes, as substr needs.
  return std::string(title.substr(0, text::Utf8PrefixBytesForUtf16(title, 29))) + "...";
}

std::string TmuxPreparation::BuildCaptureCommand(std::string_view pane_id, bool history,
                                                 std::optional<int> history_lines) {
  std::string command = "tmux capture-pane -p -e -t " + ShellQuote(pane_id);
  if (history) {
    command += " -S -";
    // The digits follow the dash directly: 50 lines give "-S -50", while the bare dash means the
    // start of the history.
    if (history_lines) command += std::to_string(*history_lines);
  }
  return command;
}

// The shell's $( ) drops the line ends at the close of the output, so empty rows at the bottom of
// the pane are not printed. Passing the text to '%s' keeps percent signs in it from being read as
// a format.
std::string TmuxPreparation::BuildStillCaptureCommand(std::string_view capture_command) {
  return "printf '%s' \"$(" + std::string(capture_command) + ")\"";
}

std::string TmuxPreparation::BuildPollingCommand(std::string_view capture_command, double fps) {
  // A rate of 4 gives a pause of 0.25 seconds. Rates below 0.1 count as 0.1, which avoids a
  // division by zero and caps the pause at ten seconds.
  const std::string interval = numbers::Format3(1.0 / std::max(fps, 0.1));
  // Each round captures the pane completely before drawing, then overwrites row by row and clears
  // only what is left over, so the screen is never blanked in between.
  return "while :; do captured=$(" + std::string(capture_command) +
         "); printf '\\033[H'; printf '%s' \"$captured\" | awk '{ printf \"\\033[%d;1H%s\\033[K\", "
         "NR, $0 }'; printf '\\033[J'; sleep " +
         interval + "; done";
}

// Needs at least one pane, since Enter reads panes[selected] and the arrows divide by the count;
// Prepare makes sure of that. The heading stands at row top and pane i at top + 1 + i.
std::optional<TmuxPane> TmuxPreparation::SelectPane(const std::vector<TmuxPane>& panes,
                                                    PanePickerConsole& console) {
  const int count = static_cast<int>(panes.size());
  console.ReserveRows(count + 1);
  // Has to come after ReserveRows, which may scroll the screen and so move the starting row.
  const int top = console.CursorRow();
  size_t w1 = 0, w2 = 0, w3 = 0;
  for (const TmuxPane& pane : panes) {
    w1 = std::max(w1, Width(Printable(pane.location)));
    w2 = std::max(w2, Width(Printable(pane.command)));
    w3 = std::max(w3, Width(SizeText(pane)));
  }
  const int window = console.WindowWidth();
  // One column stays free, because a completely filled line could wrap and push the list out of
  // its rows.
  const size_t line_width = static_cast<size_t>(std::max(1, window - 1));
  auto write_row = [&](int index, bool selected) {
    const TmuxPane& pane = panes[static_cast<size_t>(index)];
    std::string row = selected ? "> " : "  ";
    row += PadTo(Printable(pane.location), w1) + "  ";
    row += PadTo(Printable(pane.command), w2) + "  ";
    row += PadTo(SizeText(pane), w3) + "  ";
    row += TruncateTitle(Printable(pane.title));
    if (Width(row) >= static_cast<size_t>(std::max(window, 0))) {
      row.resize(text::Utf8PrefixBytesForUtf16(row, static_cast<size_t>(std::max(0, window - 1))));
    } else {
      row = PadTo(std::move(row), line_width);
    }
    console.MoveTo(top + index + 1);
    console.Write(row + "\n");
  };
  // Puts the cursor below the list on every way out, exceptions included. A destructor must not
  // throw, hence the catch.
  struct MoveBelowOnExit {
    PanePickerConsole& console;
    int row;
    ~MoveBelowOnExit() {
      try {
        console.MoveTo(row);
      } catch (...) {
        // The failure that got us here is the one to report.
      }
    }
  } move_below{console, top + count + 1};

  console.MoveTo(top);
  console.Write(PadTo("Select a tmux pane (\u2191/\u2193, Enter; Esc to cancel):", line_width) + "\n");
  int selected = 0;
  for (int i = 0; i < count; ++i) write_row(i, i == selected);
  while (true) {
    int previous = selected;
    switch (console.ReadKey()) {
      case PanePickerConsole::Key::kEnter:
        return panes[static_cast<size_t>(selected)];
      case PanePickerConsole::Key::kEscape:
        return std::nullopt;
      case PanePickerConsole::Key::kUp:
        // Adding the count first keeps the value from going negative: with three panes, moving up
        // from 0 gives (0 + 3 - 1) % 3 = 2.
        selected = (selected + count - 1) % count;
        break;
      case PanePickerConsole::Key::kDown:
        selected = (selected + 1) % count;
        break;
      case PanePickerConsole::Key::kOther:
        break;
    }
    // Only the two rows that changed are painted again; with a single pane nothing is.
    if (selected != previous) {
      write_row(previous, false);
      write_row(selected, true);
    }
  }
}

// A target given by the user is looked up directly and may even be the pane this runs in.
// Otherwise the menu opens, but only after it is clear that there are panes to show and someone to
// choose.
std::optional<std::string> TmuxPreparation::Prepare(
    AppOptions& options, TmuxServer& server,
    const std::function<std::unique_ptr<PanePickerConsole>()>& open_console, bool interactive,
    std::optional<std::string> own_pane) {
  if (!server.IsInstalled()) return std::string(kTmuxMissing);
  std::optional<TmuxPane> chosen;
  if (options.tmux_target && !text::IsBlank(*options.tmux_target)) {
    chosen = server.FindPane(*options.tmux_target);
    if (!chosen) return std::string(kNotFoundPrefix) + *options.tmux_target;
  } else {
    std::vector<TmuxPane> panes = server.ListPanes();
    if (own_pane && !text::IsBlank(*own_pane)) {
      // The pane running this command would only show the menu itself, so it is not offered.
      std::erase_if(panes, [&](const TmuxPane& pane) { return pane.id == *own_pane; });
    }
    if (panes.empty()) return std::string(kNoOtherPanes);
    if (!interactive) return std::string(kTargetRequired);
    std::unique_ptr<PanePickerConsole> console = open_console();
    chosen = SelectPane(panes, *console);
    if (!chosen) return std::string(kSelectionCancelled);
  }

  options.tmux_target = chosen->id;
  // A width the user gave stays as it is. Clearing the flag marks the size as settled.
  if (options.auto_width) {
    options.width = chosen->width;
    options.auto_width = false;
  }
  if (options.auto_height) {
    options.height = chosen->height;
    if (options.history_specified) {
      options.height = chosen->height + chosen->history_lines;
      if (options.history) {
        // Never asks for more rows than the pane has: with 24 rows and 500 lines of history,
        // --history 100 gives 124 and --history 1000 gives 524.
        options.height = std::min(chosen->height + *options.history,
                                  chosen->height + chosen->history_lines);
      }
    }
    options.auto_height = false;
  }
  const std::string capture =
      BuildCaptureCommand(chosen->id, options.history_specified, options.history);
  // The action 1 is the live server; another value or none at all means a capture.
  if (options.tmux_action.value_or(0) != 1) {
    options.command_kind = CommandKind::kCapture;
    // A video needs a source that keeps changing, so it gets the repainting loop; an image needs
    // the pane only once.
    options.command = options.mode == OutputMode::kVideo ? BuildPollingCommand(capture, options.video_fps)
                                                         : BuildStillCaptureCommand(capture);
    return std::nullopt;
  }
  if (options.history_specified) return std::string(kHistoryNotSupported);
  options.command_kind = CommandKind::kLiveServer;
  options.use_host_console = false;
  options.resize = false;
  options.command_args = std::vector<std::string>{"sh", "-c", BuildPollingCommand(capture, options.video_fps)};
  return std::nullopt;
}

std::optional<std::string> TmuxPreparation::Prepare(AppOptions& options) {
  InstalledTmux server;
  const char* own_pane = std::getenv("TMUX_PANE");
  // The menu reads keys from standard input and draws on standard output, so both have to be
  // terminals.
  bool interactive = isatty(STDIN_FILENO) == 1 && isatty(STDOUT_FILENO) == 1;
  // The console is passed as a function because constructing it already changes the terminal mode,
  // which must not happen when no menu is needed.
  return Prepare(
      options, server, [] { return std::make_unique<TerminalPickerConsole>(); }, interactive,
      own_pane != nullptr ? std::optional<std::string>(own_pane) : std::nullopt);
}

}  // namespace scrivette
