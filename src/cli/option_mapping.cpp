// From a parse to AppOptions: field mapping, cross-option rules, session
// inputs and batch-marker options.
#include <algorithm>
#include <filesystem>

#include "cli/output_formats.h"
#include "cli/scrivette_command_line.h"
#include "common/numbers.h"
#include "common/screen_limits.h"
#include "common/text.h"

namespace scrivette {
namespace {

using cli::ParseResult;
using cli::TokenKind;

// Fills the command position when batch marker options are parsed as a capture command;
// TryParseCaptureOptions checks that it comes back alone.
constexpr std::string_view kBatchSentinel = "__scv_batch__";

// A missing value and one of only white space count the same in the cross-option rules.
bool IsBlank(const std::optional<std::string>& s) { return !s || text::IsBlank(*s); }

// The success flag is dropped, so text that is not a number raises no error here; callers that
// need to reject it must do so beforehand.
double ParseNumber(std::string_view s) {
  double d = 0;
  numbers::TryParseDouble(s, d);
  return d;
}

// A background value that is one image: a data URI, a file that exists or
// a name with an image extension. Its colons (the URI's scheme, a drive
// letter) never separate two gradient colours.
bool IsSingleImageBackground(const std::string& value) {
  // The name is tested before the disk, so an image that does not exist yet still counts as one
  // value and is not split at a colon.
  if (text::StartsWithIgnoreCase(value, "data:")) return true;
  const std::string lower = text::AsciiLower(value);
  for (std::string_view extension :
       {".png", ".jpg", ".jpeg", ".gif", ".svg", ".webp", ".bmp"}) {
    if (lower.ends_with(extension)) return true;
  }
  std::error_code ec;
  // The error_code overload keeps an unreadable or malformed path from throwing; such a value
  // counts as not existing.
  return std::filesystem::exists(value, ec);
}

// The name part of an option token, "--mode" of "--mode=video".
std::string_view OptionName(std::string_view token) {
  size_t eq = token.find('=');
  return eq == std::string_view::npos ? token : token.substr(0, eq);
}

}  // namespace

// Scans backwards, so the last of the two spellings on the command line decides: "--mode image -v"
// gives true and "-v --mode image" gives false. Tokens that are not options are passed over, and
// with neither option present the answer is false.
bool ScrivetteCommandLine::IsVideoMoreRecent(const ParseResult& parse) {
  const auto& tokens = parse.tokens();
  for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
    if (it->kind != TokenKind::kOption) continue;
    std::string_view name = OptionName(it->text);
    if (name == "--video" || name == "-v") return true;
    if (name == "--mode" || name == "-m") return false;
  }
  return false;
}

// Rewrites the output path to suit the format, so output_path must already hold its final or
// default value when this is called.
void ScrivetteCommandLine::ApplyFormatOption(std::string_view value, AppOptions& options) {
  options.format = OutputFormats::Normalize(value);
  options.format_specified = true;
  options.output_path = OutputFormats::ApplyFormat(options.output_path, *options.format);
}

// A missing value or "adjust" leaves the automatic size on, and so does text that is not an
// integer. A number such as 80 sets the side and turns its automatic flag off.
void ScrivetteCommandLine::ApplyDimension(const std::optional<std::string>& value, bool is_width,
                                          AppOptions& options) {
  if (!value || text::EqualsIgnoreCase(*value, "adjust")) return;
  int parsed = 0;
  if (!numbers::TryParseInt(*value, parsed)) return;
  if (is_width) {
    options.width = parsed;
    options.auto_width = false;
  } else {
    options.height = parsed;
    options.auto_height = false;
  }
}

void ScrivetteCommandLine::ApplyTime(const std::optional<std::string>& value, AppOptions& options) {
  if (!value) return;
  const std::string& v = *value;
  size_t dash = v.find('-');
  // A dash counts as a range separator only between two parts: "1.5-3" gives start 1.5 and end 3,
  // while a leading dash as in "-2" is read as the sign of a single time.
  if (dash != std::string::npos && dash != 0 && dash != v.size() - 1) {
    options.time_start = ParseNumber(std::string_view(v).substr(0, dash));
    options.time_end = ParseNumber(std::string_view(v).substr(dash + 1));
  } else {
    options.time = ParseNumber(v);
  }
}

