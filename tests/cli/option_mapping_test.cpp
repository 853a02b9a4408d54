// From a command line to AppOptions: field mapping, cross-option rules,
// session actions and batch-marker parsing.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/scrivette_command_line.h"
#include "cli_test_support.h"

namespace scrivette {
namespace {

using testing::Describe;
using testing::RunCommandLine;

// Runs whole command lines and checks the AppOptions they produce, or the exit code and message
// when they are refused. Mapped serves the accepted lines: it records a failure if no options came
// back, then returns default options so that the test can carry on. Refused lines go straight to
// RunCommandLine, because their output streams matter. Background splitting, cross-option
// validation and batch-marker parsing are also called directly, to reach inputs that are awkward
// or impossible to produce from a command line.
AppOptions Mapped(const std::vector<std::string>& args) {
  auto outcome = RunCommandLine(args);
  EXPECT_TRUE(outcome.options.has_value()) << Describe(args) << "\n" << outcome.err;
  return outcome.options.value_or(AppOptions{});
}

TEST(OptionMappingTest, Defaults) {
  AppOptions o = Mapped({"capture", "--", "true"});
  EXPECT_EQ(o.command_kind, CommandKind::kCapture);
  EXPECT_EQ(o.output_path, "output.svg");
  EXPECT_EQ(o.command, "true");
  // The command is held twice, as one shell string and as a list of words. With a single word the
  // two look alike; they differ once quoting is needed.
  EXPECT_EQ(o.command_args, (std::vector<std::string>{"true"}));
  EXPECT_TRUE(o.auto_width);
  EXPECT_TRUE(o.mask_auto);
  EXPECT_FALSE(o.mouse);  // only interactive and live-server forward the mouse by default
  EXPECT_EQ(o.video_fps, 12);
  EXPECT_EQ(o.opacity, 1);
  EXPECT_EQ(o.window, "none");
  EXPECT_EQ(o.crop_top, "0");
  EXPECT_EQ(o.length_adjust, "spacing");
  // The enum is compared by its number, so reordering its values breaks this test. 0 is the
  // default; the tests below expect 1 for FFmpeg, 2 for RSVG and 3 for rastrel.
  EXPECT_EQ(static_cast<int>(o.svg_converter), 0);
  EXPECT_EQ(static_cast<int>(o.video_timing), 0);
  // An empty optional records that the option was not given, which a number such as 0 could not
  // express.
  EXPECT_FALSE(o.output_coalesce_ms.has_value());
}

TEST(OptionMappingTest, FormatAndModeAndDimensions) {
  // With no -o, the format changes the extension of the default name, so output.svg becomes
  // output.png.
  EXPECT_EQ(Mapped({"capture", "--format", "png", "--", "true"}).output_path, "output.png");
  // The format is matched without regard to case and reduced to one spelling, so JPEG becomes jpg.
  // It then replaces the extension of the given path and leaves the directory alone.
  AppOptions f = Mapped({"capture", "-o", "out/demo.svg", "--format", "JPEG", "--", "true"});
  EXPECT_EQ(f.output_path, "out/demo.jpg");
  EXPECT_EQ(f.format, "jpg");
  EXPECT_TRUE(f.format_specified);

  // When -v and -m are both present the later one wins, so the first two rows differ only in
  // order. In the last row -v follows "--" and belongs to the command, so the mode stays implicit.
  struct ModeCase {
    std::vector<std::string> args;
    OutputMode mode;
    bool explicit_mode;
  } modes[] = {
      {{"capture", "-v", "-m", "image", "--", "true"}, OutputMode::kImage, true},
      {{"capture", "-m", "image", "-v", "--", "true"}, OutputMode::kVideo, true},
      {{"capture", "-v", "--", "true"}, OutputMode::kVideo, true},
      {{"capture", "--mode=video", "--", "true"}, OutputMode::kVideo, true},
      {{"capture", "--", "true", "-v"}, OutputMode::kImage, false},
  };
  for (const auto& m : modes) {
    AppOptions o = Mapped(m.args);
    EXPECT_EQ(o.mode, m.mode) << Describe(m.args);
    EXPECT_EQ(o.is_mode_explicit, m.explicit_mode) << Describe(m.args);
  }

  // "adjust" leaves the width without a number and automatic sizing on, while a number such as 40
  // turns automatic height off.
  AppOptions adjust = Mapped({"capture", "--width", "adjust", "--height", "40", "--", "true"});
  EXPECT_FALSE(adjust.width.has_value());
  EXPECT_TRUE(adjust.auto_width);
  EXPECT_EQ(adjust.height, 40);
  EXPECT_FALSE(adjust.auto_height);

  // A "*" leaves that side of the size unset. "1.5-3" fills the start and end and leaves the
  // single time empty, so code reading these fields must handle both forms.
  AppOptions sized = Mapped({"capture", "--size", "*x600", "--time", "1.5-3", "--", "true"});
  EXPECT_FALSE(sized.size_width.has_value());
  EXPECT_EQ(sized.size_height, 600);
  EXPECT_EQ(sized.time_start, 1.5);
  EXPECT_EQ(sized.time_end, 3);
  EXPECT_FALSE(sized.time.has_value());
  // A lone number in --size is the width, and a lone number in --time is one point rather than a
  // range.
  AppOptions single = Mapped({"capture", "--size", "800", "--time", "2.5", "--", "true"});
  EXPECT_EQ(single.size_width, 800);
  EXPECT_EQ(single.time, 2.5);
}

TEST(OptionMappingTest, ValuesOfEveryKind) {
  AppOptions o = Mapped({"capture", "--embed-debug", "-d", "--coalesce-ms", "15", "--timing", "REALTIME",
                         "--adjust", "SPACINGANDGLYPHS", "--svg-converter", "RSVG", "--mask-auto", "false",
                         "--fps", "30", "--no-loop", "--verbose", "--verbose-log", "x.log", "--", "true"});
  // Only --embed-debug was given; it switches on the other three embed flags as well.
  EXPECT_TRUE(o.embed_cast && o.embed_logs && o.embed_replay && o.embed_debug);
  // -d is followed by another option, so it has no value of its own and falls back to "macos".
  EXPECT_EQ(o.window, "macos");
  EXPECT_TRUE(o.window_specified);
  EXPECT_EQ(o.output_coalesce_ms, 15);
  EXPECT_EQ(static_cast<int>(o.video_timing), 1);
  // Input case is ignored, but the stored value has the exact mixed case that the SVG lengthAdjust
  // attribute requires.
  EXPECT_EQ(o.length_adjust, "spacingAndGlyphs");
  EXPECT_EQ(static_cast<int>(o.svg_converter), 2);
  EXPECT_FALSE(o.mask_auto);
  EXPECT_TRUE(o.mask_auto_specified);
  EXPECT_EQ(o.video_fps, 30);
  EXPECT_FALSE(o.loop);
  EXPECT_TRUE(o.verbose);
  EXPECT_EQ(o.verbose_log_path, "x.log");

  EXPECT_EQ(static_cast<int>(Mapped({"capture", "--svg-converter", "rastrel", "--", "true"}).svg_converter), 3);
  EXPECT_EQ(static_cast<int>(Mapped({"capture", "--svg-converter", "FFmpeg", "--", "true"}).svg_converter), 1);
  EXPECT_EQ(Mapped({"capture", "--window", "windows", "--", "true"}).window, "windows");
  EXPECT_TRUE(Mapped({"interactive"}).mouse);
  EXPECT_TRUE(Mapped({"interactive"}).interactive);
}

TEST(OptionMappingTest, Backgrounds) {
  // A first value with a colon between two parts is split into start and end colours. Position
  // counts: "a:b" stays whole as the second value, but as the first it takes both places, so the
  // following "c" is one too many. ":x" has nothing before its colon and stays whole.
  struct Case {
    std::vector<std::string> values;
    std::vector<std::string> expected;
    bool ok;
  } cases[] = {
      {{"#000:#fff"}, {"#000", "#fff"}, true},
      {{"https://example.com/a.png"}, {"https://example.com/a.png"}, true},
      {{"#000", "a:b"}, {"#000", "a:b"}, true},
      // An image is never split at its colons: a drive letter, a data URI.
      {{"C:\\img.png"}, {"C:\\img.png"}, true},
      {{"data:image/png;base64,iVBORw0KGgo="}, {"data:image/png;base64,iVBORw0KGgo="}, true},
      {{"DATA:image/svg+xml;utf8,<svg/>"}, {"DATA:image/svg+xml;utf8,<svg/>"}, true},
      {{":x"}, {":x"}, true},
      {{"a:b", "c"}, {}, false},
  };
  for (const auto& c : cases) {
    // Fresh options for each row keep backgrounds stored by one case from counting towards the
    // limit of two in the next.
    AppOptions o;
    std::string error;
    bool ok = ScrivetteCommandLine::ApplyBackground(c.values, o, &error);
    EXPECT_EQ(ok, c.ok) << c.values[0];
    if (ok) {
      EXPECT_EQ(o.backgrounds, c.expected) << c.values[0];
      EXPECT_TRUE(o.background_specified);
    } else {
      EXPECT_EQ(error, "--background can be specified at most twice (start color and end color).");
    }
  }
}

TEST(OptionMappingTest, BackgroundFileWithColonIsOneImage) {
  // The name has text on both sides of its colon, the same shape as a colour pair. The file is
  // created before the call so that the path names something real on disk.
  const auto file = std::filesystem::temp_directory_path() / "option-mapping-bg:photo";
  { std::ofstream(file) << "x"; }
  AppOptions o;
  std::string error;
  EXPECT_TRUE(ScrivetteCommandLine::ApplyBackground({file.string()}, o, &error));
  EXPECT_EQ(o.backgrounds, std::vector<std::string>{file.string()});
  std::filesystem::remove(file);
}

TEST(OptionMappingTest, ListenArgument) {
  // Digits alone are a port and leave the host unset, so later code can tell a default host from a
  // chosen one.
  AppOptions digits = Mapped({"live-server", "8080"});
  EXPECT_EQ(digits.port, 8080);
  EXPECT_FALSE(digits.listen_host.has_value());
  AppOptions host = Mapped({"live-server", "0.0.0.0:9000"});
  EXPECT_EQ(host.listen_host, "0.0.0.0");
  EXPECT_EQ(host.port, 9000);
  // The brackets separate the colons of an IPv6 host from the one before the port, and they are
  // removed from the stored host.
  AppOptions v6 = Mapped({"live-server", "[::1]:7000"});
  EXPECT_EQ(v6.listen_host, "::1");
  EXPECT_EQ(v6.port, 7000);
  // An empty host before the colon counts as no host, not as an empty string.
  AppOptions blank = Mapped({"live-server", ":7001"});
  EXPECT_FALSE(blank.listen_host.has_value());
  EXPECT_EQ(blank.port, 7001);
  // A word that does not read as an address becomes the command, and the port keeps its default.
  AppOptions word = Mapped({"live-server", "htop", "--fps", "5"});
  EXPECT_EQ(word.command, "htop");
  EXPECT_EQ(word.port, 38473);
  // The tmux variant has no such fallback to a command, so the same word is reported as a bad
  // port.
  auto tmux = RunCommandLine({"tmux", "live-server", "htop"});
  EXPECT_EQ(tmux.code, 1);
  EXPECT_EQ(tmux.err.rfind("tmux live-server port must be an integer.\n\n", 0), 0u) << tmux.err;
}

TEST(OptionMappingTest, CommandWordsAfterTheSeparatorKeepTheirBoundaries) {
  // Words are quoted only where the shell needs it, so printf stays bare. A single quote cannot
  // appear inside single quotes, so it's becomes 'it'\''s': close, escaped quote, reopen.
  // command_args keeps the raw words.
  AppOptions quoted = Mapped({"capture", "--", "printf", "%s\\n", "a b", "it's"});
  EXPECT_EQ(quoted.command, "printf '%s\\n' 'a b' 'it'\\''s'");
  EXPECT_EQ(quoted.command_args, (std::vector<std::string>{"printf", "%s\\n", "a b", "it's"}));
  // Without the '' the empty argument would vanish when the shell splits the string.
  EXPECT_EQ(Mapped({"capture", "--", "printf", ""}).command, "printf ''");
  // Quoting keeps $HOME literal and stops the semicolon from starting a second command.
  EXPECT_EQ(Mapped({"capture", "--", "echo", "$HOME", "a;b"}).command, "echo '$HOME' 'a;b'");
  // One word after "--" is a shell string of its own.
  EXPECT_EQ(Mapped({"capture", "--", "ls -la | wc -l"}).command, "ls -la | wc -l");
  // Without "--" the words are joined as typed.
  EXPECT_EQ(Mapped({"capture", "echo", "a b"}).command, "echo a b");
}

// Each line trips exactly the rule named; earlier rules pass, so the first
// failing rule is the one reported.
TEST(OptionMappingTest, CrossOptionRulesInOrder) {
  // The second row shows the order at work: with --stdout, --format png and --json together two
  // rules are broken, and the SVG rule is the one reported. The first row shows that a path made
  // only of a space counts as empty.
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"capture", "-o", " ", "--", "true"}, "--out must not be empty."},
      {{"capture", "--stdout", "--format", "png", "--json", "--", "true"}, "--stdout only supports SVG output."},
      {{"capture", "--json", "--stdout", "--", "true"}, "--json cannot be used with --stdout."},
      {{"-o", "x.svg", "--json", "--", "true"}, "--json is only available with capture and tmux capture."},
      {{"capture", "--mouse", "--", "true"}, "--mouse is only available with interactive/live-server."},
      {{"capture", "--frame", "1", "--time", "2", "--", "true"}, "--time and --frame are mutually exclusive."},
      {{"-i", "--embed-logs"}, "--interactive cannot be used with embed options."},
      {{"interactive", "vim"}, "An interactive program must be specified after -- (for example: -i -- vim)."},
      {{"interactive", "--stdout"}, "--interactive cannot be used with --stdout."},
      {{"capture", "--embed-cast", "-o", "a.png", "--", "true"}, "Embed options require SVG output."},
      {{"capture", "--embed-replay"}, "--embed-replay requires a command to be specified."},
      {{"capture", "--embed-replay", "--replay", "r.json", "--", "true"},
       "--embed-replay and --replay cannot be used together."},
      {{"capture", "--in", "a.cast", "--", "true"}, "--command and --in cannot be used together."},
      {{"capture", "--replay", "r.json", "--replay-save", "s.json", "--", "true"},
       "--replay and --replay-save cannot be used together."},
      {{"capture", "--replay", "r.json"}, "--replay requires a command to be specified."},
      {{"capture", "--replay-save", "s.json"}, "--replay-save requires a command to be specified."},
  };
  for (const auto& c : cases) {
    auto outcome = RunCommandLine(c.args);
    EXPECT_EQ(outcome.code, 1) << Describe(c.args);
    EXPECT_FALSE(outcome.options.has_value()) << Describe(c.args);
    // The blank line after the message is part of the check, so longer wording that merely starts
    // the same way would fail.
    EXPECT_EQ(outcome.err.rfind(std::string(c.message) + "\n\n", 0), 0u)
        << Describe(c.args) << "\nexpected: " << c.message << "\nactual:   " << outcome.err;
    // The help goes to standard output after a mapping failure.
    EXPECT_NE(outcome.out.find("Usage:"), std::string::npos) << Describe(c.args);
  }
}

