// The command tree and the actions of its commands.
#include "cli/scrivette_command_line.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>

#include "cli/help_formatter.h"
#include "cli/llm_skill.h"
#include "common/errors.h"
#include "common/screen_limits.h"
#include "common/text.h"

#ifndef SCRIVETTE_VERSION
// Fallback for builds that do not define the macro on the compiler command line; the text is what
// a version request prints in Invoke.
#define SCRIVETTE_VERSION "0.0.0"
#endif

namespace scrivette {
namespace {

using cli::Argument;
using cli::Command;
using cli::Invocation;
using cli::ParseResult;

// Upper bound on the words of a captured command. It is a plain int because max_values needs a
// finite count, and it is large enough to act as no limit for commands typed by hand.
constexpr int kMaxCommandWords = 100000;

// Builds the trailing command argument shared by several commands. A minimum of 0 lets a missing
// command pass the parser, so the action or the option mapping has to deal with it; session start,
// for example, rejects it with its own message.
Argument CommandArgument(bool capturing) {
  Argument a;
  a.name = "command";
  a.description = "Command to capture. Use -- to preserve argument boundaries.";
  a.min_values = 0;
  a.max_values = kMaxCommandWords;
  a.capturing = capturing;
  return a;
}

// Builds a positional argument that takes at most one word. The default minimum of 1 makes it
// required, and passing 0 makes it optional, in which case FirstValue yields nullopt when the user
// leaves it out.
Argument OneArgument(std::string name, std::string description, int min_values = 1) {
  Argument a;
  a.name = std::move(name);
  a.description = std::move(description);
  a.min_values = min_values;
  a.max_values = 1;
  return a;
}

// Appends to the options already on the command instead of replacing them. The set holds pointers
// to members of Symbols, not copies, so the command depends on that Symbols object staying alive
// and in place.
void AddOptions(Command* command, const ScrivetteCommandLine::OptionSet& set) {
  command->options.insert(command->options.end(), set.begin(), set.end());
}

// A null argument and an argument without words give the same nullopt, so a caller can pass the
// pointer of an argument its command may not have and needs no check of its own.
std::optional<std::string> FirstValue(const ParseResult& parse, const Argument* argument) {
  if (argument == nullptr) return std::nullopt;
  auto values = parse.GetValues(*argument);
  if (values.empty()) return std::nullopt;
  return values.front();
}

// Matching ignores case, so "JSON" gives kJson. An absent value and a word that matches neither
// name both end as kTable; no error is raised here.
ReportFormat ParseReportFormat(const std::optional<std::string>& value) {
  if (value) {
    if (text::EqualsIgnoreCase(*value, "json")) return ReportFormat::kJson;
    if (text::EqualsIgnoreCase(*value, "markdown")) return ReportFormat::kMarkdown;
  }
  return ReportFormat::kTable;
}

// Prints a message and yields exit code 1, so an action can write "return Reject(...)". Unlike the
// failure path of RunMapped, it does not print the help text after the message.
int Reject(Invocation& invocation, const std::string& message) {
  *invocation.err << message << "\n";
  return 1;
}

// Returns 0 when standard output is not a terminal, when the size query fails, or when the
// terminal reports zero columns. FormatHelp takes 0 as "do not wrap", so help sent to a pipe or
// file keeps its long lines.
size_t TerminalWidth() {
  if (!isatty(STDOUT_FILENO)) return 0;
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return 0;
  return ws.ws_col;
}

}  // namespace

// The empty handler is refused here, before the tree is built, because the actions call handler_
// without testing it. The constructor is private, which is why plain new is used: std::make_unique
// could not reach it.
std::unique_ptr<ScrivetteCommandLine> ScrivetteCommandLine::Create(CommandHandler handler) {
  if (!handler) throw ArgumentError("Value cannot be null.", "handler");
  return std::unique_ptr<ScrivetteCommandLine>(new ScrivetteCommandLine(std::move(handler)));
}

// The tree is built in the constructor body, when symbols_ and root_ are already constructed,
// because it stores the addresses of options inside symbols_. Actions also capture this, so the
// object has to stay at one address for its whole life; the deleted copy operations keep it there.
ScrivetteCommandLine::ScrivetteCommandLine(CommandHandler handler) : handler_(std::move(handler)) {
  CreateRootCommand();
}

// The rewrite comes before parsing, so the grammar in root_ has to describe just the current
// syntax. The help and version options are passed by address because the parser is told which
// option objects play those roles.
cli::ParseResult ScrivetteCommandLine::Parse(const std::vector<std::string>& args) const {
  return cli::Parse(root_, NormalizeCompatibilitySyntax(args), &symbols_.help, &symbols_.version);
}

// The order of the checks sets the priority: errors win over a help request, help wins over
// version, and version wins over the action. A command line that holds both a bad option and
// --help therefore prints its errors and returns 1, not 0.
int ScrivetteCommandLine::Invoke(const ParseResult& parse, Invocation& invocation) const {
  if (!parse.errors().empty()) {
    for (const auto& error : parse.errors()) {
      if (invocation.colour_err) {
        *invocation.err << "\x1b[31m" << error << "\x1b[0m\n";
      } else {
        *invocation.err << error << "\n";
      }
    }
    // After an error the help goes to the error stream along with the messages, so standard output
    // stays empty for a caller that redirects it. Its colour follows colour_err for the same
    // reason.
    std::string help = FormatHelp(parse);
    *invocation.err << "\n" << (invocation.colour_err ? AnsiHelpFormatter::Colorize(help) : help);
    invocation.err->flush();
    return 1;
  }
  if (parse.help_requested()) return WriteColoredHelp(parse, invocation);
  if (parse.version_requested()) {
    *invocation.out << SCRIVETTE_VERSION << "\n";
    return 0;
  }
  const Command* command = parse.command();
  // Group commands such as theme, session or tmux are given no action. Naming one without a
  // subcommand prints its help and returns 0, so it does not count as a failure.
  if (!command->action) return WriteColoredHelp(parse, invocation);
  return command->action(parse, invocation);
}

// Needs nothing but the parse, since the matched command carries its own description, arguments
// and options. Options are filtered through VisibleOptions before rendering.
std::string ScrivetteCommandLine::FormatHelp(const ParseResult& parse, size_t width) {
  const Command& command = *parse.command();
  return cli::RenderHelp(command, cli::VisibleOptions(command), width);
}

std::string ScrivetteCommandLine::FormatHelp(const ParseResult& parse) {
  return FormatHelp(parse, TerminalWidth());
}

// Returns 0 because showing requested help is a success. Failure paths that call it, such as
// RunMapped, ignore this result and return 1 themselves.
int ScrivetteCommandLine::WriteColoredHelp(const ParseResult& parse, Invocation& invocation) {
  std::string help = FormatHelp(parse);
  *invocation.out << (invocation.colour_out ? AnsiHelpFormatter::Colorize(help) : help);
  invocation.out->flush();
  return 0;
}

// The values are copied into the action because callers pass temporaries that are gone long before
// the action runs. The argument and option pointers inside are copied as pointers, so they must
// stay valid as long as the tree does.
void ScrivetteCommandLine::SetMappedAction(Command* command, MappedValues values) {
  command->action = [this, values](const ParseResult& parse, Invocation& invocation) {
    return RunMapped(parse, invocation, values);
  };
}

// Shared body of the mapped commands: turn the parse into AppOptions, then hand over to handler_,
// whose return value becomes the exit code. When the mapping fails, the handler is not called at
// all.
int ScrivetteCommandLine::RunMapped(const ParseResult& parse, Invocation& invocation,
                                    const MappedValues& values) const {
  AppOptions options;
  std::string error;
  if (!TryCreateOptions(parse, values, options, &error)) {
    *invocation.err << error << "\n\n";
    // The error is flushed before the help is written because the two go to different streams; on
    // a shared terminal the message would otherwise risk appearing after the help.
    invocation.err->flush();
    WriteColoredHelp(parse, invocation);
    return 1;
  }
  return handler_(options, parse, invocation);
}

// Builds the whole tree once. Pointers returned by AddArgument are kept in actions and mapped
// values while further arguments and commands are added, so those additions must not move existing
// arguments.
void ScrivetteCommandLine::CreateRootCommand() {
  const Symbols& s = symbols_;
  root_.name = "scrivette";
  root_.usage_name = "scrivette";
  root_.description = "Convert terminal output to SVG.";
  // Only --help is help: -h is the height and "-?" is not special.
  root_.options = {&s.help, &s.version};

  Command* capture = root_.AddCommand("capture", "Capture terminal output as SVG.");
  AddOptions(capture, s.capture_options);
  // This is the one command argument kept in a member, because capture_command_argument() exposes
  // it to callers. The other commands need theirs just inside their own actions.
  capture_command_ = capture->AddArgument(CommandArgument(true));
  // Fields left out of this initializer keep their defaults, so a null pointer tells the mapping
  // that the command has no such argument. The named fields must follow their declaration order in
  // MappedValues, or the code does not compile.
  SetMappedAction(capture, {.kind = CommandKind::kCapture, .command = capture_command_});

  Command* interactive = root_.AddCommand("interactive", "Capture an interactive shell or program.");
  AddOptions(interactive, s.interactive_options);
  const Argument* interactive_command = interactive->AddArgument(CommandArgument(true));
  SetMappedAction(interactive, {.kind = CommandKind::kInteractive, .command = interactive_command});

  Command* replay = root_.AddCommand("replay", "Replay keyboard input while capturing a command.");
  AddOptions(replay, s.replay_options);
  // The order of the AddArgument calls is the order on the command line: the first positional word
  // is the recorded input and the words after it form the command.
  const Argument* replay_file = replay->AddArgument(OneArgument("replay.json", "Recorded keyboard input."));
  const Argument* replay_command = replay->AddArgument(CommandArgument(true));
  SetMappedAction(replay, {.kind = CommandKind::kReplay, .command = replay_command, .replay = replay_file});

  Command* cast = root_.AddCommand("cast", "Render an asciicast file.");
  AddOptions(cast, s.cast_options);
  const Argument* cast_file = cast->AddArgument(OneArgument("cast", "Asciicast v2 file."));
  SetMappedAction(cast, {.kind = CommandKind::kCast, .cast = cast_file});

  // The group has no action of its own. Its subcommands share kTheme and differ by theme_action: 0
  // lists, 1 installs, 2 removes and 3 updates. The handler receives these numbers, so changing
  // one here means changing it there too.
  Command* theme = root_.AddCommand("theme", "Manage installed themes.");
  Command* theme_list = theme->AddCommand("list", "List installed themes.");
  theme_list->options = {&s.theme_list_format};
  SetMappedAction(theme_list, {.kind = CommandKind::kTheme, .theme_action = 0, .report_format = &s.theme_list_format});
  Command* theme_install = theme->AddCommand("install", "Install a theme from a directory, archive, or URL.");
  const Argument* source = theme_install->AddArgument(OneArgument("source", "Theme source."));
  SetMappedAction(theme_install, {.kind = CommandKind::kTheme, .theme_action = 1, .theme_required = source});
  Command* theme_remove = theme->AddCommand("remove", "Remove an installed theme.");
  const Argument* remove_id = theme_remove->AddArgument(OneArgument("id", "Installed theme ID."));
  SetMappedAction(theme_remove, {.kind = CommandKind::kTheme, .theme_action = 2, .theme_required = remove_id});
  Command* theme_update = theme->AddCommand("update", "Update one theme, or all installed themes.");
  // The minimum of 0 allows an update without an ID, which stands for all installed themes. That
  // is why the argument is passed as theme_optional, where install and remove use theme_required.
  const Argument* update_id = theme_update->AddArgument(OneArgument("id", "Installed theme ID.", 0));
  SetMappedAction(theme_update, {.kind = CommandKind::kTheme, .theme_action = 3, .theme_optional = update_id});

  Command* status = root_.AddCommand("status", "Show application and dependency status.");
  status->options = {&s.status_json, &s.status_format};
  // Fills AppOptions directly instead of going through TryCreateOptions, so neither the capture
  // option mapping nor its error path applies to this command.
  status->action = [this](const ParseResult& parse, Invocation& invocation) {
    AppOptions options;
    options.command_kind = CommandKind::kStatus;
    options.status_json = parse.GetBool(symbols_.status_json);
    // The JSON flag takes priority over the format value: with both given, the format text is not
    // even read. Without the flag, a missing format gives the table.
    options.report_format = options.status_json ? ReportFormat::kJson
                                                : ParseReportFormat(parse.GetText(symbols_.status_format));
    return handler_(options, parse, invocation);
  };

  Command* update = root_.AddCommand("update", "Check for or install a newer scrivette version.");
  update->options = {&s.update_check, &s.update_force, &s.update_yes};
  update->action = [this](const ParseResult& parse, Invocation& invocation) {
    AppOptions options;
    options.command_kind = CommandKind::kUpdate;
    options.update_check_only = parse.GetBool(symbols_.update_check);
    options.update_force = parse.GetBool(symbols_.update_force);
    options.update_yes = parse.GetBool(symbols_.update_yes);
    return handler_(options, parse, invocation);
  };

  Command* llm = root_.AddCommand("llm", "LLM integration helpers.");
  Command* skills = llm->AddCommand("skills", "Write the scrivette Agent Skill to standard output.");
  // This action bypasses handler_ and captures nothing. It writes the skill text straight to the
  // given streams, and the result of the write is the exit code.
  skills->action = [](const ParseResult&, Invocation& invocation) {
    return LlmSkill::Write(*invocation.out, *invocation.err);
  };

  AddSessionCommand();

  Command* live = root_.AddCommand("live-server", "Serve a live terminal SVG.");
  AddOptions(live, s.live_server_options);
  // The address is optional yet declared ahead of the command, so position alone cannot tell an
  // address from the first word of a command. Keep the two in this order, because the mapping
  // receives them as separate arguments.
  Argument listen = OneArgument("host:port", "Optional host and port to listen on (for example, 127.0.0.1:8080).", 0);
  listen.help_name = "host:port";
  const Argument* live_listen = live->AddArgument(std::move(listen));
  // Passes false where capture, interactive, replay and session start pass true, so this argument
  // is added as a non-capturing one.
  const Argument* live_command = live->AddArgument(CommandArgument(false));
  SetMappedAction(live, {.kind = CommandKind::kLiveServer, .command = live_command, .listen = live_listen});

  Command* tmux = root_.AddCommand("tmux", "Capture or serve a tmux pane.");
  Command* tmux_capture = tmux->AddCommand("capture", "Capture a tmux pane as SVG.");
  AddOptions(tmux_capture, s.tmux_capture_options);
  // tmux_action tells the two pane commands apart: 0 captures once and 1 serves live. Neither
  // takes a command argument, so .command stays null.
  SetMappedAction(tmux_capture, {.kind = CommandKind::kTmux, .tmux_action = 0});
  Command* tmux_live = tmux->AddCommand("live-server", "Serve a tmux pane as a live SVG.");
  AddOptions(tmux_live, s.tmux_live_server_options);
  Argument tmux_listen = OneArgument("host:port", "Optional host and port to listen on (for example, 127.0.0.1:8080).", 0);
  tmux_listen.help_name = "host:port";
  const Argument* tmux_listen_arg = tmux_live->AddArgument(std::move(tmux_listen));
  SetMappedAction(tmux_live, {.kind = CommandKind::kTmux, .listen = tmux_listen_arg, .tmux_action = 1});

  AddBatchCommand();
  AddCompletionsCommand();
}

// Adds the session group. Its actions fill AppOptions by hand rather than through
// TryCreateOptions, so each rule a subcommand needs is checked in its own action. The
// session_action numbers run from 0 for start to 9 for host and are the handler's means of telling
// the subcommands apart.
void ScrivetteCommandLine::AddSessionCommand() {
  const Symbols& s = symbols_;
  Command* session = root_.AddCommand("session", "Manage LLM-controlled terminal sessions.");
  // Captures nothing, so the actions can hold a copy of it; a reference would dangle once this
  // function returns and the actions run later.
  auto base = [](int action) {
    AppOptions options;
    options.command_kind = CommandKind::kSession;
    options.session_action = action;
    return options;
  };
  auto id_argument = [](Command* command, int min_values = 1) {
    return command->AddArgument(OneArgument("id", "Managed session ID.", min_values));
  };

  Command* start = session->AddCommand("start", "Start a command in a managed PTY session.");
  start->options = {&s.session_width, &s.session_height, &s.cwd, &s.no_delete_envs};
  const Argument* start_command = start->AddArgument(CommandArgument(true));
  start->action = [this, base, start_command](const ParseResult& parse, Invocation& invocation) {
    auto words = parse.GetValues(*start_command);
    // The separator is required even when words are present: "session start bash" is rejected,
    // while "session start -- bash" passes. It keeps options meant for the started program apart
    // from those of start itself.
    if (words.empty() || !parse.HasDoubleDash()) return Reject(invocation, "A command must be specified after --.");
    AppOptions options = base(0);
    options.session_width = parse.GetInt(symbols_.session_width).value_or(100);
    options.session_height = parse.GetInt(symbols_.session_height).value_or(24);
    // The size is checked after the defaults are filled in, so giving just a width of 120 is
    // checked as 120 by 24. Any message returned means the size is refused.
    if (auto message = CheckScreenSize(options.session_width, options.session_height)) {
      return Reject(invocation, *message);
    }
    options.session_command = words;
    auto cwd = parse.GetText(symbols_.cwd);
    // Without an explicit directory, the session gets the current directory of this process. The
    // error_code overload keeps a deleted or unreadable directory from throwing; in that case cwd
    // stays empty and the handler receives no directory.
    if (!cwd) {
      std::error_code ec;
      auto current = std::filesystem::current_path(ec);
      if (!ec) cwd = current.string();
    }
    options.session_working_directory = cwd;
    options.no_delete_envs = parse.GetBool(symbols_.no_delete_envs);
    return handler_(options, parse, invocation);
  };

  Command* list = session->AddCommand("list", "List managed sessions.");
  list->options = {&s.list_all};
  list->action = [this, base](const ParseResult& parse, Invocation& invocation) {
    AppOptions options = base(1);
    options.session_list_all = parse.GetBool(symbols_.list_all);
    return handler_(options, parse, invocation);
  };

  Command* read = session->AddCommand("read", "Read a managed session's current screen.");
  read->options = {&s.structured};
  const Argument* read_id = id_argument(read);
  read->action = [this, base, read_id](const ParseResult& parse, Invocation& invocation) {
    AppOptions options = base(2);
    options.session_id = FirstValue(parse, read_id);
    options.session_structured = parse.GetBool(symbols_.structured);
    return handler_(options, parse, invocation);
  };

  Command* wait = session->AddCommand("wait", "Wait for literal text in a managed session screen.");
  wait->options = {&s.wait_text, &s.wait_until, &s.wait_stable_for, &s.wait_timeout};
  const Argument* wait_id = id_argument(wait);
  wait->action = [this, base, wait_id](const ParseResult& parse, Invocation& invocation) {
    // The text is the one mandatory option of wait, and the parser does not enforce that, so its
    // presence is tested here. The other three values are passed on as unparsed text, and any of
    // them may be absent.
    if (!parse.IsSpecified(symbols_.wait_text)) {
      return Reject(invocation, "Specify the literal text to wait for with --text.");
    }
    AppOptions options = base(3);
    options.session_id = FirstValue(parse, wait_id);
    options.wait_text = parse.GetText(symbols_.wait_text);
    options.wait_until = parse.GetText(symbols_.wait_until);
    options.wait_stable_for = parse.GetText(symbols_.wait_stable_for);
    options.wait_timeout = parse.GetText(symbols_.wait_timeout);
    return handler_(options, parse, invocation);
  };

  Command* send = session->AddCommand(
      "send", "Send ordered text, paste content, semantic keys, or raw bytes to a session.");
  send->options = {&s.send_keys, &s.send_text, &s.send_paste, &s.send_raw_hex};
  const Argument* send_id = id_argument(send);
  send->action = [this, base, send_id](const ParseResult& parse, Invocation& invocation) {
    // The inputs are collected from the parse as one list because their order across different
    // options matters: text followed by a key is not the same as the key followed by the text.
    // Reading each option separately would lose that order.
    auto inputs = ParseSessionInputs(parse);
    if (inputs.empty()) return Reject(invocation, "Specify at least one --keys, --text, --paste, or --raw-hex input.");
    AppOptions options = base(4);
    options.session_id = FirstValue(parse, send_id);
    options.session_inputs = std::move(inputs);
    return handler_(options, parse, invocation);
  };

  Command* resize = session->AddCommand("resize", "Resize a managed session's terminal.");
  resize->options = {&s.session_width, &s.session_height};
  const Argument* resize_id = id_argument(resize);
  resize->action = [this, base, resize_id](const ParseResult& parse, Invocation& invocation) {
    auto w = parse.GetInt(symbols_.session_width);
    auto h = parse.GetInt(symbols_.session_height);
    // Unlike start, resize has no default size, so a single dimension is refused instead of being
    // paired with 24 or 100. This test must also come before the values are dereferenced below.
    if (!w || !h) return Reject(invocation, "Both --width and --height are required.");
    if (auto message = CheckScreenSize(*w, *h)) return Reject(invocation, *message);
    AppOptions options = base(5);
    options.session_id = FirstValue(parse, resize_id);
    options.session_width = *w;
    options.session_height = *h;
    return handler_(options, parse, invocation);
  };

  // Maps the appearance options shared by session capture and inspect. It returns false with a
  // message in error when the background is refused; the other values are stored without a failure
  // path. Both actions hold a copy of it, since it is local to this function.
  auto appearance = [this](const ParseResult& parse, AppOptions& options, std::string* error) {
    const Symbols& y = symbols_;
    options.font = parse.GetText(y.font);
    options.fore_color = parse.GetText(y.forecolor);
    options.back_color = parse.GetText(y.backcolor);
    options.crop_top = parse.GetText(y.crop_top).value_or("0");
    options.crop_right = parse.GetText(y.crop_right).value_or("0");
    options.crop_bottom = parse.GetText(y.crop_bottom).value_or("0");
    options.crop_left = parse.GetText(y.crop_left).value_or("0");
    options.opacity = parse.GetDouble(y.opacity).value_or(1);
    options.margin = parse.GetDouble(y.margin);
    options.padding = parse.GetDouble(y.padding);
    options.font_size = parse.GetDouble(y.fontsize);
    options.desktop_padding = parse.GetDouble(y.pc_padding);
    if (auto adjust = parse.GetText(y.adjust)) {
      // Just "spacingAndGlyphs", in any letter case, selects that mode, and it is stored in its
      // exact spelling. Any other given value becomes "spacing"; when the option is absent,
      // length_adjust keeps its default.
      options.length_adjust = text::EqualsIgnoreCase(*adjust, "spacingAndGlyphs") ? "spacingAndGlyphs" : "spacing";
    }
    options.mask_auto = parse.GetBool(y.mask_auto);
    options.mask_auto_specified = parse.IsSpecified(y.mask_auto);
    // The window style is left alone unless the option was given. Given without a value, it means
    // "macos", so presence and value have to be tested separately.
    if (parse.IsSpecified(y.window)) {
      options.window = parse.GetText(y.window).value_or("macos");
      options.window_specified = true;
    }
    // These flags record what the user typed, which the values alone cannot show: an opacity of 1
    // looks the same whether it was given or filled in as the default above.
    options.fore_color_specified = parse.IsSpecified(y.forecolor);
    options.back_color_specified = parse.IsSpecified(y.backcolor);
    options.font_specified = parse.IsSpecified(y.font);
    options.font_size_specified = parse.IsSpecified(y.fontsize);
    options.margin_specified = parse.IsSpecified(y.margin);
    options.padding_specified = parse.IsSpecified(y.padding);
    options.opacity_specified = parse.IsSpecified(y.opacity);
    for (auto& t : parse.GetList(y.theme)) options.themes.push_back(std::move(t));
    for (auto& m : parse.GetList(y.mask)) options.masks.push_back(std::move(m));
    ApplySize(parse.GetText(y.size), options);
    return ApplyBackground(parse.GetList(y.background), options, error);
  };

  Command* capture = session->AddCommand("capture", "Render a managed session's current screen as SVG.");
  AddOptions(capture, s.session_capture_options);
  const Argument* capture_id = id_argument(capture);
  capture->action = [this, base, capture_id, appearance](const ParseResult& parse, Invocation& invocation) {
    AppOptions options = base(6);
    options.session_id = FirstValue(parse, capture_id);
    options.output_path = parse.GetText(symbols_.out).value_or("output.svg");
    // Must follow the assignment of output_path, because applying a format also changes the
    // extension of that path. Done earlier, the change would be overwritten by the path or its
    // default.
    if (auto format = parse.GetText(symbols_.format)) ApplyFormatOption(*format, options);
    std::string error;
    if (!appearance(parse, options, &error)) return Reject(invocation, error);
    return handler_(options, parse, invocation);
  };

  Command* inspect = session->AddCommand(
      "inspect", "Render a managed session's current screen to an ephemeral SVG for visual inspection.");
  AddOptions(inspect, s.session_inspect_options);
  const Argument* inspect_id = id_argument(inspect);
  inspect->action = [this, base, inspect_id, appearance](const ParseResult& parse, Invocation& invocation) {
    AppOptions options = base(7);
    options.session_id = FirstValue(parse, inspect_id);
    options.output_path = "";
    std::string error;
    if (!appearance(parse, options, &error)) return Reject(invocation, error);
    return handler_(options, parse, invocation);
  };

  Command* stop = session->AddCommand("stop", "Stop a managed session or all managed sessions.");
  stop->options = {&s.stop_all, &s.stop_yes};
  const Argument* stop_id = id_argument(stop, 0);
  stop->action = [this, base, stop_id](const ParseResult& parse, Invocation& invocation) {
    auto id = FirstValue(parse, stop_id);
    bool all = parse.GetBool(symbols_.stop_all);
    // Equality catches both wrong cases at once: an ID together with --all compares true with
    // true, and neither of them compares false with false. Exactly one of the two gets through,
    // which is why the ID argument is declared optional.
    if (id.has_value() == all) return Reject(invocation, "Specify either a session ID or --all.");
    AppOptions options = base(8);
    options.session_id = id;
    options.session_stop_all = all;
    options.session_yes = parse.GetBool(symbols_.stop_yes);
    return handler_(options, parse, invocation);
  };

  Command* host = session->AddCommand("host", "Internal managed-session worker.");
  // Hidden because this subcommand is for the program's own use, not for users. It still parses
  // and runs like the others when named.
  host->hidden = true;
  host->options = {&s.pipe, &s.directory};
  host->action = [this, base](const ParseResult& parse, Invocation& invocation) {
    AppOptions options = base(9);
    options.session_pipe_name = parse.GetText(symbols_.pipe);
    options.session_directory = parse.GetText(symbols_.directory);
    return handler_(options, parse, invocation);
  };
}

void ScrivetteCommandLine::AddBatchCommand() {
  const Symbols& s = symbols_;
  Command* batch = root_.AddCommand("batch", "Run multiple captures in bulk.");
  Command* markdown = batch->AddCommand(
      "markdown",
      "Generate terminal images declared by scv markers in Markdown files and update their image links. Marker "
      "scripts execute shell commands.");
  AddOptions(markdown, s.batch_markdown_options);
  // Uses TryCreateOptions directly instead of SetMappedAction because the batch fields have to be
  // filled in between the mapping and the handler call. The failure path repeats that of
  // RunMapped, so keep the two in step.
  markdown->action = [this](const ParseResult& parse, Invocation& invocation) {
    AppOptions options;
    std::string error;
    if (!TryCreateOptions(parse, {.kind = CommandKind::kBatch}, options, &error)) {
      *invocation.err << error << "\n\n";
      invocation.err->flush();
      WriteColoredHelp(parse, invocation);
      return 1;
    }
    options.batch_action = 0;
    // Without options, the command reads from "docs" and writes to "assets". link_base has no
    // default here and reaches the handler as absent.
    options.batch_input = parse.GetText(symbols_.batch_input).value_or("docs");
    options.batch_output = parse.GetText(symbols_.batch_output).value_or("assets");
    options.batch_link_base = parse.GetText(symbols_.link_base);
    options.batch_filters = parse.GetList(symbols_.batch_filter);
    options.batch_dry_run = parse.GetBool(symbols_.dry_run);
    options.batch_placeholder = parse.GetBool(symbols_.placeholder);
    return handler_(options, parse, invocation);
  };

  Command* restore = batch->AddCommand("restore", "Restore generated assets from a local or remote manifest.");
  AddOptions(restore, s.batch_restore_options);
  const Argument* source =
      restore->AddArgument(OneArgument("source", "Manifest URL, local manifest/directory, or Git repository source."));
  // Restore takes no part in the capture mapping and sets its own kind. An output path that is not
  // given stays absent, in contrast to the "assets" default of markdown, so the handler can tell
  // that none was chosen.
  restore->action = [this, source](const ParseResult& parse, Invocation& invocation) {
    AppOptions options;
    options.command_kind = CommandKind::kBatch;
    options.batch_action = 1;
    options.batch_input = FirstValue(parse, source);
    options.batch_output = parse.GetText(symbols_.restore_output);
    options.batch_filters = parse.GetList(symbols_.restore_filter);
    options.batch_dry_run = parse.GetBool(symbols_.restore_dry_run);
    options.batch_force = parse.GetBool(symbols_.restore_force);
    options.batch_prune = parse.GetBool(symbols_.restore_prune);
    return handler_(options, parse, invocation);
  };
}

// Adds a command that has both an action and a subcommand: by itself it prints loading
// instructions, and its script subcommand prints the script. The shell is therefore optional on
// the outer command and required on the inner one.
void ScrivetteCommandLine::AddCompletionsCommand() {
  Command* completions = root_.AddCommand("completions", "Generate shell completion scripts.");
  Argument shell_name = OneArgument("shell", "Shell name: bash, fish, nushell, pwsh or zsh.", 0);
  shell_name.hidden = false;
  shell_name.choices = CompletionShells();
  const Argument* shell = completions->AddArgument(std::move(shell_name));
  completions->action = [shell](const ParseResult& parse, Invocation& invocation) {
    // Without a script request, say how to load one.
    auto chosen = FirstValue(parse, shell);
    static constexpr std::pair<std::string_view, std::string_view> kHowTo[] = {
        {"bash", "echo 'source <(scrivette completions script bash)' >> ~/.bashrc"},
        {"fish", "scrivette completions script fish > ~/.config/fish/completions/scrivette.fish"},
        {"nushell", "scrivette completions script nushell | save -f ~/.config/nushell/scrivette.nu"},
        {"pwsh", "scrivette completions script pwsh >> $PROFILE"},
        {"zsh", "scrivette completions script zsh > \"${fpath[1]}/_scrivette\""},
    };
    *invocation.out << "Print a completion script with: scrivette completions script <shell>\n";
    for (const auto& [name, how] : kHowTo) {
      // With no shell chosen, all five instructions are printed; with "zsh", the other four are
      // skipped. The names in the table must match those of CompletionShells, or a valid choice
      // would print the heading alone.
      if (chosen && *chosen != name) continue;
      *invocation.out << "  " << name << ": " << how << "\n";
    }
    return 0;
  };
  Command* script = completions->AddCommand("script", "Print the completion script for a shell.");
  Argument script_shell = OneArgument("shell", "Shell name: bash, fish, nushell, pwsh or zsh.");
  script_shell.hidden = false;
  script_shell.choices = CompletionShells();
  const Argument* script_shell_arg = script->AddArgument(std::move(script_shell));
  // Builds the script from the root of the parsed tree, so commands and options added elsewhere
  // are handed to the generator without a second list to maintain. Taking the root from the parse
  // also spares the action from capturing this.
  script->action = [script_shell_arg](const ParseResult& parse, Invocation& invocation) {
    // The fallback satisfies the optional type. The argument requires one word, and Invoke stops
    // on parse errors before it runs an action.
    std::string shell_name = FirstValue(parse, script_shell_arg).value_or("");
    *invocation.out << NormalizeGeneratedCompletionScript(
        shell_name, GenerateCompletionScript(*parse.root(), shell_name));
    invocation.out->flush();
    return 0;
  };
}

}  // namespace scrivette