// "800x600" sets both sides, "800" and "800x*" only the width, and "x600" only the height. A side
// that is empty or "*" stays unset.
void ScrivetteCommandLine::ApplySize(const std::optional<std::string>& value, AppOptions& options) {
  if (!value) return;
  const std::string& v = *value;
  size_t x = v.find_first_of("xX");
  if (x == std::string::npos) {
    options.size_width = ParseNumber(v);
    return;
  }
  std::string_view w = std::string_view(v).substr(0, x);
  std::string_view h = std::string_view(v).substr(x + 1);
  if (!w.empty() && w != "*") options.size_width = ParseNumber(w);
  if (!h.empty() && h != "*") options.size_height = ParseNumber(h);
}

// No value and "auto" both give an empty result, which callers can tell apart from an explicit 0.
std::optional<double> ScrivetteCommandLine::ParseCoalesce(const std::optional<std::string>& value) {
  if (!value || text::EqualsIgnoreCase(*value, "auto")) return std::nullopt;
  return ParseNumber(*value);
}

// The numbers are cast to SvgConverterMode at the end, so they depend on the order of its
// enumerators. A missing or unknown name gives 0.
SvgConverterMode ScrivetteCommandLine::ParseSvgConverter(const std::optional<std::string>& value) {
  int mode = 0;
  if (value) {
    std::string v = text::AsciiLower(*value);
    if (v == "ffmpeg") mode = 1;
    else if (v == "rsvg-convert" || v == "rsvg") mode = 2;
    else if (v == "rastrel") mode = 3;
  }
  return static_cast<SvgConverterMode>(mode);
}

// Expects options.backgrounds to be empty on entry, since both the colon rule and the limit of two
// look at what it already holds. With no values it succeeds without marking the option as
// specified.
bool ScrivetteCommandLine::ApplyBackground(const std::vector<std::string>& values, AppOptions& options,
                                           std::string* error) {
  if (values.empty()) return true;
  options.background_specified = true;
  for (const auto& value : values) {
    size_t colon = value.find(':');
    // Only the first value may hold two colours: "red:blue" becomes "red" and "blue". A URL or a
    // single image keeps its colon, and a value that follows another one is taken whole.
    if (options.backgrounds.empty() && colon != std::string::npos &&
        value.find("://") == std::string::npos && !IsSingleImageBackground(value)) {
      std::string before = value.substr(0, colon);
      std::string after = value.substr(colon + 1);
      // If either half is blank, as in "red:", the value is kept in one piece.
      if (!text::IsBlank(before) && !text::IsBlank(after)) {
        options.backgrounds.push_back(std::move(before));
        options.backgrounds.push_back(std::move(after));
        continue;
      }
    }
    options.backgrounds.push_back(value);
  }
  // The limit is checked after splitting, so "red:blue" followed by "green" makes three entries
  // and fails.
  if (options.backgrounds.size() > 2) {
    if (error) *error = "--background can be specified at most twice (start color and end color).";
    return false;
  }
  return true;
}

// Host and port are written only on success. The port must be an integer, but its range is not
// checked here, and an empty host as in ":8080" is accepted.
bool ScrivetteCommandLine::TryParseHostPort(std::string_view text, std::string& host, int& port) {
  size_t separator;
  std::string_view host_part;
  size_t rest_start;
  // Brackets keep the colons of an IPv6 address out of the search: "[::1]:8080" gives host "::1"
  // and port 8080.
  if (!text.empty() && text.front() == '[') {
    separator = text.find("]:");
    if (separator == std::string_view::npos) return false;
    host_part = text.substr(1, separator - 1);
    rest_start = separator + 2;
  } else {
    // The last colon separates the port, so earlier colons stay in the host.
    separator = text.rfind(':');
    if (separator == std::string_view::npos) return false;
    host_part = text.substr(0, separator);
    rest_start = separator + 1;
  }
  std::string_view rest = text.substr(rest_start);
  if (rest.empty()) return false;
  int parsed = 0;
  if (!numbers::TryParseInt(rest, parsed)) return false;
  host = std::string(host_part);
  port = parsed;
  return true;
}

