// Every option of the command line, with its validator, and the option sets
// the commands offer.
#include <algorithm>
#include <cmath>

#include "cli/output_formats.h"
#include "cli/scrivette_command_line.h"
#include "common/numbers.h"
#include "common/text.h"

namespace scrivette {
namespace {

using cli::Option;
using cli::ValueArity;
using cli::ValueType;
using Validator = cli::OptionValidator;

// A captured command line may be very long; this only guards against
// runaway memory, no real command comes near it.
constexpr int kMaxMultiValues = 100000;

// With no value allowed, the word after a flag stays free to be the user's command. Boolean
// options that must also accept an explicit "false" are built with Switch instead.
Option Flag(std::string name, std::string description, std::vector<std::string> aliases = {}) {
  Option o;
  o.name = std::move(name);
  o.aliases = std::move(aliases);
  o.description = std::move(description);
  o.type = ValueType::kBool;
  o.arity = ValueArity::kNone;
  return o;
}

// A boolean that may be followed by "true" or "false".
Option Switch(std::string name, std::string description, bool default_value,
              std::vector<std::string> aliases = {}) {
  Option o;
  o.name = std::move(name);
  o.aliases = std::move(aliases);
  o.description = std::move(description);
  o.type = ValueType::kBool;
  o.arity = ValueArity::kOptional;
  o.bool_default = default_value;
  return o;
}

// Leaves type and arity as Option itself declares them. The helpers below that start from Text
// therefore override only the fields in which they differ.
Option Text(std::string name, std::string description, std::vector<std::string> aliases = {},
            std::string help_name = {}) {
  Option o;
  o.name = std::move(name);
  o.aliases = std::move(aliases);
  o.description = std::move(description);
  o.help_name = std::move(help_name);
  return o;
}

// Differs from Text only in completes_files. Several options in the constructor start from Text
// and set that field by hand, with the same result.
Option PathOption(std::string name, std::string description, std::vector<std::string> aliases = {},
                  std::string help_name = {}) {
  Option o = Text(std::move(name), std::move(description), std::move(aliases), std::move(help_name));
  o.completes_files = true;
  return o;
}

// Fills in the choices but attaches no validator, so no check against the list happens in this
// function.
Option StringChoice(std::string name, std::string description, std::vector<std::string> choices) {
  Option o = Text(std::move(name), std::move(description));
  o.choices = std::move(choices);
  return o;
}

// Repeatable means that the option itself may occur several times. Validators take a vector of
// values for this reason and have to look at each entry, not just the first.
Option List(std::string name, std::string description, std::vector<std::string> aliases = {},
            std::string help_name = {}) {
  Option o = Text(std::move(name), std::move(description), std::move(aliases), std::move(help_name));
  o.repeatable = true;
  return o;
}

// Combines both ways of giving several values: the option may be repeated, and one occurrence may
// be followed by many values, up to kMaxMultiValues. The empty braces stand for the aliases, which
// these options do not have.
Option ManyList(std::string name, std::string description, std::string help_name = {}) {
  Option o = List(std::move(name), std::move(description), {}, std::move(help_name));
  o.arity = ValueArity::kMany;
  o.max_values = kMaxMultiValues;
  return o;
}

// Positive infinity would pass a bare d > 0 or d >= 0, so the range rules ask for this as well.
// NaN fails those comparisons anyway.
bool IsFinite(double v) { return std::isfinite(v); }

// Builds a validator that reports the first value outside the range, as the option's name followed
// by the suffix. The suffix is captured by value because the validator lives on after this call
// returns. The rule is a plain function pointer, so a lambda passed here cannot capture anything.
Validator NumberRule(bool (*accept)(double), std::string suffix) {
  return [accept, suffix](const Option& o,
                          const std::vector<std::string>& values) -> std::optional<std::string> {
    for (const auto& v : values) {
      double d = 0;
      // Text that is not a number gets no message here; this rule judges only the range of values
      // that parse. For --timeout, "-1" gives "--timeout must be greater than 0." while "abc"
      // passes through.
      if (numbers::TryParseDouble(v, d) && !accept(d)) return o.name + suffix;
    }
    return std::nullopt;
  };
}

// Zero is rejected: 0.5 passes, 0 and -2 do not.
Option PositiveDouble(std::string name, std::string description) {
  Option o = Text(std::move(name), std::move(description));
  o.type = ValueType::kDouble;
  o.validator = NumberRule([](double d) { return IsFinite(d) && d > 0; }, " must be greater than 0.");
  return o;
}

// Zero is accepted, which is the whole difference from PositiveDouble: 0 and 0.5 pass, -0.5 does
// not.
Option NonNegativeDouble(std::string name, std::string description) {
  Option o = Text(std::move(name), std::move(description));
  o.type = ValueType::kDouble;
  o.validator = NumberRule([](double d) { return IsFinite(d) && d >= 0; },
                           " must be a non-negative finite number.");
  return o;
}

// The captured flag picks the lower bound and the message together. With positive set the smallest
// accepted value is 1, otherwise it is 0.
Validator IntRule(bool positive) {
  return [positive](const Option& o,
                    const std::vector<std::string>& values) -> std::optional<std::string> {
    for (const auto& v : values) {
      int i = 0;
      // As in NumberRule, a value that does not parse is passed over rather than reported.
      if (!numbers::TryParseInt(v, i)) continue;
      if (positive && i <= 0) return o.name + " must be greater than 0.";
      if (!positive && i < 0) return o.name + " must be non-negative.";
    }
    return std::nullopt;
  };
}

Option PositiveInt(std::string name, std::string description) {
  Option o = Text(std::move(name), std::move(description));
  o.type = ValueType::kInt;
  o.validator = IntRule(true);
  return o;
}

Option NonNegativeInt(std::string name, std::string description) {
  Option o = Text(std::move(name), std::move(description));
  o.type = ValueType::kInt;
  o.validator = IntRule(false);
  return o;
}

// Options using this keep the text type because the word "adjust" is allowed, so non-numbers have
// to be refused here, unlike in IntRule. "120" and "ADJUST" pass, "wide" gets the first message
// and "0" the second.
std::optional<std::string> ValidateDimension(const Option& o, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (text::EqualsIgnoreCase(v, "adjust")) continue;
    int i = 0;
    if (!numbers::TryParseInt(v, i)) return o.name + " must be integer or adjust.";
    if (i <= 0) return o.name + " must be greater than 0.";
  }
  return std::nullopt;
}

// The parsed number is handed back through d because ValidateTime still has to compare the two
// ends of a range. Callers that need only the verdict pass a throwaway variable.
bool IsNonNegativeFinite(std::string_view s, double& d) {
  return numbers::TryParseDouble(s, d) && std::isfinite(d) && d >= 0;
}

// Accepts a single number or START-END. "2.5" is one moment, "2-5" a range from 2 to 5, and "5-2"
// is refused because its end lies before its start.
std::optional<std::string> ValidateTime(const Option&, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    size_t dash = v.find('-');
    // Only a dash strictly inside the value makes a range. "-5" therefore goes to the
    // single-number branch, where it fails as negative instead of being read as a range without a
    // start. The npos test comes first, so the size is never reduced by one for an empty value.
    if (dash != std::string::npos && dash != 0 && dash != v.size() - 1) {
      double start = 0, end = 0;
      if (!IsNonNegativeFinite(std::string_view(v).substr(0, dash), start) ||
          !IsNonNegativeFinite(std::string_view(v).substr(dash + 1), end)) {
        return "--time values must be non-negative numbers.";
      }
      // Equal ends are allowed, so "3-3" passes.
      if (start > end) return "--time range end must be greater than or equal to start.";
    } else {
      double d = 0;
      if (!IsNonNegativeFinite(v, d)) return "--time must be a non-negative number.";
    }
  }
  return std::nullopt;
}