// Rules that no command line reaches on its own (the option sets keep the
// combinations apart) still guard options built by other callers.
TEST(OptionMappingTest, CrossOptionRulesOnBuiltOptions) {
  // A minimal interactive capture serves as the base, so most cases add just the one setting that
  // conflicts with it.
  auto interactive = [] {
    AppOptions o;
    o.command_kind = CommandKind::kCapture;
    o.interactive = true;
    return o;
  };
  // The command kind stays at its default here, which is enough for a tmux-only setting to be
  // refused.
  AppOptions target;
  target.tmux_target = "%1";
  AppOptions history;
  history.history_specified = true;
  AppOptions embed_cast = interactive();
  embed_cast.embed_cast = true;
  AppOptions in = interactive();
  in.input_cast_path = "a.cast";
  AppOptions replay = interactive();
  replay.replay_save_path = "s.json";
  // Several failing rules: the first in order wins.
  AppOptions many = interactive();
  // Embedding conflicts with interactive mode too, yet the clash between JSON and standard output
  // is expected first.
  many.embed_cast = true;
  many.std_out = true;
  many.json = true;
  AppOptions tmux;
  tmux.command_kind = CommandKind::kTmux;
  const std::pair<AppOptions, const char*> cases[] = {
      {target, "--target and --history are only available with scrivette tmux."},
      {history, "--target and --history are only available with scrivette tmux."},
      {embed_cast, "--interactive cannot be used with --embed-cast."},
      {in, "--interactive cannot be used with --in."},
      {replay, "--interactive cannot be used with replay options."},
      {many, "--json cannot be used with --stdout."},
      {tmux, "tmux workflows do not accept a command, --in, or --interactive."},
  };
  for (const auto& [options, message] : cases) EXPECT_EQ(ScrivetteCommandLine::ValidateCrossOptions(options), message);
  // Default options break no rule, and an empty optional, not an empty string, is how success is
  // reported.
  EXPECT_EQ(ScrivetteCommandLine::ValidateCrossOptions(AppOptions{}), std::nullopt);
}