// Tries the word as a port, then as host and port, and last as the start of the command. "9000"
// sets the port, "localhost:9000" sets both, and "vim" is handed back through first_word for
// SetCommand.
bool ScrivetteCommandLine::ApplyPort(const std::optional<std::string>& listen, CommandKind kind,
                                     AppOptions& options, std::optional<std::string>& first_word,
                                     std::string* error) {
  if (!listen || listen->empty()) return true;
  int port = 0;
  if (numbers::TryParseInt(*listen, port)) {
    options.port = port;
    return true;
  }
  std::string host;
  if (TryParseHostPort(*listen, host, port)) {
    // A blank host leaves listen_host unset, so ":9000" chooses only the port.
    options.listen_host = text::IsBlank(host) ? std::nullopt : std::optional<std::string>(host);
    options.port = port;
    return true;
  }
  // The tmux form takes no command, so a word that is not a port has no other meaning there and is
  // an error.
  if (kind == CommandKind::kTmux) {
    if (error) *error = "tmux live-server port must be an integer.";
    return false;
  }
  first_word = *listen;
  return true;
}

// Words made only of the listed characters stay bare, and the rest go in single quotes. "a b"
// becomes 'a b', "it's" becomes 'it'\''s', and an empty word becomes '' so that it still counts as
// an argument.
std::string ScrivetteCommandLine::ShellQuote(std::string_view word) {
  auto safe = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
  };
  if (!word.empty() && std::all_of(word.begin(), word.end(), safe)) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

void ScrivetteCommandLine::SetCommand(const std::optional<std::string>& first_word,
                                      const std::vector<std::string>& words, bool separator,
                                      AppOptions& options) {
  std::vector<std::string> all;
  // The word that ApplyPort did not recognise as an address was typed before the others, so it
  // leads the command.
  if (first_word && !text::IsBlank(*first_word)) all.push_back(*first_word);
  all.insert(all.end(), words.begin(), words.end());
  // Without words the command stays unset, which the cross-option rules tell apart from a given
  // one.
  if (all.empty()) return;
  // After "--" the words keep their boundaries: quote each for /bin/sh so that
  // `-- printf '%s\n' "a b"` runs as typed. One word stays a shell string.
  bool quote = separator && all.size() > 1;
  std::string command;
  for (const auto& word : all) {
    if (!command.empty()) command += ' ';
    command += quote ? ShellQuote(word) : word;
  }
  options.command = std::move(command);
  // The unquoted words are kept beside the joined string. Their presence also records that "--"
  // was used, which ValidateCrossOptions relies on for interactive programs.
  if (separator) options.command_args = all;
}

