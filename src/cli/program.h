// The entry point and the one command handler: parse, then hand the options
// to the subsystem that owns the command kind.
#pragma once

#include <functional>
#include <iosfwd>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cli/app_options.h"
#include "cli/command_line.h"

namespace scrivette {

// The work behind each command kind. The subsystems read AppOptions and so
// sit above this library; the program's entry point (main/main.cpp) plugs
// their functions in over the stand-ins of DefaultRunners, and the parser and
// the dispatch stay as they are. Each returns the process exit code.
struct CommandRunners {
  std::function<int(const AppOptions&, std::stop_token)> session;
  std::function<int(const AppOptions&, std::stop_token)> status;
  std::function<int(const AppOptions&, std::stop_token)> update;
  std::function<int(const AppOptions&)> theme;
  std::function<int(const AppOptions&, std::stop_token)> batch;
  // Rewrites tmux options into a capture or a live-server run; a returned
  // message is the failure to report.
  std::function<std::optional<std::string>(AppOptions&)> prepare_tmux;
  // The live-server road, with its logger, colour overrides and Ctrl+C.
  std::function<int(const AppOptions&, std::stop_token)> live_server;
  // The capture road (legacy root, capture, interactive, replay, cast and a
  // prepared tmux capture), with its logger, scopes and catch rules.
  std::function<int(AppOptions&, const std::vector<std::string>& args, std::stop_token)> capture;
};

// The runners of this build; commands whose subsystem is not built report
// so and fail with exit code 1.
CommandRunners DefaultRunners();

class Program {
 public:
  explicit Program(CommandRunners runners) : runners_(std::move(runners)) {}

  // Lets Ctrl+C and termination requests cancel the running command (the
  // process's own entry point turns this on; tests leave signals alone).
  void EnableSignalHandling() { handle_signals_ = true; }

  // Parses and runs `args` (without the program name). Failures that escape
  // a command end as "Unhandled exception: " in red with exit code 1.
  int Main(const std::vector<std::string>& args, cli::Invocation& invocation);

  // Dispatch by command kind.
  int RunAsync(AppOptions& options, const cli::ParseResult& parse, const std::vector<std::string>& args,
               cli::Invocation& invocation);

  // After a command: a failed write to standard output (`error` is its
  // errno when known) turns success into one line on standard error and
  // exit code 1.
  static int CheckStandardOutput(int code, cli::Invocation& invocation, int error);

  // Whether help printed by the handler gets colours.
  static bool SupportsAnsiColors();
  // The same rule for any descriptor (standard error for error lines).
  static bool SupportsAnsiColors(int fd);
  // The rule behind it: never when redirected or NO_COLOR holds a value;
  // otherwise when TERM names a terminal other than "dumb".
  static bool SupportsAnsiColors(bool output_redirected, const char* no_color, const char* term);
  // Whether help of `text` outgrows a window of `window_height` rows.
  static bool NeedsPager(std::string_view text, std::optional<int> window_height);
  // Prints help on standard output, through `less -R` when it is taller
  // than the terminal.
  static void WritePagedHelp(std::string_view text);
  static std::optional<std::string> FindLess();

 private:
  int PrintHandlerHelp(const cli::ParseResult& parse);

  CommandRunners runners_;
  bool handle_signals_ = false;
};

}  // namespace scrivette