bool IsPositiveFinite(std::string_view s) {
  double d = 0;
  return numbers::TryParseDouble(s, d) && std::isfinite(d) && d > 0;
}

// One number alone is enough, as in "800". With a separator either side may be left open: "800x*",
// "*x600" and "800x600" all pass, and a capital X works as well.
std::optional<std::string> ValidateSize(const Option&, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    size_t x = v.find_first_of("xX");
    if (x == std::string::npos) {
      if (!IsPositiveFinite(v)) return "--size value must be a positive number or WIDTHxHEIGHT format.";
      continue;
    }
    std::string_view w = std::string_view(v).substr(0, x);
    std::string_view h = std::string_view(v).substr(x + 1);
    // An empty side means the same as "*", so "800x" is treated like "800x*" and "x600" like
    // "*x600".
    bool has_w = !w.empty() && w != "*";
    bool has_h = !h.empty() && h != "*";
    if (has_w && !IsPositiveFinite(w)) return "--size width component must be a positive number or *.";
    // Reached by "*x*" and by "x" alone. At least one side has to carry a number, since nothing
    // would be left to scale by.
    if (!has_w && !has_h) return "--size must specify at least one numeric dimension.";
    if (has_h && !IsPositiveFinite(h)) return "--size height component must be a positive number or *.";
  }
  return std::nullopt;
}