// Returns the message of the first rule that fails, or nothing when all hold, so the order decides
// which message a user with several conflicts sees. It must run after all options have been
// mapped.
std::optional<std::string> ScrivetteCommandLine::ValidateCrossOptions(const AppOptions& o) {
  // The rules below compare CommandKind by number, so inserting or reordering its enumerators
  // changes which commands they apply to.
  const int kind = static_cast<int>(o.command_kind);
  const bool interactive_kind = kind == 2 || kind == 8;
  // Looks only at the part after the last slash, so the dot in "out.d/shot" is no extension. A
  // name without an extension or with a trailing dot passes; "shot.png" does not, and ".SVG" is
  // accepted in either case.
  auto has_non_svg_extension = [&] {
    std::string_view path = o.output_path;
    size_t slash = path.find_last_of('/');
    std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
    size_t dot = file.find_last_of('.');
    if (dot == std::string_view::npos || dot + 1 == file.size()) return false;
    return !text::EqualsIgnoreCase(file.substr(dot), ".svg");
  };
  if (text::IsBlank(o.output_path)) return "--out must not be empty.";
  if (o.std_out && o.format_specified && o.format != "svg") return "--stdout only supports SVG output.";
  if (o.json && o.std_out) return "--json cannot be used with --stdout.";
  if (o.json && kind != 1 && kind != 9) return "--json is only available with capture and tmux capture.";
  if (kind != 9 && (!IsBlank(o.tmux_target) || o.history_specified)) {
    return "--target and --history are only available with scrivette tmux.";
  }
  // Only an explicit request to turn the mouse on is refused; turning it off is accepted with any
  // command.
  if (o.mouse_specified && o.mouse && !interactive_kind && !o.interactive) {
    return "--mouse is only available with interactive/live-server.";
  }
  // For tmux the content comes from the chosen action, so a missing action is refused together
  // with the competing sources.
  if (kind == 9 && (!o.tmux_action || !IsBlank(o.command) || !IsBlank(o.input_cast_path) || o.interactive)) {
    return "tmux workflows do not accept a command, --in, or --interactive.";
  }
  if (o.frame && (o.time || o.time_start || o.time_end)) return "--time and --frame are mutually exclusive.";
  // A size the screen cannot hold fails here, before anything is recorded
  // or allocated; a side left to the console is checked once it is known.
  if (o.width && o.height) {
    if (auto message = CheckScreenSize(*o.width, *o.height)) return message;
  } else if (o.width && *o.width > kMaxScreenSide) {
    return "--width must be at most " + std::to_string(kMaxScreenSide) + ".";
  } else if (o.height && *o.height > kMaxScreenSide) {
    return "--height must be at most " + std::to_string(kMaxScreenSide) + ".";
  }
  if (o.interactive && o.embed_cast) return "--interactive cannot be used with --embed-cast.";
  if (o.interactive && (o.embed_logs || o.embed_replay)) return "--interactive cannot be used with embed options.";
  // command_args is set only when "--" was typed, so it shows whether the program was given in the
  // required form.
  if (o.interactive && !IsBlank(o.command) && !o.command_args) {
    return "An interactive program must be specified after -- (for example: -i -- vim).";
  }
  if (o.interactive && !IsBlank(o.input_cast_path)) return "--interactive cannot be used with --in.";
  if (o.interactive && o.std_out) return "--interactive cannot be used with --stdout.";
  if (o.interactive && (!IsBlank(o.replay_path) || !IsBlank(o.replay_save_path))) {
    return "--interactive cannot be used with replay options.";
  }
  // With --stdout no file name decides the format, so the path's extension is not examined.
  if ((o.embed_cast || o.embed_logs || o.embed_replay) && !o.std_out && has_non_svg_extension()) {
    return "Embed options require SVG output.";
  }
  if (o.embed_replay && IsBlank(o.command)) return "--embed-replay requires a command to be specified.";
  if (o.embed_replay && !IsBlank(o.replay_path)) return "--embed-replay and --replay cannot be used together.";
  if (!IsBlank(o.command) && !IsBlank(o.input_cast_path)) return "--command and --in cannot be used together.";
  if (!IsBlank(o.replay_path) && !IsBlank(o.replay_save_path)) {
    return "--replay and --replay-save cannot be used together.";
  }
  // Kind 3 is exempt because it can take its replay file without a command.
  if (!IsBlank(o.replay_path) && IsBlank(o.command) && kind != 3) {
    return "--replay requires a command to be specified.";
  }
  if (!IsBlank(o.replay_save_path) && IsBlank(o.command)) return "--replay-save requires a command to be specified.";
  return std::nullopt;
}