TEST(OptionMappingTest, CrossOptionRulePassesInTheirCommands) {
  EXPECT_EQ(Mapped({"tmux", "capture", "--json", "--target", "%1", "--history", "5"}).history, 5);
  EXPECT_TRUE(Mapped({"interactive", "--mouse"}).mouse);
  // The same a.png path is refused for embedding when --stdout is absent. With --stdout the result
  // is SVG whatever the path's extension says, so the embed rule passes.
  EXPECT_TRUE(Mapped({"capture", "--embed-cast", "--stdout", "-o", "a.png", "--", "true"}).embed_cast);
  EXPECT_EQ(Mapped({"replay", "r.json"}).replay_path, "r.json");
  EXPECT_EQ(Mapped({"cast", "a.cast"}).input_cast_path, "a.cast");
  // Options given without a subcommand still run, but under a kind of their own that the rules can
  // tell from capture.
  EXPECT_EQ(Mapped({"-o", "x.svg", "--", "true"}).command_kind, CommandKind::kLegacyRoot);
  auto tmux = RunCommandLine({"tmux", "capture", "--in", "a.cast"});
  EXPECT_EQ(tmux.err.rfind("tmux workflows do not accept a command, --in, or --interactive.", 0), 0u) << tmux.err;
}

TEST(OptionMappingTest, OtherCommands) {
  AppOptions status = Mapped({"status", "--format", "MARKDOWN"});
  EXPECT_EQ(status.command_kind, CommandKind::kStatus);
  EXPECT_EQ(status.report_format, ReportFormat::kMarkdown);
  // --json takes precedence over --format, even when the format is named later on the line.
  EXPECT_EQ(Mapped({"status", "--json", "--format", "table"}).report_format, ReportFormat::kJson);
  AppOptions list = Mapped({"theme", "list", "--format", "json"});
  // Actions are plain numbers: 0 is list here, and for batch below 1 is restore. Renumbering them
  // breaks these checks.
  EXPECT_EQ(list.theme_action, 0);
  EXPECT_EQ(list.report_format, ReportFormat::kJson);
  EXPECT_EQ(Mapped({"theme", "install", "owner/repo"}).theme_target, "owner/repo");
  EXPECT_FALSE(Mapped({"theme", "update"}).theme_target.has_value());
  AppOptions update = Mapped({"update", "--check", "-y"});
  EXPECT_TRUE(update.update_check_only && update.update_yes && !update.update_force);
  // --filter keeps taking words until the next option, so b.md becomes a second filter and not the
  // input. That is why the input stays at its default, "docs".
  AppOptions markdown = Mapped({"batch", "markdown", "--filter", "a/*.md", "b.md", "--format", "png"});
  EXPECT_EQ(markdown.command_kind, CommandKind::kBatch);
  EXPECT_EQ(markdown.batch_input, "docs");
  EXPECT_EQ(markdown.batch_output, "assets");
  EXPECT_EQ(markdown.batch_filters, (std::vector<std::string>{"a/*.md", "b.md"}));
  EXPECT_EQ(markdown.format, "png");
  // In this command --verbose may carry a value, and that value is the log path.
  AppOptions logged = Mapped({"batch", "markdown", "--verbose", "run.log"});
  EXPECT_EQ(logged.verbose_log_path, "run.log");
  AppOptions restore = Mapped({"batch", "restore", "manifest.json", "-o", "out", "--prune"});
  EXPECT_EQ(restore.batch_action, 1);
  EXPECT_EQ(restore.batch_input, "manifest.json");
  EXPECT_EQ(restore.batch_output, "out");
  EXPECT_TRUE(restore.batch_prune);
  // The output directory is required for restore, so leaving out -o fails instead of falling back
  // to a default.
  EXPECT_EQ(RunCommandLine({"batch", "restore", "m.json"}).code, 1);
}