// The option keeps the text type because of the word "auto", so this check also has to refuse text
// that is no number. "AUTO", "0" and "12.5" pass; "-1" and "fast" do not.
std::optional<std::string> ValidateCoalesce(const Option&, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    double d = 0;
    if (!text::EqualsIgnoreCase(v, "auto") && !IsNonNegativeFinite(v, d)) {
      return "--coalesce-ms must be auto or a non-negative number.";
    }
  }
  return std::nullopt;
}

// Both ends belong to the range, so 0 and 1 pass and 1.5 does not. Text that does not parse is
// passed over, as in NumberRule; the option is declared with the double type.
std::optional<std::string> ValidateOpacity(const Option&, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    double d = 0;
    if (numbers::TryParseDouble(v, d) && !(std::isfinite(d) && d >= 0 && d <= 1)) {
      return "--opacity must be a number between 0 and 1.";
    }
  }
  return std::nullopt;
}

// Checks only that something was written. Whether the value names a color or an image is not
// decided here.
std::optional<std::string> ValidateBackground(const Option&, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (text::IsBlank(v)) return "--background requires a value.";
  }
  return std::nullopt;
}

// Zero is refused along with negative numbers. When the option stands alone and the list of values
// is empty, the loop does not run and nothing is reported.
std::optional<std::string> ValidateHistory(const Option&, const std::vector<std::string>& values) {
  for (const auto& v : values) {
    int i = 0;
    if (numbers::TryParseInt(v, i) && i <= 0) return "--history value must be greater than 0.";
  }
  return std::nullopt;
}

// The comparison ignores case, so "FFmpeg" passes. The accepted names are repeated in
// svg_converter.completions in the constructor; a new converter has to be added in both places.
std::optional<std::string> ValidateConverter(const Option&, const std::vector<std::string>& values) {
  static constexpr std::string_view kAccepted[] = {"auto", "ffmpeg", "rsvg-convert", "rsvg", "rastrel"};
  for (const auto& v : values) {
    bool ok = std::any_of(std::begin(kAccepted), std::end(kAccepted),
                          [&](std::string_view a) { return text::EqualsIgnoreCase(a, v); });
    if (!ok) return "--svg-converter must be auto, ffmpeg, rsvg-convert, or rastrel.";
  }
  return std::nullopt;
}

// Compares addresses, not names, because several options share a name: removing &format leaves
// another option called --format alone. The remaining options keep their order, and removing one
// that is not in the set does nothing.
ScrivetteCommandLine::OptionSet Without(const ScrivetteCommandLine::OptionSet& set,
                                        std::initializer_list<const Option*> removed) {
  ScrivetteCommandLine::OptionSet result;
  for (const Option* o : set) {
    if (std::find(removed.begin(), removed.end(), o) == removed.end()) result.push_back(o);
  }
  return result;
}

}  // namespace