// Builds a local AppOptions and moves it into `result` only after all checks, so a failed call
// leaves `result` as it was. The plain fields are read first, then the values that depend on one
// another, then the positional words, and the cross-option rules come last.
bool ScrivetteCommandLine::TryCreateOptions(const ParseResult& parse, const MappedValues& values,
                                            AppOptions& result, std::string* error) const {
  const Symbols& s = symbols_;
  AppOptions o;
  // The legacy flag overrides the kind chosen by the command, and the defaults and rules below
  // follow the resulting number.
  o.command_kind = parse.GetBool(s.legacy_root) ? CommandKind::kLegacyRoot : values.kind;
  const int kind = static_cast<int>(o.command_kind);

  o.output_path = parse.GetText(s.out).value_or("output.svg");
  o.input_cast_path = parse.GetText(s.in);
  o.verbose = parse.IsSpecified(s.verbose);
  o.verbose_log_path = parse.GetText(s.verbose_log);
  o.with_command = parse.GetBool(s.with_command);
  o.std_out = parse.GetBool(s.std_out);
  o.json = parse.GetBool(s.capture_json);
  // Kind 2 is interactive by itself, with or without the option.
  o.interactive = kind == 2 || parse.GetBool(s.interactive);
  o.no_color_env = parse.GetBool(s.no_colorenv);
  o.no_delete_envs = parse.GetBool(s.no_delete_envs);
  o.loop = !parse.GetBool(s.no_loop);
  o.resize = !parse.GetBool(s.no_resize);
  o.mouse = parse.GetBool(s.mouse);
  o.embed_cast = parse.GetBool(s.embed_cast);
  o.embed_logs = parse.GetBool(s.embed_logs);
  o.embed_replay = parse.GetBool(s.embed_replay);
  o.embed_debug = parse.GetBool(s.embed_debug);

  o.tmux_target = parse.GetText(s.target);
  o.font = parse.GetText(s.font);
  o.fore_color = parse.GetText(s.forecolor);
  o.back_color = parse.GetText(s.backcolor);
  o.header = parse.GetText(s.header);
  o.prompt = parse.GetText(s.prompt);
  o.save_cast_path = parse.GetText(s.save_cast);
  o.replay_save_path = parse.GetText(s.replay_save);
  o.replay_path = parse.GetText(s.replay);
  o.save_frames_dir = parse.GetText(s.save_frames);
  o.crop_top = parse.GetText(s.crop_top).value_or("0");
  o.crop_right = parse.GetText(s.crop_right).value_or("0");
  o.crop_bottom = parse.GetText(s.crop_bottom).value_or("0");
  o.crop_left = parse.GetText(s.crop_left).value_or("0");

  o.video_fps = parse.GetDouble(s.fps).value_or(12);
  o.video_sleep = parse.GetDouble(s.sleep);
  o.video_fade_out = parse.GetDouble(s.fadeout).value_or(0);
  o.opacity = parse.GetDouble(s.opacity).value_or(1);
  o.margin = parse.GetDouble(s.margin);
  o.padding = parse.GetDouble(s.padding);
  o.font_size = parse.GetDouble(s.fontsize);
  o.desktop_padding = parse.GetDouble(s.pc_padding);
  o.frame = parse.GetInt(s.frame);

  o.theme_action = values.theme_action;
  o.tmux_action = values.tmux_action;
  // Only commands that pass a report option reach this; other text leaves the default format in
  // place.
  if (values.report_format != nullptr) {
    auto value = parse.GetText(*values.report_format);
    if (value && text::EqualsIgnoreCase(*value, "json")) o.report_format = ReportFormat::kJson;
    else if (value && text::EqualsIgnoreCase(*value, "markdown")) o.report_format = ReportFormat::kMarkdown;
  }

  o.mask_auto = parse.GetBool(s.mask_auto);
  o.mask_auto_specified = parse.IsSpecified(s.mask_auto);
  // The debug option implies the three embed options, and setting them before validation makes
  // their rules apply to it as well.
  if (o.embed_debug) o.embed_cast = o.embed_logs = o.embed_replay = true;

  // Runs after output_path has been filled because it may rewrite it. The IsSpecified test keeps
  // an untyped value from marking the format as chosen.
  if (auto format = parse.GetText(s.format); format && parse.IsSpecified(s.format)) {
    ApplyFormatOption(*format, o);
  }
  // The position on the command line decides between --video and --mode; the text of --mode is
  // read only when --video did not come last.
  if (IsVideoMoreRecent(parse)) {
    o.mode = OutputMode::kVideo;
    o.is_mode_explicit = true;
  } else if (auto mode = parse.GetText(s.mode)) {
    o.mode = text::EqualsIgnoreCase(*mode, "video") ? OutputMode::kVideo : OutputMode::kImage;
    o.is_mode_explicit = true;
  }

  ApplyDimension(parse.GetText(s.width), true, o);
  ApplyDimension(parse.GetText(s.height), false, o);
  ApplyTime(parse.GetText(s.time), o);
  ApplySize(parse.GetText(s.size), o);

  o.output_coalesce_ms = ParseCoalesce(parse.GetText(s.coalesce_ms));
  auto timing = parse.GetText(s.timing);
  o.video_timing = static_cast<VideoTimingMode>(timing && text::EqualsIgnoreCase(*timing, "realtime") ? 1 : 0);
  // The SVG attribute is case-sensitive: keep the canonical spelling
  // whatever case was typed.
  if (auto adjust = parse.GetText(s.adjust)) {
    o.length_adjust = text::EqualsIgnoreCase(*adjust, "spacingAndGlyphs") ? "spacingAndGlyphs" : "spacing";
  }
  o.svg_converter = ParseSvgConverter(parse.GetText(s.svg_converter));

  // Giving --window without a value selects "macos"; leaving it out keeps the window unset.
  if (parse.IsSpecified(s.window)) {
    o.window = parse.GetText(s.window).value_or("macos");
    o.window_specified = true;
  }
  o.fore_color_specified = parse.IsSpecified(s.forecolor);
  o.back_color_specified = parse.IsSpecified(s.backcolor);
  o.font_specified = parse.IsSpecified(s.font);
  o.font_size_specified = parse.IsSpecified(s.fontsize);
  o.margin_specified = parse.IsSpecified(s.margin);
  o.padding_specified = parse.IsSpecified(s.padding);
  o.opacity_specified = parse.IsSpecified(s.opacity);
  o.mouse_specified = parse.IsSpecified(s.mouse);
  // Mouse forwarding is on by default only where a person drives the child.
  if (!o.mouse_specified && kind != 2 && kind != 8 && !o.interactive) o.mouse = false;

  for (auto& t : parse.GetList(s.theme)) o.themes.push_back(std::move(t));
  for (auto& m : parse.GetList(s.mask)) o.masks.push_back(std::move(m));

  if (!ApplyBackground(parse.GetList(s.background), o, error)) return false;

  o.history_specified = parse.IsSpecified(s.history);
  o.history = parse.GetInt(s.history);
  o.timeout = parse.GetDouble(s.timeout);

  // The default must be in place before ApplyPort, which overwrites it only when the listen word
  // holds a port.
  o.port = 38473;
  std::optional<std::string> first_word;
  std::optional<std::string> listen;
  if (values.listen != nullptr) {
    auto words = parse.GetValues(*values.listen);
    if (!words.empty()) listen = words.front();
  }
  // This passes the command's own kind, not the one the legacy flag may have put in its place.
  if (!ApplyPort(listen, values.kind, o, first_word, error)) return false;

  auto first_value = [&](const cli::Argument* argument) -> std::optional<std::string> {
    if (argument == nullptr) return std::nullopt;
    auto words = parse.GetValues(*argument);
    if (words.empty()) return std::nullopt;
    return words.front();
  };
  // A positional file replaces the value read earlier from --in, and likewise for --replay below.
  if (auto cast = first_value(values.cast)) o.input_cast_path = cast;
  if (auto replay = first_value(values.replay)) o.replay_path = replay;
  if (values.theme_required != nullptr) o.theme_target = first_value(values.theme_required);
  if (values.theme_optional != nullptr) o.theme_target = first_value(values.theme_optional);

  std::vector<std::string> words;
  if (values.command != nullptr) words = parse.GetValues(*values.command);
  // first_word carries over what ApplyPort left, so this call has to come after it.
  SetCommand(first_word, words, parse.HasDoubleDash(), o);

  if (auto message = ValidateCrossOptions(o)) {
    if (error) *error = std::move(*message);
    return false;
  }
  result = std::move(o);
  return true;
}