TEST(OptionMappingTest, SessionActions) {
  // Only the width is given, so the height shows its default of 24. The -u after "--" belongs to
  // vim and is not parsed as an option.
  AppOptions start = Mapped({"session", "start", "--width", "120", "--cwd", "/tmp", "--", "vim", "-u", "NONE"});
  EXPECT_EQ(start.session_action, 0);
  EXPECT_EQ(start.command_kind, CommandKind::kSession);
  EXPECT_EQ(start.session_width, 120);
  EXPECT_EQ(start.session_height, 24);
  EXPECT_EQ(start.session_command, (std::vector<std::string>{"vim", "-u", "NONE"}));
  EXPECT_EQ(start.session_working_directory, "/tmp");

  // Steps must keep their order across different options. Grouping them by option would send both
  // texts before Enter, which would mean something else to the program receiving them.
  AppOptions send = Mapped({"session", "send", "s1", "--text", "i", "--keys", "Enter", "--text=hello",
                            "--raw-hex", "1b", "--paste", "p"});
  // This has to be an ASSERT, because the lines below index the vector and would read past its end
  // if steps were missing.
  ASSERT_EQ(send.session_inputs.size(), 5u);
  EXPECT_EQ(send.session_inputs[0], (SessionInputStep{.is_text = true, .value = "i"}));
  // Key input is the kind with no flag set, so a step that loses its flag would be taken for keys.
  EXPECT_EQ(send.session_inputs[1], (SessionInputStep{.value = "Enter"}));
  EXPECT_EQ(send.session_inputs[2], (SessionInputStep{.is_text = true, .value = "hello"}));
  EXPECT_EQ(send.session_inputs[3], (SessionInputStep{.value = "1b", .is_raw = true}));
  EXPECT_EQ(send.session_inputs[4], (SessionInputStep{.value = "p", .is_paste = true}));

  // Session capture follows the same naming and colour-pair rules as plain capture: the default
  // name takes the png extension and one value gives two backgrounds.
  AppOptions capture = Mapped({"session", "capture", "s1", "--format", "png", "--background", "#000:#111"});
  EXPECT_EQ(capture.output_path, "output.png");
  EXPECT_EQ(capture.backgrounds.size(), 2u);
  // Inspect gets no default output name, so an empty path here means that none was asked for.
  EXPECT_EQ(Mapped({"session", "inspect", "s1"}).output_path, "");
  AppOptions stop = Mapped({"session", "stop", "--all", "-y"});
  EXPECT_TRUE(stop.session_stop_all && stop.session_yes);
  AppOptions host = Mapped({"session", "host", "--pipe", "scv-1", "--directory", "/d"});
  EXPECT_EQ(host.session_action, 9);
  EXPECT_EQ(host.session_pipe_name, "scv-1");

  // Stop needs exactly one of an ID and --all, so giving both and giving neither lead to the same
  // message.
  struct Rejected {
    std::vector<std::string> args;
    const char* message;
  } rejected[] = {
      {{"session", "start", "top"}, "A command must be specified after --."},
      {{"session", "wait", "s1"}, "Specify the literal text to wait for with --text."},
      {{"session", "send", "s1"}, "Specify at least one --keys, --text, --paste, or --raw-hex input."},
      {{"session", "resize", "s1", "--width", "80"}, "Both --width and --height are required."},
      {{"session", "stop", "s1", "--all"}, "Specify either a session ID or --all."},
      {{"session", "stop"}, "Specify either a session ID or --all."},
      {{"session", "capture", "s1", "--background", "a", "--background", "b", "--background", "c"},
       "--background can be specified at most twice (start color and end color)."},
  };
  for (const auto& r : rejected) {
    auto outcome = RunCommandLine(r.args);
    EXPECT_EQ(outcome.code, 1) << Describe(r.args);
    // Equality, not a prefix check: session errors are one line, unlike the cross-option errors
    // above, which are followed by help.
    EXPECT_EQ(outcome.err, std::string(r.message) + "\n") << Describe(r.args);
    EXPECT_EQ(outcome.out, "") << "no help after a session check: " << Describe(r.args);
  }
}