// Fills in each option first and then builds the sets, which hold the addresses of these members.
// The sets are therefore only good as long as this object stays where it is; pointers copied into
// another object would still lead back to this one.
ScrivetteCommandLine::Symbols::Symbols() {
  help = Flag("--help", "Show help and usage information.");
  // Neither --help nor --version is put into one of the sets below; both carry the recursive mark
  // instead.
  help.recursive = true;
  version = Flag("--version", "Show version information.");
  version.recursive = true;

  out = PathOption("--out", "Output file path.", {"-o"}, "path");
  // The choices are copied from OutputFormats::kFormats, but the description spells the names out
  // by hand. A new format needs the description changed too.
  format = StringChoice("--format", "Output format (svg, png, jpg, webp, gif, mp4, webm); overrides the -o extension.",
                        std::vector<std::string>(OutputFormats::kFormats.begin(), OutputFormats::kFormats.end()));
  std_out = Flag("--stdout", "Write SVG to standard output.");
  mode = StringChoice("--mode", "Output mode.", {"image", "video"});
  mode.aliases = {"-m"};
  // The short form -v belongs to --video here, so neither --version nor --verbose can use it.
  video = Flag("--video", "Output animated SVG.", {"-v"});
  // Stays text rather than an integer because "adjust" is a legal value; ValidateDimension does
  // the number check.
  width = Text("--width", "Terminal width in characters.", {"-w"}, "int|adjust");
  width.validator = ValidateDimension;
  // The height owns -h, which is why --help is declared without a short form.
  height = Text("--height", "Terminal height in rows.", {"-h"}, "int|adjust");
  height.validator = ValidateDimension;
  timeout = PositiveDouble("--timeout", "Recording timeout in seconds.");
  in = Text("--in", "Read an asciicast v2 file instead of recording.");
  in.completes_files = true;
  save_cast = Text("--save-cast", "Save captured output as asciicast v2.");
  save_cast.completes_files = true;
  embed_cast = Flag("--embed-cast", "Embed the asciicast source in SVG.");
  embed_logs = Flag("--embed-logs", "Embed diagnostic logs in SVG.");
  embed_replay = Flag("--embed-replay", "Embed recorded keyboard input in SVG.");
  embed_debug = Flag("--embed-debug", "Enable all embedded diagnostics.");
  replay_save = Text("--replay-save", "Save keyboard input for later replay.");
  replay_save.completes_files = true;
  replay = Text("--replay", "Replay recorded keyboard input.");
  replay.completes_files = true;
  verbose = PathOption("--verbose",
                       "Enable verbose logging; optionally write to a file (overwritten; defaults to a timestamped file).");
  // The value is optional: the option works alone or with a log file path behind it.
  verbose.arity = ValueArity::kOptional;
  with_command = Flag("--with-command", "Prepend the command line to output.", {"-c"});
  header = Text("--header", "Override command header text.");
  prompt = Text("--prompt", "Prompt prefix.");
  window = Text("--window", "Terminal window chrome style; defaults to macos when specified without a value.",
                {"-d"}, "style");
  window.arity = ValueArity::kOptional;
  pc_padding = NonNegativeDouble("--pc-padding", "Desktop padding override.");
  opacity = Text("--opacity", "Background fill opacity.");
  // The type is set by hand because the helpers for doubles check only a lower bound, while
  // opacity also has an upper one.
  opacity.type = ValueType::kDouble;
  opacity.validator = ValidateOpacity;
  theme = List("--theme", "Appearance theme ID.", {"-t"});
  forecolor = Text("--forecolor", "Override the foreground color.");
  backcolor = Text("--backcolor", "Override the terminal background color.");
  margin = NonNegativeDouble("--margin", "Window chrome margin.");
  padding = NonNegativeDouble("--padding", "Inner shell padding.");
  background = List("--background", "Desktop background color or image. Can be specified twice for a gradient.");
  background.validator = ValidateBackground;
  font = Text("--font", "CSS font family.");
  fontsize = PositiveDouble("--fontsize", "Font size in pixels.");
  mask = ManyList("--mask", "Mask one or more sensitive strings in output.");
  // A Switch rather than a Flag, because the default is already true and the user needs a way to
  // turn it off, as in "--mask-auto false".
  mask_auto = Switch("--mask-auto", "Automatically overlay VadorAvaza secret findings (default: true).", true);
  // Zero has to be allowed here, since this is an index and not a count.
  frame = NonNegativeInt("--frame", "Frame index for image mode.");
  // Kept as text because a range such as "2-5" is not a number.
  time = Text("--time", "Time in seconds or START-END range.", {}, "sec");
  time.validator = ValidateTime;
  size = Text("--size", "Output dimensions: WIDTH, WIDTHx*, *xHEIGHT, or WIDTHxHEIGHT.", {}, "WxH");
  size.validator = ValidateSize;
  save_frames = Text("--save-frames", "Save individual SVG frames to a directory.");
  save_frames.completes_files = true;
  crop_top = Text("--crop-top", "Crop top by px, ch, or text.");
  crop_right = Text("--crop-right", "Crop right by px or ch.");
  crop_bottom = Text("--crop-bottom", "Crop bottom by px, ch, or text.");
  crop_left = Text("--crop-left", "Crop left by px or ch.");
  no_loop = Flag("--no-loop", "Disable animated SVG looping.");
  // PositiveDouble is used here for its double type. The validator it sets is replaced just below,
  // so the new one has to repeat the check of the lower bound.
  fps = PositiveDouble("--fps", "Maximum frame sampling rate.");
  // A rate beyond any display's is a typing slip, and one near the range of
  // a double breaks every frame computation; the video frame limit bounds
  // the product of rate and length separately.
  fps.validator = [](const Option& o, const std::vector<std::string>& values) -> std::optional<std::string> {
    for (const auto& v : values) {
      double d = 0;
      if (!numbers::TryParseDouble(v, d)) continue;
      // The upper bound is tested first, so positive infinity gets the "at most" message. NaN is
      // not greater than anything and falls through to the next test, which refuses it. A rate of
      // exactly kMaxVideoFps passes.
      if (d > kMaxVideoFps) return o.name + " must be at most " + numbers::FormatRoundTrip(kMaxVideoFps) + ".";
      if (!(IsFinite(d) && d > 0)) return o.name + " must be greater than 0.";
    }
    return std::nullopt;
  };
  timing = StringChoice("--timing", "Video timing mode.", {"deterministic", "realtime"});
  sleep = NonNegativeDouble("--sleep", "Delay after video capture.");
  fadeout = NonNegativeDouble("--fadeout", "Video fade-out duration.");
  coalesce_ms = Text("--coalesce-ms", "Output coalescing gap or auto.", {}, "ms|auto");
  coalesce_ms.validator = ValidateCoalesce;
  interactive = Flag("--interactive", "Run an interactive shell.", {"-i"});
  no_resize = Flag("--no-resize", "Keep the initial TTY size in live-server.");
  mouse = Switch("--mouse",
                 "Forward mouse tracking in interactive/live-server (default: true). Lets TUI apps scroll with the "
                 "wheel; host selection is owned by the child while enabled.",
                 true);
  no_colorenv = Flag("--no-colorenv", "Disable PTY color environment overrides.");
  no_delete_envs = Flag("--no-delete-envs", "Keep CI environment variables.");
  adjust = StringChoice("--adjust", "SVG text lengthAdjust value.", {"spacing", "spacingAndGlyphs"});
  svg_converter = Text("--svg-converter", "SVG-to-raster converter (auto, ffmpeg, rsvg-convert, or rastrel).", {},
                       "converter");
  // These are completions rather than choices: they offer the names, while ValidateConverter
  // decides what is accepted and ignores case. Keep this list in step with the one there.
  svg_converter.completions = {"auto", "ffmpeg", "rsvg-convert", "rsvg", "rastrel"};
  svg_converter.validator = ValidateConverter;
  // Hidden and without a description, but still a member of the sets that accept --verbose, so
  // that a rewritten command line parses.
  verbose_log = PathOption("--verbose-log", "");
  verbose_log.hidden = true;
  // Only the rewrite writes it, right before the user's first word: taking no
  // value keeps `scrivette true` from losing its command to the switch.
  legacy_root = Flag("--legacy-root", "");
  legacy_root.hidden = true;
  target = Text("--target", "tmux pane target.");
  // NonNegativeInt contributes only the integer type, since its validator is replaced two lines
  // below. Zero, which that validator would accept, is refused by ValidateHistory; leaving the
  // number out asks for the whole history.
  history = NonNegativeInt("--history", "Include all history, or a number of recent lines.");
  history.arity = ValueArity::kOptional;
  history.validator = ValidateHistory;

  // From here on many options repeat a name used elsewhere with a different meaning, such as
  // --json, --format, --all, --text and --output. They are separate members so that each command
  // gets its own wording and rules. No set may contain two options with the same name.
  capture_json = Flag("--json", "Write the capture result as JSON.");
  status_json = Flag("--json", "Write status as JSON.");
  status_format = StringChoice("--format", "Output format.", {"json", "markdown", "table"});
  theme_list_format = StringChoice("--format", "Output format.", {"json", "markdown", "table"});
  list_all = Flag("--all", "Include retained sessions in the list.");
  stop_all = Flag("--all", "Stop all scrivette-managed sessions.");
  stop_yes = Flag("--yes", "Skip the confirmation prompt.", {"-y"});
  structured = Flag("--structured", "Include per-cell terminal styles and hyperlinks.");
  // A session takes only a plain positive number, so this is an integer option and not the width
  // above, which also allows "adjust".
  session_width = PositiveInt("--width", "Terminal width.");
  session_height = PositiveInt("--height", "Terminal height.");
  cwd = Text("--cwd", "Working directory for the command.");
  cwd.completes_files = true;
  // Takes a single text, while send_text below uses the same name but may be repeated.
  wait_text = Text("--text", "Literal screen text to wait for.", {}, "text");
  wait_until = StringChoice("--until", "Wait until the text is present or absent.", {"present", "absent"});
  // Both durations of the wait command stay plain text with no number type, unlike the --timeout
  // above, which is a number of seconds.
  wait_stable_for = Text("--stable-for", "Require the condition to hold for this duration.");
  wait_timeout = Text("--timeout", "Stop waiting after this duration.");
  send_text = List("--text", "Literal text to send to the session; may be repeated.");
  send_paste = List("--paste", "Paste text, using bracketed-paste markers when enabled.");
  send_keys = List("--keys",
                   "Semantic terminal key (for example, Enter, F12, Shift+Tab, or Ctrl+Alt+Left); may be repeated.");
  send_raw_hex = List("--raw-hex", "Send raw terminal bytes as hexadecimal; may be repeated.");
  pipe = Text("--pipe", "");
  // Required although it does not show in the help, so whatever builds this command line has to
  // pass it. The same holds for --directory.
  pipe.hidden = pipe.required = true;
  directory = Text("--directory", "");
  directory.hidden = directory.required = true;
  // Reuses -i, which --interactive also has, and batch_output reuses the -o of --out. This works
  // because no set holds both owners of a short form.
  batch_input = Text("--input", "Markdown input file or directory.", {"-i"}, "path");
  batch_input.completes_files = true;
  batch_output = Text("--output", "Generated image output directory.", {"-o"}, "dir");
  batch_output.completes_files = true;
  link_base = Text("--link-base", "Root-relative public URL prefix for inserted asset links.", {}, "path");
  batch_filter = ManyList("--filter", "Include input-relative Markdown filepaths matching a glob.", "glob");
  dry_run = Flag("--dry-run", "List planned jobs without changing the filesystem.");
  placeholder = Flag("--placeholder", "Create missing asset placeholders without executing commands.");
  // Required here, while the --output of the other batch command may be left out.
  restore_output = Text("--output", "Directory into which assets are restored.", {"-o"}, "dir");
  restore_output.required = true;
  restore_output.completes_files = true;
  restore_filter = ManyList("--filter", "Restore manifest paths matching a glob.", "glob");
  restore_dry_run = Flag("--dry-run", "Show planned downloads and removals without changing files.");
  restore_force = Flag("--force", "Restore assets even when local content matches.");
  restore_prune = Flag("--prune", "Remove output files not declared by the manifest.");
  // The update options are switches that default to false, so "--check false" is legal. The --yes
  // of the stop command is a plain flag.
  update_check = Switch("--check", "Only check for an available update.", false);
  update_force = Switch("--force", "Update even when a package manager owns this installation.", false, {"-f"});
  update_yes = Switch("--yes", "Skip the confirmation prompt.", false, {"-y"});

  // The base for the capture, interactive, replay, cast and tmux capture sets, which are all
  // derived from it. An option added here reaches those sets unless it is removed from them below,
  // but not the session, live-server and batch sets, which are written out.
  options = {&out,          &format,       &std_out,     &mode,         &video,        &width,
             &height,       &timeout,      &in,          &save_cast,    &embed_cast,   &embed_logs,
             &embed_replay, &embed_debug,  &replay_save, &replay,       &verbose,      &with_command,
             &header,       &prompt,       &window,      &pc_padding,   &opacity,      &theme,
             &forecolor,    &backcolor,    &margin,      &padding,      &background,   &font,
             &fontsize,     &mask,         &mask_auto,   &frame,        &time,         &size,
             &save_frames,  &crop_top,     &crop_right,  &crop_bottom,  &crop_left,    &no_loop,
             &fps,          &timing,       &sleep,       &fadeout,      &coalesce_ms,  &interactive,
             &no_resize,    &mouse,        &no_colorenv, &no_delete_envs, &adjust,     &svg_converter,
             &verbose_log,  &legacy_root,  &target,      &history};
  // The tmux options are taken out here and put back only for the tmux capture set.
  capture_options = Without(options, {&interactive, &target, &history});
  capture_options.push_back(&capture_json);
  // Starts from the capture set after --json was added to it, so --json has to be removed again
  // here. The options that read, replay or embed a recording go as well.
  interactive_options = Without(capture_options, {&in, &embed_cast, &embed_replay, &embed_debug, &replay_save,
                                                  &replay, &frame, &time, &capture_json, &legacy_root});
  replay_options = Without(capture_options, {&legacy_root, &capture_json});
  // Narrows the replay set further by dropping the options that read, save, embed or replay a
  // recording. What decides the look and the output, such as --theme and --frame, stays.
  cast_options = Without(replay_options, {&in, &save_cast, &embed_cast, &embed_replay, &embed_debug,
                                          &replay_save, &replay});
  // Written out because a session capture accepts far less: no terminal width or height, and no
  // video or timing options. A new appearance option has to be added here by hand.
  session_capture_options = {&out,       &format,      &std_out,     &verbose,    &window,    &pc_padding,
                             &opacity,   &theme,       &forecolor,   &backcolor,  &margin,    &padding,
                             &background, &font,       &fontsize,    &mask,       &mask_auto, &size,
                             &crop_top,  &crop_right,  &crop_bottom, &crop_left,  &adjust,    &svg_converter,
                             &verbose_log, &legacy_root};
  // The look of the picture stays adjustable, but the three options that say where and in which
  // format it is written are gone.
  session_inspect_options = Without(session_capture_options, {&out, &format, &std_out});
  // Also written out by hand, so a new option in the base list does not appear here by itself.
  live_server_options = {&out,        &width,      &height,      &save_cast,      &verbose,   &with_command,
                         &header,     &prompt,     &window,      &pc_padding,     &opacity,   &theme,
                         &forecolor,  &backcolor,  &margin,      &padding,        &background, &font,
                         &fontsize,   &mask,       &mask_auto,   &fps,            &no_resize, &mouse,
                         &no_colorenv, &no_delete_envs, &adjust, &verbose_log};
  // Copies the pointers, so both sets refer to the same option objects; --target and --history
  // exist only in the copy.
  tmux_capture_options = capture_options;
  tmux_capture_options.push_back(&target);
  tmux_capture_options.push_back(&history);
  tmux_live_server_options = live_server_options;
  // Gets --target but not --history, in line with TmuxPreparation::Prepare, which refuses history
  // for the live server.
  tmux_live_server_options.push_back(&target);
  // --verbose-log rides along so that the rewrite of `--verbose run.log`
  // still parses here; the batch runner reads the log path.
  batch_markdown_options = {&batch_input, &batch_output, &link_base, &batch_filter, &format,
                            &dry_run,     &placeholder,  &verbose,   &verbose_log};
  batch_restore_options = {&restore_output, &restore_filter, &restore_dry_run, &restore_force, &restore_prune};
}

}  // namespace scrivette