// Reads the raw tokens because the steps must be replayed in the order typed, across four
// different options; asking for each option's values would lose that order.
std::vector<SessionInputStep> ScrivetteCommandLine::ParseSessionInputs(const ParseResult& parse) {
  std::vector<SessionInputStep> inputs;
  const auto& tokens = parse.tokens();
  for (size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].kind != TokenKind::kOption) continue;
    std::string_view token = tokens[i].text;
    std::string_view name = OptionName(token);
    if (name != "--text" && name != "--keys" && name != "--paste" && name != "--raw-hex") continue;
    SessionInputStep step;
    // With "--text=hi" the value is what follows the first "=", and "--text=" gives an empty value
    // that is still a step.
    if (name.size() < token.size()) {
      step.value = std::string(token.substr(name.size() + 1));
    } else if (i + 1 < tokens.size()) {
      // The next token is consumed as the value whatever its kind, so a value that looks like an
      // option is not read as a new step.
      step.value = tokens[++i].text;
    } else {
      continue;
    }
    // At most one flag is set; a --keys step is the one with all three false.
    step.is_text = name == "--text";
    step.is_paste = name == "--paste";
    step.is_raw = name == "--raw-hex";
    inputs.push_back(std::move(step));
  }
  return inputs;
}

// Parses marker options by the rules of the capture command, so both accept the same options. On
// failure `options` keeps its contents, but output_path_specified may already have been set.
bool ScrivetteCommandLine::TryParseCaptureOptions(const std::vector<std::string>& tokens,
                                                  AppOptions& options, bool& output_path_specified,
                                                  std::string* error) {
  output_path_specified = false;
  static const CommandHandler kNothing = [](AppOptions&, const ParseResult&, cli::Invocation&) { return 0; };
  auto command_line = Create(kNothing);
  std::vector<std::string> args;
  args.reserve(tokens.size() + 3);
  // For the tokens --width 80 the parsed line is "capture --width 80 -- __scv_batch__". The final
  // word lets rules that demand a command pass and makes stray words visible.
  args.emplace_back("capture");
  args.insert(args.end(), tokens.begin(), tokens.end());
  args.emplace_back("--");
  args.emplace_back(kBatchSentinel);
  ParseResult parse = command_line->Parse(args);
  if (!parse.errors().empty()) {
    if (error) {
      std::string joined;
      for (const auto& e : parse.errors()) {
        if (!joined.empty()) joined += ' ';
        joined += e;
      }
      *error = std::move(joined);
    }
    return false;
  }
  output_path_specified = parse.IsSpecified(command_line->symbols().out);
  AppOptions parsed;
  MappedValues values{.kind = CommandKind::kCapture, .command = command_line->capture_command_argument()};
  if (!command_line->TryCreateOptions(parse, values, parsed, error)) return false;
  // A lone word is stored without quoting, so the command equals the sentinel exactly when nothing
  // else was given. With a stray "foo" it becomes "foo __scv_batch__" and is refused.
  if (parsed.command != kBatchSentinel) {
    // Name the stray words as the user wrote them, without the sentinel.
    std::vector<std::string> words = parse.GetValues(*command_line->capture_command_argument());
    if (!words.empty() && words.back() == kBatchSentinel) words.pop_back();
    std::string stray;
    for (const auto& w : words) {
      if (!stray.empty()) stray += ' ';
      stray += w;
    }
    if (error) *error = "unsupported marker option or argument '" + std::string(text::Trim(stray)) + "'.";
    return false;
  }
  // The command in the returned options is still the sentinel, so the caller has to supply the
  // real one before running anything.
  options = std::move(parsed);
  return true;
}

}  // namespace scrivette