TEST(OptionMappingTest, BatchMarkerOptions) {
  AppOptions options;
  // Starting at true proves that the call clears the flag when no output option is present, rather
  // than leaving it untouched.
  bool output_given = true;
  std::string error;
  ASSERT_TRUE(ScrivetteCommandLine::TryParseCaptureOptions({"-w", "80", "--theme", "nord"}, options, output_given,
                                                           &error))
      << error;
  EXPECT_FALSE(output_given);
  EXPECT_EQ(options.width, 80);
  // Marker options contain no command, so the parser fills this field with a fixed text of its
  // own. Callers must not take it for something the user typed.
  EXPECT_EQ(options.command, "__scv_batch__");
  EXPECT_EQ(options.command_kind, CommandKind::kCapture);

  // The same options object is passed again, so the exact mask list also shows that one --mask
  // yields one entry.
  ASSERT_TRUE(ScrivetteCommandLine::TryParseCaptureOptions({"-o", "a.png", "--mask", "x"}, options, output_given,
                                                           &error));
  EXPECT_TRUE(output_given);
  EXPECT_EQ(options.masks, (std::vector<std::string>{"x"}));

  EXPECT_FALSE(ScrivetteCommandLine::TryParseCaptureOptions({"-w", "80", "stray"}, options, output_given, &error));
  EXPECT_EQ(error, "unsupported marker option or argument 'stray'.");
  EXPECT_FALSE(ScrivetteCommandLine::TryParseCaptureOptions({"--width", "0", "--bogus"}, options, output_given,
                                                            &error));
  // Several problems are joined into one message with a space. The unknown option comes first
  // although --width stands before it on the line.
  EXPECT_EQ(error, "Unrecognized option '--bogus'. --width must be greater than 0.");
  EXPECT_FALSE(ScrivetteCommandLine::TryParseCaptureOptions({"--json", "--stdout"}, options, output_given, &error));
  // Both options are known and parse well on their own, so this error shows that the cross-option
  // rules run on marker options too.
  EXPECT_EQ(error, "--json cannot be used with --stdout.");
}

}  // namespace
}  // namespace scrivette
