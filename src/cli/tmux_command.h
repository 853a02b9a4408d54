// `tmux capture` and `tmux live-server`: a pane of a running tmux server is
// pictured instead of a command started here. The preparation chooses the
// pane (by --target, or from a list on the console), sizes the capture after
// it and rewrites the options into an ordinary capture whose command prints
// the pane through tmux, or into a live-server run whose program repaints
// the pane in a loop. The dispatch then carries on with the rewritten
// options.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_options.h"

namespace scrivette {

// One pane of the tmux server: its id (as in TMUX_PANE, "%3"), the two
// labels of the selection list (where it is, what runs in it), its title,
// size in cells and the number of history lines it holds.
struct TmuxPane {
  std::string id;
  std::string location;
  std::string command;
  std::string title;
  int width = 0;
  int height = 0;
  int history_lines = 0;

  bool operator==(const TmuxPane&) const = default;
};

// What the preparation asks of tmux.
class TmuxServer {
 public:
  virtual ~TmuxServer() = default;
  virtual bool IsInstalled() = 0;
  // None when the server has no such pane (or no server runs).
  virtual std::optional<TmuxPane> FindPane(const std::string& target) = 0;
  // Every pane of the server; empty when no server runs.
  virtual std::vector<TmuxPane> ListPanes() = 0;
};

// The console the pane list is drawn on.
class PanePickerConsole {
 public:
  enum class Key { kEnter, kEscape, kUp, kDown, kOther };
  virtual ~PanePickerConsole() = default;
  virtual int WindowWidth() = 0;
  // Makes sure `rows` lines below the cursor exist (scrolling if need be)
  // and leaves the cursor where it was.
  virtual void ReserveRows(int /*rows*/) {}
  // The cursor's row (0-based) when the list starts.
  virtual int CursorRow() = 0;
  // Moves the cursor to column 0 of `row`.
  virtual void MoveTo(int row) = 0;
  virtual void Write(std::string_view text) = 0;
  virtual Key ReadKey() = 0;
};

class TmuxPreparation {
 public:
  // The runner entry: the tmux on PATH and the process's console. A
  // returned text is the failure to report (exit code 1).
  static std::optional<std::string> Prepare(AppOptions& options);
  // The same with stand-ins. `interactive` says whether standard input and
  // output are both terminals; `own_pane` is TMUX_PANE.
  static std::optional<std::string> Prepare(
      AppOptions& options, TmuxServer& server,
      const std::function<std::unique_ptr<PanePickerConsole>()>& open_console, bool interactive,
      std::optional<std::string> own_pane);

  // The list on the console; none when the user cancels (Escape).
  static std::optional<TmuxPane> SelectPane(const std::vector<TmuxPane>& panes,
                                            PanePickerConsole& console);

  // tmux capture-pane -p -e -t '<id>' [-S -[n]], printing the pane with its
  // colours and attributes.
  static std::string BuildCaptureCommand(std::string_view pane_id, bool history,
                                         std::optional<int> history_lines);
  // The capture a recorded shell runs for a still: the pane's lines without
  // the line end after the last one, which would scroll a terminal exactly
  // as high as the pane and push its first line out of sight.
  static std::string BuildStillCaptureCommand(std::string_view capture_command);
  // A loop that repaints the pane every 1 / max(fps, 0.1) seconds.
  static std::string BuildPollingCommand(std::string_view capture_command, double fps);
  // One single-quoted sh word that reads back as exactly `text`.
  static std::string ShellQuote(std::string_view text);
  // Longer than 32 characters: the first 29 and "...".
  static std::string TruncateTitle(std::string_view title);

  static constexpr std::string_view kNotFoundPrefix = "tmux pane not found: ";
  static constexpr std::string_view kNoOtherPanes =
      "No other tmux panes found. Start another pane, or specify a valid --target.";
  static constexpr std::string_view kTargetRequired =
      "--target is required when a tmux pane cannot be selected interactively.";
  static constexpr std::string_view kSelectionCancelled = "Tmux pane selection cancelled.";
  static constexpr std::string_view kHistoryNotSupported =
      "--history is not supported by tmux live-server.";
  static constexpr std::string_view kTmuxMissing =
      "tmux was not found on PATH. Install tmux to capture its panes.";
};

}  // namespace scrivette
